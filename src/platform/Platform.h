// The thin layer over the operating-system calls the tracker was designed around (debugger
// output, system time, time-zone information, tick count, administrator check, message box).
// One header; the implementation for the OS being built lives in platform/<os>/ (linux, windows):
// on Windows each function is the system call of the same name.
//
// Every function here may be called from any thread unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Hands one finished diagnostic line to the debugger output. On Linux: a single write(2) of the
// line plus a line feed to standard error, so that lines of concurrent threads never interleave.
// On Windows: the system's OutputDebugStringA, then the same single write to standard error.
void OutputDebugStringA(const char* line);
// The wide variant: converted to UTF-8, then written as OutputDebugStringA does.
void OutputDebugStringW(const wchar_t* line);

// Broken-down UTC time with milliseconds, as GetSystemTime fills it.
struct SystemTime {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int milliseconds;  // 0..999
};
// The current UTC time: the system clock, unless a system-time source has been set.
SystemTime GetSystemTime();
// Replaces the clock GetSystemTime reads with `source` (milliseconds since 1970-01-01 UTC): a
// replay runs on the time of its events. An empty function restores the system clock. Any thread.
void SetSystemTimeSource(std::function<int64_t()> source);
// The same fields in the local time of the C library's zone (TZ honoured), as GetLocalTime fills
// them.
SystemTime GetLocalTime();

// Time-zone information in minutes, UTC minus local time (positive west of Greenwich), from the
// zone's offsets in the current year: Bias is the lesser offset (standard time), DaylightBias the
// step up to the greater one (daylight time, in whichever season), 0 for a zone with one offset
// all year (also for a zone that had daylight time only in earlier years, as Asia/Kolkata had).
// On Linux the zone is the C library's, so that TZ is honoured, and its offsets come from its
// rules for the year; on Windows from the system's zone as GetTimeZoneInformation gives it, a
// DaylightBias counting only for a zone with a changeover date (Windows gives most zones -60,
// UTC among them). Both builds give a zone the same two values (see ZoneFromOffsets).
struct TimeZoneInformation {
  int32_t Bias;
  int32_t DaylightBias;
};
TimeZoneInformation GetTimeZoneInformation();

// Milliseconds since an arbitrary start, as an unsigned 32-bit value that wraps after ~49.7 days
// like GetTickCount, and like it advancing in steps of the system timer (a few ms on Linux). Reads
// the coarse monotonic clock (Windows: GetTickCount) unless a tick source has been set.
uint32_t GetTickCount();
// Replaces the tick source (tests and the replay source drive time with it); an empty function
// restores the monotonic clock. Not to be called while another thread may be reading ticks. The
// source runs on the reading thread with no lock of this layer held: it may block that thread
// (tests hold a thread there) while other threads go on reading ticks.
void SetTickSource(std::function<uint32_t()> source);

// Current time in whole seconds since 1970-01-01 UTC. Reads the system clock unless a seconds
// source has been set (tests drive the session's twelve-hour renewal with it).
int64_t CurrentTimeSeconds();
void SetSecondsSource(std::function<int64_t()> source);

// True when the process may run the live event source: its effective capabilities include
// CAP_SYS_ADMIN and CAP_NET_ADMIN (root has both); on Windows, the shell's IsUserAnAdmin (a
// member of Administrators, elevated), which reading the Security log needs. Any thread.
bool IsUserAnAdmin();

// Tells the user about a start-up failure and returns once the message has been dismissed: a modal
// box with an OK button, `caption` as its title. Texts are UTF-8. Main thread only.
// The core links no GUI, so the default writes "caption: text" to standard error; the window side
// installs its dialog with SetMessageBoxFunction before the configuration is read (on Windows
// that dialog is platform::ShowWindowsMessageBox, a MessageBoxW).
using MessageBoxFunction = void (*)(const std::string& text, const std::string& caption);
void ShowMessageBox(const std::string& text, const std::string& caption);
// nullptr restores the standard-error default. Main thread only, before other threads exist.
void SetMessageBoxFunction(MessageBoxFunction function);

}  // namespace platform
