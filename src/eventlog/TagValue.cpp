/*
 * Cuts a tag's text out of an event's XML into a fixed-size UTF-8 field, and separately turns
 * hexadecimal text into a 32-bit number without copying it.
 */
#include "eventlog/TagValue.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/JsonEscape.h"
#include "eventlog/TextConvert.h"

void extractTagValue(const char16_t* xml, const char16_t* start, const char16_t* end, char* out) {
  out[0] = '\0';
  std::u16string_view text(xml);
  size_t s = text.find(start);
  if (s == std::u16string_view::npos) return;
  s += std::char_traits<char16_t>::length(start);
  size_t e = text.find(end, s);
  if (e == std::u16string_view::npos) return;
  std::string value;
  AppendUtf16AsUtf8(text.data() + s, text.data() + e, value);
  // Leaves room for the NUL, which the copy of size() + 1 bytes brings along.
  CutUtf8Text(value, kTagValueSize - 1);
  std::memcpy(out, value.c_str(), value.size() + 1);
}

namespace {
inline int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

bool ParseHexValue(const char16_t* begin, const char16_t* end, uint32_t* value) {
  if (end - begin > static_cast<ptrdiff_t>(kTagValueSize - 1)) end = begin + (kTagValueSize - 1);
  const char16_t* p = begin;
  while (p < end && (*p == u' ' || (*p >= u'\t' && *p <= u'\r'))) ++p;
  // The renderer writes every id with its prefix: a prefix without a digit after it ("0x",
  // "0xZZZ") is no number, although strtoul would read its 0.
  if (end - p >= 2 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) p += 2;
  uint64_t n = 0;
  const char16_t* digits = p;
  for (int d; p < end && (d = HexDigit(*p)) >= 0; ++p) {
    // Checking after each digit keeps n within 32 bits before the next shift, so 64 bits cannot
    // overflow and leading zeros do no harm. "1a4" goes 1, 26, 420.
    n = (n << 4) | static_cast<uint64_t>(d);
    if (n > UINT32_MAX) return false;
  }
  // Covers empty and blank input as well; *value is left untouched on each false return.
  if (p == digits) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}
