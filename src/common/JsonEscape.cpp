#include "common/JsonEscape.h"

#include <algorithm>
#include <vector>

namespace {

// Control bytes would make the record invalid JSON and, holding a line feed, break the
// one-line-per-batch spool file; escape them the way JSON spells them.
void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  static const char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Length of the UTF-8 sequence that a lead byte announces (1 for ASCII and stray bytes).
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Largest cut point <= limit that does not fall inside a UTF-8 sequence.
size_t Utf8Boundary(const std::string& text, size_t limit) {
  if (limit >= text.size()) return text.size();
  size_t cut = limit;
  // Step back over continuation bytes to the sequence's lead byte.
  size_t back = 0;
  while (cut > 0 && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  if (back == 0) return limit;
  // The lead byte at `cut` starts a sequence; keep it only if the whole sequence fits.
  if (cut + Utf8SequenceLength(static_cast<unsigned char>(text[cut])) <= limit) return limit;
  return cut;
}

}  // namespace

std::string JsonEscape(const char* input) {
  std::string out;
  if (input == nullptr) return out;
  for (const char* p = input; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      AppendControl(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string JsonEscapePath(const char* input) {
  std::string out;
  if (input == nullptr) return out;
  for (const char* p = input; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out.push_back('/');
    } else if (c < 0x20) {
      AppendControl(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// Length of the escape sequence or character that starts at `i` of an escaped text.
size_t EscapedUnitAt(const std::string& escaped, size_t i) {
  if (escaped[i] == '\\' && i + 1 < escaped.size()) return escaped[i + 1] == 'u' ? 6 : 2;
  return Utf8SequenceLength(static_cast<unsigned char>(escaped[i]));
}

}  // namespace

bool CutEscapedText(std::string& escaped, size_t limit) {
  if (escaped.size() <= limit) return false;
  // Find the last escape sequence that starts before the limit; if it would straddle the limit,
  // cut before it. Escapes are "\X" (2 bytes) or "\u00XX" (6 bytes).
  size_t i = 0;
  size_t safe = 0;
  while (i < limit) {
    const size_t len = EscapedUnitAt(escaped, i);
    if (i + len > limit) break;
    i += len;
    safe = i;
  }
  escaped.resize(safe);
  return true;
}

bool CutUtf8Text(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  text.resize(Utf8Boundary(text, limit));
  return true;
}

bool MarkTextCut(std::string& text, size_t limit, bool cut) {
  if (!cut && text.size() <= limit) return false;
  text.resize(Utf8Boundary(text, limit - kCutMarkSize));
  text += kCutMark;
  return true;
}

bool CutEscapedPathInMiddle(std::string& escaped, size_t limit) {
  if (escaped.size() <= limit) return false;
  // Where each unit (escape sequence or character) starts, and where the file name's separator is.
  std::vector<size_t> starts;
  size_t separator = std::string::npos;
  for (size_t i = 0; i < escaped.size();) {
    const size_t len = std::min(EscapedUnitAt(escaped, i), escaped.size() - i);
    starts.push_back(i);
    if (escaped[i] == '/' || escaped.compare(i, 2, "\\\\") == 0) separator = i;
    i += len;
  }
  starts.push_back(escaped.size());
  const size_t budget = limit - kCutMarkSize;
  // The tail: from the file name's separator; of a name that cannot fit whole only its end, in
  // half of the field, so that its folder shows in the rest.
  const bool name_fits = separator != std::string::npos && escaped.size() - separator <= budget;
  const size_t tail_room = name_fits ? budget : budget / 2;
  size_t tail = escaped.size();
  auto tail_fits = [&](size_t from) { return escaped.size() - from <= tail_room; };
  for (size_t k = starts.size() - 1; k-- > 0;) {
    if (!tail_fits(starts[k])) break;
    tail = starts[k];
    if (separator != std::string::npos && starts[k] <= separator) break;
  }
  // What is left goes half to the start and half to more of the end.
  const size_t left = budget - (escaped.size() - tail);
  size_t head = 0;
  for (size_t k = 0; k + 1 < starts.size() && starts[k + 1] <= left / 2 + left % 2; ++k)
    head = starts[k + 1];
  for (size_t k = starts.size() - 1; k-- > 0;) {
    if (starts[k] >= tail) continue;
    if (escaped.size() - starts[k] + head > budget || starts[k] < head) break;
    tail = starts[k];
  }
  escaped = escaped.substr(0, head) + kCutMark + escaped.substr(tail);
  return true;
}
