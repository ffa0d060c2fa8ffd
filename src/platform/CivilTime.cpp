#include "platform/CivilTime.h"

#include <algorithm>

namespace platform {

SystemTime CivilFromUnixSeconds(int64_t unix_seconds, int milliseconds) {
  // Days and the second of the day, flooring so that times before 1970 land on the right day.
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Howard Hinnant's civil_from_days: count in 400-year eras starting on 0000-03-01, so that the
  // leap day is the last day of each computed year.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;            // [0, 11], March first
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;  // [1, 31]
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;   // [1, 12]
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  SystemTime st{};
  st.year = static_cast<int>(year);
  st.month = static_cast<int>(month);
  st.day = static_cast<int>(day);
  st.hour = static_cast<int>(secs / 3600);
  st.minute = static_cast<int>(secs / 60 % 60);
  st.second = static_cast<int>(secs % 60);
  st.milliseconds = milliseconds;
  return st;
}

SystemTime CivilFromUnixMilliseconds(int64_t unix_milliseconds) {
  int64_t seconds = unix_milliseconds / 1000;
  int64_t milliseconds = unix_milliseconds % 1000;
  if (milliseconds < 0) {
    milliseconds += 1000;
    --seconds;
  }
  return CivilFromUnixSeconds(seconds, static_cast<int>(milliseconds));
}

TimeZoneInformation ZoneFromOffsets(int32_t one_east, int32_t other_east) {
  const int32_t least = std::min(one_east, other_east);
  const int32_t greatest = std::max(one_east, other_east);
  return TimeZoneInformation{-least, -(greatest - least)};
}

}  // namespace platform
