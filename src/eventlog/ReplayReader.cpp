#include "eventlog/ReplayReader.h"

#include <libxml/parser.h>

#include <memory>

#include "common/DebugLog.h"
#include "eventlog/TextConvert.h"

namespace {

constexpr std::string_view kStartTag = "<Event";
constexpr std::string_view kEndTag = "</Event>";
constexpr size_t kReadSize = 1u << 20;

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

}  // namespace

ReplayReader::ReplayReader(std::istream& in) : in_(in) {
  xmlInitParser();
}

bool ReplayReader::Fill() {
  if (eof_) return false;
  size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  in_.read(&buffer_[old], static_cast<std::streamsize>(kReadSize));
  size_t got = static_cast<size_t>(in_.gcount());
  buffer_.resize(old + got);
  if (got == 0 || !in_) eof_ = true;
  return got > 0;
}

void ReplayReader::Compact() {
  if (pos_ < kReadSize) return;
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
    std::string reason;
    if (!WellFormed(element, reason)) {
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
