// The diagnostic log: one formatted line per call, for the platform's debugger output.
//
// Callable from any thread at once; each call formats into its own stack buffer. A line longer
// than 8191 characters is cut to its first 8191. Nothing is written for a level above the
// threshold, and nothing is formatted then either. Levels: 1 the upload summary, 2 process
// creations and exits, 3 everything else. A failure report, a line whose format opens with its
// tag and then "[ERROR]" ("[TRACKER] [ERROR] ..."), is written at every threshold from 1 up
// whatever its level; threshold 0 writes nothing at all.
//
// While the program's LogWriter runs (common/LogWriter.h) a line is copied to its buffer and
// written by its thread; otherwise it is written at once on the calling thread.
#pragma once

#include <cstdint>

// The threshold of a program that sets none: every line is written.
constexpr int32_t kDefaultLogLevel = 3;

// The threshold: a line is written when its level is at most this. Any thread.
int32_t GetLogLevel();
// Takes effect for the lines logged after it (tracker.conf's LOGLEVEL, --log-level). Any thread.
void SetLogLevel(int32_t level);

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

// Returns once every line logged before the call has reached the debugger output. Any thread;
// for the paths that leave the process without returning from main (abort) and for readers of
// the output within the process.
void FlushDebugLog();
