// The diagnostic log: one formatted line per call to the platform's debugger output.
//
// Callable from any thread at once; each call formats into its own stack buffer and hands one whole
// line to the sink in one call. A line longer than 8191 characters is cut to its first 8191.
// Nothing is written for a level above LogLevel (3), and nothing is formatted then either.
#pragma once

#include <cstdint>

extern const int32_t LogLevel;

// printf formats: %s a byte string, %ls a wide one.
#ifdef __MINGW_PRINTF_FORMAT
// Windows: the MinGW runtime's C99 printf (with %zu), not the system's.
void DebugLog(int level, const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
#else
void DebugLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
// Wide formats, printf-style as on the original platform: %s here means a wide string and %hs a
// byte string. The line is written as UTF-8.
void DebugLogW(int level, const wchar_t* format, ...);
