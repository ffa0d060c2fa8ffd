/*
 * Turns bytes into valid UTF-8 and back, with U+FFFD as the escape mark. SequenceAt decides what
 * is well formed for the check, the escaping and the cut, so the three agree on where a character
 * ends. UnescapeBytes needs no UTF-8 decoding: it looks for the mark and copies other bytes as
 * they are.
 */
#include "common/ByteEscape.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr size_t kReplacementSize = 3;
constexpr char kHex[] = "0123456789ABCDEF";

// Length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF),
// or 0 when none starts there.
size_t SequenceAt(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Tested before p[1] is read, so a sequence cut short by the end of the text counts as
  // malformed. Callers must pass p < end, since p[0] is read unconditionally.
  if (static_cast<size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool IsReplacement(const unsigned char* p, size_t len) {
  return len == kReplacementSize && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD;
}

// Lower-case digits give -1, so UnescapeBytes refuses them; EscapeBytes writes upper case only.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool NeedsByteEscape(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t len = SequenceAt(p, end);
    if (len == 0 || IsReplacement(p, len)) return true;
    p += len;
  }
  return false;
}

std::string EscapeBytes(std::string_view text) {
  if (!NeedsByteEscape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const size_t len = SequenceAt(p, end);
    // Consumes a single byte, so decoding resumes at the very next one: a text ending in E2 82
    // gives U+FFFD "E2", then U+FFFD "82".
    if (len == 0) {
      out.append(kReplacement, kReplacementSize);
      out.push_back(kHex[*p >> 4]);
      out.push_back(kHex[*p & 0xF]);
      ++p;
      continue;
    }
    if (IsReplacement(p, len)) out.append(kReplacement, kReplacementSize);
    out.append(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  return out;
}

// On false, out holds what was decoded before the bad escape. It is cleared first, so escaped must
// not view out's own storage.
bool UnescapeBytes(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  size_t i = 0;
  while (i < escaped.size()) {
    if (escaped.compare(i, kReplacementSize, kReplacement) != 0) {
      out.push_back(escaped[i++]);
      continue;
    }
    i += kReplacementSize;
    // The mark may have been the last thing in the text; i then equals the size, which compare
    // accepts, and the length test below returns false.
    if (escaped.compare(i, kReplacementSize, kReplacement) == 0) {
      out.append(kReplacement, kReplacementSize);
      i += kReplacementSize;
      continue;
    }
    if (i + 2 > escaped.size()) return false;
    const int hi = HexValue(escaped[i]), lo = HexValue(escaped[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(static_cast<uint8_t>(hi << 4 | lo)));
    i += 2;
  }
  return true;
}

bool CutEscapedBytes(std::string& escaped, size_t limit) {
  if (escaped.size() <= limit) return false;
  const auto* begin = reinterpret_cast<const unsigned char*>(escaped.data());
  const auto* end = begin + escaped.size();
  size_t at = 0;
  while (at < limit) {
    size_t len = SequenceAt(begin + at, end);
    if (len == 0) len = 1;  // not an output of EscapeBytes: cut anywhere
    // A U+FFFD opens an escape: a doubled one or two digits belong to it.
    if (IsReplacement(begin + at, len)) len += std::min<size_t>(escaped.size() - at - len, 2);
    // A length of 5 arises only from a mark with two bytes after it, so at + 3 is within the text.
    // With limit 4, "a" U+FFFD "FF" stops at 1, because the escape would end at 6, and only "a" is
    // left.
    if (len == kReplacementSize + 2 && escaped.compare(at + 3, 3, kReplacement) == 0) len = 6;
    if (at + len > limit) break;
    at += len;
  }
  escaped.resize(at);
  return true;
}
