#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/CivilTime.h"
#include "platform/ClockOverride.h"
#include "platform/Platform.h"

namespace platform {

namespace {

void WriteWholeLine(const char* data, size_t size) {
  // One write per line: stderr writes of up to PIPE_BUF bytes are atomic on pipes, and a single
  // write is never interleaved with another thread's line on a terminal or a file.
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::mutex g_tzsetMutex;  // held around tzset() and the reads of timezone/daylight

}  // namespace

void OutputDebugStringA(const char* line) {
  if (line == nullptr) return;
  size_t len = std::strlen(line);
  // Stack buffer for the usual line (the log cuts at 8191 bytes); one write either way.
  char buf[8193];
  if (len < sizeof(buf)) {
    std::memcpy(buf, line, len);
    buf[len] = '\n';
    WriteWholeLine(buf, len + 1);
  } else {
    std::string whole(line, len);
    whole.push_back('\n');
    WriteWholeLine(whole.data(), whole.size());
  }
}

void OutputDebugStringW(const wchar_t* line) {
  if (line == nullptr) return;
  std::string utf8;
  for (const wchar_t* p = line; *p != L'\0'; ++p) AppendUtf8(utf8, static_cast<uint32_t>(*p));
  OutputDebugStringA(utf8.c_str());
}

SystemTime GetSystemTime() {
  if (const std::optional<int64_t> ms = SystemTimeOverride().Read()) {
    return CivilFromUnixMilliseconds(*ms);
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return CivilFromUnixSeconds(static_cast<int64_t>(ts.tv_sec),
                              static_cast<int>(ts.tv_nsec / 1000000));
}

namespace {

// The zone's information from its own rules for the current local year: the least and the
// greatest of its offsets from UTC (tm_gmtoff) at one moment of each week, January and July among
// them. The C library's `timezone` and `daylight` are no guide: `daylight` says only whether the
// zone ever had a daylight rule (Asia/Kolkata had one in the 1940s), and `timezone` is the
// offset the zone database calls standard, which for Europe/Dublin is its summer time (its
// winter time counts as daylight time, an hour back), so that `timezone` less an hour would put
// Ireland at UTC+2. A whole-year look also sees a daylight period that takes neither January nor
// July (Morocco's month of Ramadan). Called with g_tzsetMutex held, after tzset.
TimeZoneInformation ZoneThisYear() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    return TimeZoneInformation{static_cast<int32_t>(timezone / 60), 0};
  }
  long least = local.tm_gmtoff;
  long greatest = local.tm_gmtoff;
  const time_t year_start = now - (static_cast<time_t>(local.tm_yday) * 86400 +
                                   local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  constexpr time_t kWeek = 7 * 86400;
  for (time_t t = year_start + kWeek / 2; t < year_start + 366 * 86400; t += kWeek) {
    struct tm at {};
    if (localtime_r(&t, &at) == nullptr) continue;
    least = std::min(least, at.tm_gmtoff);
    greatest = std::max(greatest, at.tm_gmtoff);
  }
  return ZoneFromOffsets(static_cast<int32_t>(least / 60), static_cast<int32_t>(greatest / 60));
}

}  // namespace

TimeZoneInformation GetTimeZoneInformation() {
  // tzset stats the zone file on every call, which is too dear once per record. Each thread keeps
  // the last answer and reads the zone again when a second has passed on the coarse monotonic
  // clock (a changed zone file shows within a second) or at once when the TZ value differs from
  // the one the answer was read under. tzset is not thread-safe against a concurrent
  // setenv("TZ"), which nothing here does. The C library serialises tzset with its own lock, which
  // the thread sanitizer cannot see; g_tzsetMutex makes the order visible to it (and costs one
  // uncontended lock a second per thread).
  struct Cache {
    bool valid = false;
    bool had_tz = false;
    std::string tz;  // TZ as it was when read, if had_tz
    time_t second = 0;
    TimeZoneInformation tzi{};
  };
  thread_local Cache cache;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const char* tz = std::getenv("TZ");
  if (cache.valid && now.tv_sec == cache.second && (tz != nullptr) == cache.had_tz &&
      (tz == nullptr || cache.tz == tz)) {
    return cache.tzi;
  }
  {
    std::lock_guard<std::mutex> lock(g_tzsetMutex);
    tzset();
    cache.tzi = ZoneThisYear();
  }
  cache.had_tz = tz != nullptr;
  cache.tz = tz != nullptr ? tz : "";
  cache.second = now.tv_sec;
  cache.valid = true;
  return cache.tzi;
}

uint32_t GetTickCount() {
  if (const std::optional<uint32_t> ticks = TickOverride().Read()) return *ticks;
  // The coarse clock advances once per scheduler tick (a few ms), as GetTickCount advances once per
  // timer interrupt; it is read without touching the hardware counter, several times cheaper than
  // CLOCK_MONOTONIC, which matters because the tracking core asks once per decoded event.
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

int64_t CurrentTimeSeconds() {
  if (const std::optional<int64_t> seconds = SecondsOverride().Read()) return *seconds;
  return static_cast<int64_t>(::time(nullptr));
}

SystemTime GetLocalTime() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  {
    // localtime_r reads the zone state that tzset writes; see GetTimeZoneInformation.
    std::lock_guard<std::mutex> lock(g_tzsetMutex);
    tzset();
    localtime_r(&ts.tv_sec, &local);
  }
  return SystemTime{local.tm_year + 1900,
                    local.tm_mon + 1,
                    local.tm_mday,
                    local.tm_hour,
                    local.tm_min,
                    local.tm_sec,
                    static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace platform
