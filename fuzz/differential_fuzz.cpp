// The one-pass scanner against the plain search per tag: for any text, every value, the event
// id the decoder routes and every hexadecimal id must come out the same.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzText.h"
#include "eventlog/EventFieldScanner.h"
#include "eventlog/TagValue.h"
#include "eventlog/TextConvert.h"

namespace {

// Turns the input bytes into UTF-16 text and scans it twice, once for all tags and once in the
// scanner's default scope. Compare then checks one tag at a time in three forms: the raw value,
// the value with its references decoded, and the hexadecimal id. The expected results come from
// extractTagValue and the plain readers below, and the first difference ends the process through
// Fail. Nothing is carried from one input to the next, so a failing input reproduces by itself. A
// tag left out of this table is not checked in the all-tags scan.
constexpr EventTag kTags[] = {
    EventTag::kEventId,      EventTag::kTimeCreated,    EventTag::kSubjectUserName,
    EventTag::kNewProcessId, EventTag::kNewProcessName, EventTag::kProcessId,
    EventTag::kCommandLine,  EventTag::kObjectName,     EventTag::kAccessMask,
};

[[noreturn]] void Fail(const char* what, EventTag tag, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s differs for tag %d: [%s] vs [%s]\n", what, static_cast<int>(tag),
               a.c_str(), b.c_str());
  // The abort is what makes libFuzzer report the input as a crash and save it.
  std::abort();
}

// Hexadecimal ids read the plain way, with strtoull on the 8-bit value.
bool ReferenceHex(const char* text, uint32_t* value) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') return false;  // strtoul would take a sign; ids have none
  // After a 0x prefix a digit must follow; strtoul would read the 0 alone.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      !std::isxdigit(static_cast<unsigned char>(p[2])))
    return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // refuse a good id.
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 16);
  // Text after the digits is accepted, so "12zz" reads as 0x12. No digits at all, or a value above
  // 32 bits such as 0x100000000, is refused.
  if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Expects a code point already checked by the caller, as surrogates and values above 0x10FFFF are
// not refused here. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The references of an 8-bit value decoded the plain way: whatever lies between '&' and the next
// ';' is looked at as a whole.
std::string ReferenceDecode(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const size_t semi = raw[i] == '&' ? raw.find(';', i) : std::string::npos;
    if (semi != std::string::npos) {
      const std::string name = raw.substr(i + 1, semi - i - 1);
      uint32_t cp = 0;
      bool ok = true;
      if (name == "amp") {
        cp = '&';
      } else if (name == "lt") {
        cp = '<';
      } else if (name == "gt") {
        cp = '>';
      } else if (name == "quot") {
        cp = '"';
      } else if (name == "apos") {
        cp = '\'';
      } else if (name.size() > 1 && name[0] == '#') {
        // Only a lower-case x marks hexadecimal. In "&#X41;" the X counts as a decimal digit,
        // fails the test, and the reference stays as written.
        const bool hex = name[1] == 'x';
        const std::string digits = name.substr(hex ? 2 : 1);
        ok = !digits.empty();
        uint64_t v = 0;
        for (char c : digits) {
          const auto u = static_cast<unsigned char>(c);
          ok = ok && (hex ? std::isxdigit(u) : std::isdigit(u));
          if (!ok) break;
          const int d = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
          // Capping at 0x110000, one past the last code point, keeps a long run of digits from
          // wrapping round to a valid value. Once reached, the cap holds for the remaining digits
          // unless they are invalid.
          v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x110000);
        }
        // These are the characters XML 1.0 allows. "&#0;" therefore stays as text and puts no NUL
        // into the result, which is compared as a C string.
        ok = ok && (v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                    (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF));
        cp = static_cast<uint32_t>(v);
      } else {
        ok = false;
      }
      if (ok) {
        AppendUtf8(cp, out);
        // Decoded output is not looked at again, so "&amp;lt;" gives "&lt;" and not "<".
        i = semi + 1;
        continue;
      }
    }
    // Only one character is copied before the search resumes, so a bad '&' does not hide a good
    // reference after it: "&&amp;" gives "&&".
    out += raw[i++];
  }
  return out;
}

