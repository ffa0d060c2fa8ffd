// The one-pass scanner against the plain search per tag: for any text, every value, the event
// id the decoder routes and every hexadecimal id must come out the same.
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

constexpr EventTag kTags[] = {
    EventTag::kEventId,      EventTag::kTimeCreated,    EventTag::kSubjectUserName,
    EventTag::kNewProcessId, EventTag::kNewProcessName, EventTag::kProcessId,
    EventTag::kCommandLine,  EventTag::kObjectName,     EventTag::kAccessMask,
};

[[noreturn]] void Fail(const char* what, EventTag tag, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s differs for tag %d: [%s] vs [%s]\n", what, static_cast<int>(tag),
               a.c_str(), b.c_str());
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
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 16);
  if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

void Compare(const std::u16string& text, const EventFieldScanner& scanner, EventTag tag) {
  std::vector<char> reference(kTagValueSize);
  extractTagValue(text.c_str(), TagText(tag).start, TagText(tag).end, reference.data());
  std::vector<char> scanned(kTagValueSize, '\0');
  const char16_t* b = nullptr;
  const char16_t* e = nullptr;
  if (scanner.Find(tag, &b, &e)) CopyUtf16AsUtf8(b, e, scanned.data(), scanned.size());
  if (std::strcmp(reference.data(), scanned.data()) != 0) {
    Fail("value", tag, reference.data(), scanned.data());
  }
  uint32_t ref_value = 0, value = 0;
  bool ref_ok = ReferenceHex(reference.data(), &ref_value);
  bool ok = b != nullptr && ParseHexValue(b, e, &value);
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
    if (std::to_string(candidate) == id.data()) routed = candidate;
  }
  if (scoped.RoutedEventId() != routed) {
    Fail("routed id", EventTag::kEventId, std::to_string(routed),
         std::to_string(scoped.RoutedEventId()));
  }
  Compare(text, scoped, EventTag::kEventId);
  if (routed != 0) {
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
