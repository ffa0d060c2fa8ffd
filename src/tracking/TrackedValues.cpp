#include "tracking/TrackedValues.h"

#include <cstdio>
#include <cstring>

#include "common/ByteEscape.h"
#include "platform/CivilTime.h"
#include "platform/ProcessInfo.h"

std::string TrackedValues::FormatTime(int64_t time_ns) {
  const int64_t seconds = time_ns / 1000000000;
  const int fraction = static_cast<int>((time_ns % 1000000000) / 100);
  const platform::SystemTime st = platform::CivilFromUnixSeconds(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07dZ", st.year, st.month, st.day,
                st.hour, st.minute, st.second, fraction);
  return buf;
}

void TrackedValues::CopyText(std::string_view text, char* out, size_t size, bool* cut) {
  const size_t limit = size - 1;
  size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == text.size()) {
    // Every byte is a character of its own: cut anywhere.
    const size_t n = text.size() < limit ? text.size() : limit;
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (n != 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
    *cut = n < text.size();
    return;
  }
  // Other text is escaped where it is not UTF-8 (a file name is bytes), and cut at whole
  // characters and escapes.
  std::string escaped = EscapeBytes(text);
  *cut = CutEscapedBytes(escaped, limit);
  std::memcpy(out, escaped.data(), escaped.size());
  out[escaped.size()] = '\0';
}

void TrackedValues::Copy(TrackedText which, char* out, size_t size, bool* cut) const {
  switch (which) {
    case TrackedText::kTime:
      CopyText(FormatTime(time_ns), out, size, cut);
      return;
    case TrackedText::kUserName:
      CopyText(uid < 0 ? std::string() : platform::UserName(uid), out, size, cut);
      return;
    case TrackedText::kImage:
      CopyText(image, out, size, cut);
      return;
    case TrackedText::kCommandLine:
      CopyText(command_line, out, size, cut);
      return;
    case TrackedText::kPath:
      CopyText(path, out, size, cut);
      return;
    case TrackedText::kStartedAs:
      CopyText(started_as, out, size, cut);
      return;
  }
  CopyText({}, out, size, cut);
}
