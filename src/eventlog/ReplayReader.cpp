#include "eventlog/ReplayReader.h"

#include <libxml/parser.h>

#include <algorithm>
#include <memory>

#include "common/ByteEscape.h"
#include "common/DebugLog.h"
#include "eventlog/TextConvert.h"

namespace {

constexpr std::string_view kStartTag = "<Event";
constexpr std::string_view kEndTag = "</Event>";

// "<Event" opens an element only when the name ends there ("<EventID>" and "<Events>" do not).
bool IsNameEnd(char c) {
  return c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct ParserCtxtDeleter {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Checks the element is well-formed UTF-8 XML. No network, no entity loading, no output.
bool WellFormed(std::string_view element, std::string& reason) {
  std::unique_ptr<xmlParserCtxt, ParserCtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    reason = "no parser";
    return false;
  }
  std::unique_ptr<xmlDoc, DocDeleter> doc(
      xmlCtxtReadMemory(ctxt.get(), element.data(), static_cast<int>(element.size()), nullptr,
                        "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (doc && ctxt->wellFormed) return true;
  const xmlError* error = xmlCtxtGetLastError(ctxt.get());
  reason = error != nullptr && error->message != nullptr ? error->message : "not well-formed";
  reason = reason.substr(0, reason.find('\n'));
  return false;
}

bool IsRawControl(char c) {
  return c > '\0' && c < ' ' && c != '\t' && c != '\n' && c != '\r';
}

// Whether the element is well-formed but for raw control characters. Each stands in as a '~',
// which character data and attribute values may hold but markup may not, so a control character
// inside a name, between attributes or in a reference still leaves the element refused.
bool WellFormedButForControls(std::string_view element) {
  auto at = std::find_if(element.begin(), element.end(), IsRawControl);
  if (at == element.end()) return false;
  std::string stand_in(element);
  std::replace_if(stand_in.begin() + (at - element.begin()), stand_in.end(), IsRawControl, '~');
  std::string reason;
  return WellFormed(stand_in, reason);
}

}  // namespace

ReplayReader::ReplayReader(std::istream& in, size_t read_size)
    : in_(in), read_size_(read_size == 0 ? 1 : read_size) {
  xmlInitParser();
}

bool ReplayReader::Fill() {
  if (eof_) return false;
  const size_t before = buffer_.size();
  if (encoding_ == Encoding::kUnknown) {
    // The byte-order mark, if any, settles the encoding; without one the file is UTF-8.
    char head[3];
    in_.read(head, sizeof(head));
    const size_t got = static_cast<size_t>(in_.gcount());
    if (got < sizeof(head)) eof_ = true;
    if (got >= 2 && head[0] == '\xFF' && head[1] == '\xFE') {
      encoding_ = Encoding::kUtf16Le;
      raw_.assign(head + 2, got - 2);
    } else if (got >= 2 && head[0] == '\xFE' && head[1] == '\xFF') {
      encoding_ = Encoding::kUtf16Be;
      raw_.assign(head + 2, got - 2);
    } else if (got == 3 && head[0] == '\xEF' && head[1] == '\xBB' && head[2] == '\xBF') {
      encoding_ = Encoding::kUtf8;
      offset_ = 3;
    } else if (got >= 2 && (head[0] == '\0') != (head[1] == '\0')) {
      // No mark, but a NUL byte beside a character: UTF-16, which XML opens with '<' or a blank,
      // both in the first 256 code points. UTF-8 text holds no NUL, so read as UTF-8 the file
      // would give no event at all.
      encoding_ = head[1] == '\0' ? Encoding::kUtf16Le : Encoding::kUtf16Be;
      raw_.assign(head, got);
      DebugLog(3, "[CEF] ReplayReader: UTF-16%s without a byte-order mark",
               encoding_ == Encoding::kUtf16Le ? "LE" : "BE");
    } else {
      encoding_ = Encoding::kUtf8;
      buffer_.append(head, got);
    }
  }
  if (!eof_) {
    std::string& into = encoding_ == Encoding::kUtf8 ? buffer_ : raw_;
    const size_t old = into.size();
    into.resize(old + read_size_);
    in_.read(&into[old], static_cast<std::streamsize>(read_size_));
    const size_t got = static_cast<size_t>(in_.gcount());
    into.resize(old + got);
    if (got == 0 || !in_) eof_ = true;
  }
  if (encoding_ != Encoding::kUtf8) ConvertUtf16(eof_);
  return buffer_.size() > before || !eof_;
}

void ReplayReader::ConvertUtf16(bool at_end) {
  std::u16string units = Utf16FromBytes(raw_.data(), raw_.size(), encoding_ == Encoding::kUtf16Le);
  size_t i = units.size() * 2;
  // A high surrogate at the end of this read waits for its partner in the next one.
  if (!at_end && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
    units.pop_back();
    i -= 2;
  }
  AppendUtf16AsUtf8(units.data(), units.data() + units.size(), buffer_);
  raw_.erase(0, i);
  // An odd byte at the very end is no character; a byte that never occurs in UTF-8 stands for it,
  // so the element it ends is refused.
  if (at_end && !raw_.empty()) {
    buffer_.push_back('\xFF');
    raw_.clear();
  }
}

void ReplayReader::Compact() {
  if (pos_ < read_size_) return;
  buffer_.erase(0, pos_);
  offset_ += pos_;
  pos_ = 0;
}

void ReplayReader::Skip(size_t at, const char* reason) {
  ++skipped_;
  DebugLog(3, "[CEF] [ERROR] ReplayReader::Next() event skipped offset[%llu] reason[%s]",
           static_cast<unsigned long long>(offset_ + at), reason);
}

bool ReplayReader::Next(std::u16string& xml, std::string_view* utf8) {
  for (;;) {
    Compact();
    // The next start tag, with the byte after its name in the buffer.
    size_t s = buffer_.find(kStartTag, pos_);
    while (s != std::string::npos && s + kStartTag.size() < buffer_.size() &&
           !IsNameEnd(buffer_[s + kStartTag.size()])) {
      s = buffer_.find(kStartTag, s + 1);
    }
    if (s == std::string::npos || s + kStartTag.size() >= buffer_.size()) {
      // Keep what may be the front of a start tag split by the read.
      size_t keep = s == std::string::npos ? kStartTag.size() : buffer_.size() - s;
      if (buffer_.size() > keep && pos_ < buffer_.size() - keep) pos_ = buffer_.size() - keep;
      if (!Fill()) return false;
      continue;
    }
    pos_ = s;
    // The element ends at the first end tag, unless another element starts before it: then this
    // one was cut off.
    size_t e = buffer_.find(kEndTag, s);
    size_t next = buffer_.find(kStartTag, s + 1);
    while (next != std::string::npos && next + kStartTag.size() < buffer_.size() &&
           !IsNameEnd(buffer_[next + kStartTag.size()])) {
      next = buffer_.find(kStartTag, next + 1);
    }
    if (next != std::string::npos && next + kStartTag.size() >= buffer_.size())
      next = std::string::npos;
    if (next != std::string::npos && (e == std::string::npos || next < e)) {
      Skip(s, "cut off");
      pos_ = next;
      continue;
    }
    if (e == std::string::npos) {
      if (buffer_.size() - s > kMaxElementBytes) {
        Skip(s, "too long");
        pos_ = s + 1;
        continue;
      }
      if (!Fill()) {
        Skip(s, "cut off at the end of the file");
        pos_ = buffer_.size();
        return false;
      }
      continue;
    }
    size_t end = e + kEndTag.size();
    pos_ = end;
    std::string_view element(buffer_.data() + s, end - s);
    if (NeedsByteEscape(element)) {
      escaped_ = EscapeBytes(element);
      element = escaped_;
    }
    std::string reason;
    if (!WellFormed(element, reason) && !WellFormedButForControls(element)) {
      Skip(s, reason.c_str());
      continue;
    }
    if (!Utf8ToUtf16(element.data(), element.size(), xml)) {
      Skip(s, "not UTF-8");
      continue;
    }
    if (utf8 != nullptr) *utf8 = element;
    return true;
  }
}
