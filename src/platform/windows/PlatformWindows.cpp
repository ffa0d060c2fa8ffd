// The platform layer on Windows: the system's own calls behind the functions of Platform.h.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/CivilTime.h"
#include "platform/ClockOverride.h"
#include "platform/Platform.h"
#include "platform/windows/ConsoleWrite.h"

namespace platform {

namespace {

// Standard error as the log's second sink: one write per line, so lines of concurrent threads
// never interleave, and no CR is added (the same bytes as on Linux); a console is written in
// UTF-16, so the text shows right whatever the console's code page.
void WriteToStandardError(const char* data, size_t size) {
  WriteUtf8ToHandle(::GetStdHandle(STD_ERROR_HANDLE), data, size);
}

}  // namespace

void OutputDebugStringA(const char* line) {
  if (line == nullptr) return;
  ::OutputDebugStringA(line);
  const size_t len = std::strlen(line);
  // Stack buffer for the usual line (the log cuts at 8191 bytes); one write either way.
  char buf[8193];
  if (len < sizeof(buf)) {
    std::memcpy(buf, line, len);
    buf[len] = '\n';
    WriteToStandardError(buf, len + 1);
  } else {
    std::string whole(line, len);
    whole.push_back('\n');
    WriteToStandardError(whole.data(), whole.size());
  }
}

void OutputDebugStringW(const wchar_t* line) {
  if (line == nullptr) return;
  ::OutputDebugStringW(line);
  // UTF-16 to UTF-8 for standard error; an unpaired surrogate becomes U+FFFD.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), size, nullptr, nullptr);
  utf8.back() = '\n';  // in place of the terminator
  WriteToStandardError(utf8.data(), utf8.size());
}

SystemTime GetSystemTime() {
  if (const std::optional<int64_t> ms = SystemTimeOverride().Read()) {
    return CivilFromUnixMilliseconds(*ms);
  }
  SYSTEMTIME st{};
  ::GetSystemTime(&st);
  return SystemTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                    st.wMinute, st.wSecond, st.wMilliseconds};
}

SystemTime GetLocalTime() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return SystemTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                    st.wMinute, st.wSecond, st.wMilliseconds};
}

TimeZoneInformation GetTimeZoneInformation() {
  TIME_ZONE_INFORMATION tzi{};
  // TIME_ZONE_ID_INVALID leaves the structure zeroed: UTC, as the C library falls back to.
  const DWORD zone = ::GetTimeZoneInformation(&tzi);
  // Windows gives most zones a DaylightBias of -60 even where no clock changes this year (UTC,
  // India, Arizona); the daylight offset counts only for a zone with a changeover date, as on
  // Linux, where it counts only for a zone that keeps daylight time this year.
  const bool keeps_daylight_time =
      zone != TIME_ZONE_ID_UNKNOWN && zone != TIME_ZONE_ID_INVALID && tzi.DaylightDate.wMonth != 0;
  // The two offsets, minutes east of UTC, taken as Linux takes them: the lesser as standard time
  // and the greater as daylight time, whichever of them Windows calls which (its Morocco has
  // standard time UTC+1 and a DaylightBias of +60 for Ramadan).
  const int32_t standard_east = -static_cast<int32_t>(tzi.Bias + tzi.StandardBias);
  const int32_t daylight_east =
      keeps_daylight_time ? -static_cast<int32_t>(tzi.Bias + tzi.DaylightBias) : standard_east;
  return ZoneFromOffsets(standard_east, daylight_east);
}

uint32_t GetTickCount() {
  if (const std::optional<uint32_t> ticks = TickOverride().Read()) return *ticks;
  return static_cast<uint32_t>(::GetTickCount());
}

int64_t CurrentTimeSeconds() {
  if (const std::optional<int64_t> seconds = SecondsOverride().Read()) return *seconds;
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace platform
