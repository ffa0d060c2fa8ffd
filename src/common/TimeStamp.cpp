#include "common/TimeStamp.h"

#include <cstdio>

#include "platform/Platform.h"

void GetTimeStamp(char* text, int32_t* tz_hours) {
  if (tz_hours != nullptr) {
    platform::TimeZoneInformation tzi = platform::GetTimeZoneInformation();
    // DaylightBias is added whether or not daylight time is in effect now; C++ division
    // truncates toward zero as the offset needs.
    *tz_hours = (tzi.Bias + tzi.DaylightBias) / 60;
  }
  if (text != nullptr) {
    platform::SystemTime st = platform::GetSystemTime();
    std::snprintf(text, kTimeStampSize, "%04d-%02d-%02d %02d:%02d:%02d.%06d", st.year, st.month,
                  st.day, st.hour, st.minute, st.second, st.milliseconds);
  }
}
