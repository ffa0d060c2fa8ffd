#include "common/DebugLog.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "platform/Platform.h"

const int32_t LogLevel = 3;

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

void DebugLog(int level, const char* format, ...) {
  if (level > LogLevel) return;
  char buffer[kLogBufferChars];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at the buffer and always terminates: the first 8191 characters are kept.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  platform::OutputDebugStringA(buffer);
}

void DebugLogW(int level, const wchar_t* format, ...) {
  if (level > LogLevel) return;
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
  platform::OutputDebugStringW(buffer);
}