void Compare(const std::u16string& text, const EventFieldScanner& scanner, EventTag tag) {
  std::vector<char> reference(kTagValueSize);
  extractTagValue(text.c_str(), TagText(tag).start, TagText(tag).end, reference.data());
  // Zero-filled, so a tag that Find does not locate compares as an empty value.
  std::vector<char> scanned(kTagValueSize, '\0');
  const char16_t* b = nullptr;
  const char16_t* e = nullptr;
  if (scanner.Find(tag, &b, &e)) CopyUtf16AsUtf8(b, e, scanned.data(), scanned.size());
  if (std::strcmp(reference.data(), scanned.data()) != 0) {
    Fail("value", tag, reference.data(), scanned.data());
  }
  // The value as records carry it: references decoded. A value that fits whole decodes to no more
  // than it is.
  if (b != nullptr && std::strlen(reference.data()) < kTagValueSize - 4) {
    // The length limit keeps out values that may have been cut to fit the buffer. The reference
    // would decode the cut text, while b to e spans the whole value.
    std::vector<char> decoded(kTagValueSize, '\0');
    CopyXmlTextAsUtf8(b, e, decoded.data(), decoded.size());
    const std::string expected = ReferenceDecode(reference.data());
    if (expected != decoded.data()) Fail("decoded value", tag, expected, decoded.data());
  }
  uint32_t ref_value = 0, value = 0;
  bool ref_ok = ReferenceHex(reference.data(), &ref_value);
  bool ok = b != nullptr && ParseHexValue(b, e, &value);
  // Both readers must agree on whether the text is an id at all; the numbers matter only when both
  // accept it.
  if (ref_ok != ok || (ok && ref_value != value)) {
    Fail("hexadecimal id", tag, std::to_string(ref_ok ? ref_value : -1),
         std::to_string(ok ? value : -1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = FuzzEventText(data, size);

  EventFieldScanner all(text.data(), text.size(), EventFieldScanner::Scope::kAllTags);
  for (EventTag tag : kTags) Compare(text, all, tag);

  // The decoder's own scope: the id, and the tags of the id it routes.
  EventFieldScanner scoped(text.data(), text.size());
  std::vector<char> id(kTagValueSize);
  extractTagValue(text.c_str(), TagText(EventTag::kEventId).start, TagText(EventTag::kEventId).end,
                  id.data());
  uint32_t routed = 0;
  for (uint32_t candidate : {4688u, 4689u, 4663u}) {
    // The id is matched as exact text, so "04688" or " 4688" routes nowhere and the scanner must
    // report 0 for it.
    if (std::to_string(candidate) == id.data()) routed = candidate;
  }
  if (scoped.RoutedEventId() != routed) {
    Fail("routed id", EventTag::kEventId, std::to_string(routed),
         std::to_string(scoped.RoutedEventId()));
  }
  Compare(text, scoped, EventTag::kEventId);
  if (routed != 0) {
    // These two tags are compared for all three routed ids; the branches below add those specific
    // to each.
    std::vector<EventTag> tags = {EventTag::kTimeCreated, EventTag::kProcessId};
    if (routed == 4688) {
      tags.insert(tags.end(), {EventTag::kSubjectUserName, EventTag::kNewProcessId,
                               EventTag::kNewProcessName, EventTag::kCommandLine});
    } else if (routed == 4689) {
      tags.push_back(EventTag::kSubjectUserName);
    } else {
      tags.insert(tags.end(), {EventTag::kObjectName, EventTag::kAccessMask});
    }
    for (EventTag tag : tags) Compare(text, scoped, tag);
  }
  return 0;
}
