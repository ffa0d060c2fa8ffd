#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "platform/CivilTime.h"

namespace {

TEST(CivilTime, KnownInstants) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {951782400, 2000, 2, 29, 0, 0, 0},      // leap day of a year divisible by 400
      {4107542399, 2100, 2, 28, 23, 59, 59},  // 2100 has no leap day
      {4107542400, 2100, 3, 1, 0, 0, 0},
      {1798761599, 2026, 12, 31, 23, 59, 59},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    platform::SystemTime st = platform::CivilFromUnixSeconds(c.seconds, 7);
    EXPECT_EQ(st.year, c.year);
    EXPECT_EQ(st.month, c.month);
    EXPECT_EQ(st.day, c.day);
    EXPECT_EQ(st.hour, c.hour);
    EXPECT_EQ(st.minute, c.minute);
    EXPECT_EQ(st.second, c.second);
    EXPECT_EQ(st.milliseconds, 7);
  }
}

// Every day from 1900 to 2400 at a second that walks through the day, against the C library.
TEST(CivilTime, AgreesWithGmtimeOverFiveCenturies) {
  const int64_t first = -2208988800;  // 1900-01-01
  const int64_t last = 13569465600;   // 2400-01-01
  int64_t offset = 0;
  for (int64_t t = first; t < last; t += 86400) {
    offset = (offset + 7919) % 86400;
    const time_t at = static_cast<time_t>(t + offset);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&at, &tm), nullptr);
    platform::SystemTime st = platform::CivilFromUnixSeconds(t + offset);
    ASSERT_EQ(st.year, tm.tm_year + 1900) << at;
    ASSERT_EQ(st.month, tm.tm_mon + 1) << at;
    ASSERT_EQ(st.day, tm.tm_mday) << at;
    ASSERT_EQ(st.hour * 3600 + st.minute * 60 + st.second,
              tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)
        << at;
  }
}

}  // namespace
