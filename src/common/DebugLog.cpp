#include "common/DebugLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/LogWriter.h"
#include "platform/Platform.h"

namespace {
// Read before every line, so relaxed: a new threshold needs to show soon, not in any order.
std::atomic<int32_t> LogLevel{kDefaultLogLevel};
}  // namespace

namespace {
constexpr size_t kLogBufferChars = 8192;

// glibc's wide printf reads %s as a byte string (as C requires), while the formats of this system
// are written for the Windows reading (%s wide, %hs bytes). Rewrite the conversions before
// formatting: %s -> %ls, %hs -> %s. Formats are short literals; the copy lives on the stack.
void TranslateWideFormat(const wchar_t* in, wchar_t* out, size_t outChars) {
  size_t o = 0;
  for (const wchar_t* p = in; *p != L'\0' && o + 3 < outChars; ++p) {
    out[o++] = *p;
    if (*p != L'%') continue;
    // Copy flags, width, precision and length modifiers up to the conversion letter.
    ++p;
    if (*p == L'%') {
      out[o++] = L'%';
      continue;
    }
    while (*p != L'\0' && o + 3 < outChars && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) {
      out[o++] = *p++;
    }
    if (*p == L'\0') break;
    if (*p == L'h' && p[1] == L's') {
      out[o++] = L's';
      ++p;
    } else if (*p == L's') {
      out[o++] = L'l';
      out[o++] = L's';
    } else {
      out[o++] = *p;
    }
  }
  out[o] = L'\0';
}
}  // namespace

namespace {
// Whether a line is a failure report: its format opens with its tag and then "[ERROR]", as in
// "[TRACKER] [ERROR] ...". Only the few characters of the tags are read.
template <typename Char>
bool IsErrorFormat(const Char* format) {
  if (format == nullptr || *format != '[') return false;
  const Char* p = format + 1;
  while (*p != '\0' && *p != ']' && *p != '[') ++p;
  if (*p != ']') return false;
  ++p;
  for (const char* e = " [ERROR]"; *e != '\0'; ++e, ++p) {
    if (*p != static_cast<Char>(*e)) return false;
  }
  return true;
}

// Whether a line of `level` stays unwritten. Errors are written at every threshold from 1 up,
// whatever their own level: a quieter log leaves out the detail, never a lost event, a full spool
// or a refused batch. Threshold 0 writes nothing. Only a line above the threshold pays for the
// look at its tags.
template <typename Char>
bool Suppressed(int level, const Char* format) {
  const int32_t threshold = GetLogLevel();
  if (level <= threshold) return false;
  return threshold < 1 || !IsErrorFormat(format);
}
}  // namespace

int32_t GetLogLevel() {
  return LogLevel.load(std::memory_order_relaxed);
}

void SetLogLevel(int32_t level) {
  LogLevel.store(level, std::memory_order_relaxed);
}

void FlushDebugLog() {
  LogWriter::Flush();
}

void DebugLog(int level, const char* format, ...) {
  if (Suppressed(level, format)) return;
  char buffer[kLogBufferChars];
  buffer[0] = '\0';
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at the buffer and always terminates: the first 8191 characters are kept.
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  const size_t length =
      n < 0 ? std::strlen(buffer) : std::min(static_cast<size_t>(n), kLogBufferChars - 1);
  if (!LogWriter::HandOver(false, buffer, length + 1)) platform::OutputDebugStringA(buffer);
}

void DebugLogW(int level, const wchar_t* format, ...) {
  if (Suppressed(level, format)) return;
  wchar_t translated[1024];
  TranslateWideFormat(format, translated, sizeof(translated) / sizeof(translated[0]));
  wchar_t buffer[kLogBufferChars];
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, kLogBufferChars, translated, args);
  va_end(args);
  // vswprintf returns -1 when the output does not fit, leaving the buffer's contents unspecified
  // in the standard but filled up to the limit in glibc; terminate at the limit either way.
  if (n < 0) buffer[kLogBufferChars - 1] = L'\0';
  const size_t length = n < 0 ? std::wcslen(buffer) : static_cast<size_t>(n);
  if (!LogWriter::HandOver(true, buffer, (length + 1) * sizeof(wchar_t))) {
    platform::OutputDebugStringW(buffer);
  }
}
