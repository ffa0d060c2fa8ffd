#include "eventlog/TextConvert.h"

#include <cstdint>

namespace {

// Decodes the code point at *p (p < end) and advances p past it.
inline uint32_t NextCodePoint(const char16_t*& p, const char16_t* end) {
  uint32_t u = *p++;
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
    uint32_t low = *p++;
    return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
  }
  return 0xFFFD;
}

inline size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes the well-formed UTF-8 sequence at p (p < end) into *cp and returns its length, or 0 when
// the bytes there are not one: overlong forms, surrogates, values above U+10FFFF and sequences cut
// by `end` included.
inline size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  const uint32_t c = *p;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t value;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, value = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, value = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, value = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

// Writes the UTF-16 form of cp at w and returns the position after it.
inline char16_t* PutUtf16(uint32_t cp, char16_t* w) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    *w++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *w++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    *w++ = static_cast<char16_t>(cp);
  }
  return w;
}

// Converts [p, end) into out, which ends up holding exactly the converted units. A byte that does
// not begin a well-formed sequence ends the conversion with false, or with `replace` becomes
// U+FFFD. A UTF-8 text never needs more UTF-16 units than it has bytes, so out is sized once and
// written through a pointer; runs of ASCII, the usual text, go unit by unit without decoding.
bool ConvertUtf8(const unsigned char* p, const unsigned char* end, bool replace,
                 std::u16string& out) {
  out.resize(static_cast<size_t>(end - p));
  char16_t* const first = &out[0];
  char16_t* w = first;
  while (p < end) {
    if (*p < 0x80) {
      *w++ = *p++;
      continue;
    }
    uint32_t cp;
    size_t len = DecodeUtf8(p, end, &cp);
    if (len == 0) {
      if (!replace) return false;
      cp = 0xFFFD;
      len = 1;
    }
    w = PutUtf16(cp, w);
    p += len;
  }
  out.resize(static_cast<size_t>(w - first));
  return true;
}

// Whether cp is a character XML lets a document hold.
inline bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

inline bool Starts(const char16_t* p, const char16_t* end, const char16_t* literal, size_t n) {
  if (static_cast<size_t>(end - p) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != literal[i]) return false;
  }
  return true;
}

// The reference that begins with the '&' at p: its length in units with the character in *cp, or
// 0 when there is none there.
size_t ReadReference(const char16_t* p, const char16_t* end, uint32_t* cp) {
  const char16_t* q = p + 1;
  if (q < end && *q == u'#') {
    ++q;
    const bool hex = q < end && *q == u'x';
    if (hex) ++q;
    const char16_t* digits = q;
    uint32_t value = 0;
    for (; q < end; ++q) {
      uint32_t d;
      if (*q >= u'0' && *q <= u'9') {
        d = *q - u'0';
      } else if (hex && *q >= u'a' && *q <= u'f') {
        d = *q - u'a' + 10;
      } else if (hex && *q >= u'A' && *q <= u'F') {
        d = *q - u'A' + 10;
      } else {
        break;
      }
      value = value * (hex ? 16 : 10) + d;
      if (value > 0x10FFFF) return 0;
    }
    if (q == digits || q == end || *q != u';' || !IsXmlChar(value)) return 0;
    *cp = value;
    return static_cast<size_t>(q + 1 - p);
  }
  static constexpr struct {
    const char16_t* text;
    size_t length;
    char16_t character;
  } kNamed[] = {
      {u"&amp;", 5, u'&'},  {u"&lt;", 4, u'<'},    {u"&gt;", 4, u'>'},
      {u"&quot;", 6, u'"'}, {u"&apos;", 6, u'\''},
  };
  for (const auto& named : kNamed) {
    if (Starts(p, end, named.text, named.length)) {
      *cp = named.character;
      return named.length;
    }
  }
  return 0;
}

}  // namespace

void AppendUtf16AsUtf8(const char16_t* begin, const char16_t* end, std::string& out) {
  char buf[4];
  for (const char16_t* p = begin; p < end;) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    out.append(buf, EncodeUtf8(NextCodePoint(p, end), buf));
  }
}

bool AppendWellFormedUtf16AsUtf8(const char16_t* begin, const char16_t* end, std::string& out) {
  for (const char16_t* p = begin; p < end; ++p) {
    if (*p >= 0xDC00 && *p <= 0xDFFF) return false;  // a low surrogate without its high one
    if (*p >= 0xD800 && *p <= 0xDBFF) {
      if (p + 1 == end || p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
      ++p;
    }
  }
  AppendUtf16AsUtf8(begin, end, out);
  return true;
}

std::u16string Utf16FromBytes(const char* data, size_t size, bool little_endian) {
  std::u16string units(size / 2, u'\0');
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < units.size(); ++i, p += 2) {
    const unsigned lo = little_endian ? p[0] : p[1];
    const unsigned hi = little_endian ? p[1] : p[0];
    units[i] = static_cast<char16_t>(lo | hi << 8);
  }
  return units;
}

size_t CopyUtf16AsUtf8(const char16_t* begin, const char16_t* end, char* out, size_t size,
                       bool* cut) {
  size_t limit = size - 1;
  size_t n = 0;
  const char16_t* p = begin;
  // The usual value is ASCII: copy it unit by unit until the first other unit.
  while (p < end && n < limit && *p < 0x80) out[n++] = static_cast<char>(*p++);
  char buf[4];
  while (p < end && n < limit) {
    const char16_t* at = p;
    size_t len = EncodeUtf8(NextCodePoint(p, end), buf);
    if (n + len > limit) {  // a whole character or nothing
      p = at;
      break;
    }
    for (size_t i = 0; i < len; ++i) out[n++] = buf[i];
  }
  out[n] = '\0';
  if (cut != nullptr) *cut = p < end;
  return n;
}

bool Utf8ToUtf16(const char* data, size_t size, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  return ConvertUtf8(p, p + size, /*replace=*/false, out);
}

std::u16string Utf8ToUtf16Replacing(const std::string& text) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  ConvertUtf8(p, p + text.size(), /*replace=*/true, out);
  return out;
}

size_t CopyXmlTextAsUtf8(const char16_t* begin, const char16_t* end, char* out, size_t size,
                         bool* cut) {
  const size_t limit = size - 1;
  size_t n = 0;
  const char16_t* p = begin;
  char buf[4];
  while (p < end && n < limit) {
    // The usual value is ASCII without references: unit by unit until something else comes.
    if (*p < 0x80 && *p != u'&') {
      out[n++] = static_cast<char>(*p++);
      continue;
    }
    const char16_t* at = p;
    uint32_t cp;
    size_t units = *p == u'&' ? ReadReference(p, end, &cp) : 0;
    if (units != 0) {
      p += units;
    } else if (*p == u'&') {
      cp = *p++;
    } else {
      cp = NextCodePoint(p, end);
    }
    const size_t len = EncodeUtf8(cp, buf);
    if (n + len > limit) {  // a whole character or nothing
      p = at;
      break;
    }
    for (size_t i = 0; i < len; ++i) out[n++] = buf[i];
  }
  out[n] = '\0';
  if (cut != nullptr) *cut = p < end;
  return n;
}
