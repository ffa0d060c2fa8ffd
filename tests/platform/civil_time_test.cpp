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

TEST(CivilTime, MillisecondsBeforeAndAfter1970) {
  const platform::SystemTime before = platform::CivilFromUnixMilliseconds(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.milliseconds, 999);
  const platform::SystemTime march = platform::CivilFromUnixMilliseconds(1772442903011);
  EXPECT_EQ(march.year, 2026);
  EXPECT_EQ(march.month, 3);
  EXPECT_EQ(march.day, 2);
  EXPECT_EQ(march.hour * 3600 + march.minute * 60 + march.second, 9 * 3600 + 15 * 60 + 3);
  EXPECT_EQ(march.milliseconds, 11);
}

// A zone's information is the same from the offsets the Linux build reads from the zone's rules
// (minutes east: its least and greatest of the year) and from the ones the Windows build derives
// from GetTimeZoneInformation (standard time -(Bias + StandardBias), daylight time
// -(Bias + DaylightBias)), and so is the whole-hour offset records carry.
TEST(CivilTime, ZoneFromEitherBuildsOffsets) {
  struct Case {
    const char* zone;
    int32_t linux_least, linux_greatest;          // tm_gmtoff / 60 over the year
    int32_t windows_bias, windows_daylight_bias;  // with a changeover date
    int32_t bias, daylight_bias, tz_hours;
  } cases[] = {
      // The database's standard time is summer's UTC+1, winter's GMT its daylight time.
      {"Europe/Dublin", 0, 60, 0, -60, 0, -60, -1},
      // Windows: UTC+1 with a DaylightBias of +60 for Ramadan.
      {"Africa/Casablanca", 0, 60, -60, 60, 0, -60, -1},
      {"America/New_York", -300, -240, 300, -60, 300, -60, 4},
      {"Australia/Sydney", 600, 660, -600, -60, -600, -60, -11},
      {"Australia/Lord_Howe", 630, 660, -630, -30, -630, -30, -11},
      {"America/St_Johns", -210, -150, 210, -60, 210, -60, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const platform::TimeZoneInformation from_linux =
        platform::ZoneFromOffsets(c.linux_least, c.linux_greatest);
    const platform::TimeZoneInformation from_windows =
        platform::ZoneFromOffsets(-c.windows_bias, -(c.windows_bias + c.windows_daylight_bias));
    for (const platform::TimeZoneInformation& tzi : {from_linux, from_windows}) {
      EXPECT_EQ(tzi.Bias, c.bias);
      EXPECT_EQ(tzi.DaylightBias, c.daylight_bias);
      EXPECT_EQ((tzi.Bias + tzi.DaylightBias) / 60, c.tz_hours);
    }
  }
  // One offset all year: no daylight step (Windows' -60 of a zone without a changeover date
  // counts for nothing).
  const platform::TimeZoneInformation kolkata = platform::ZoneFromOffsets(330, 330);
  EXPECT_EQ(kolkata.Bias, -330);
  EXPECT_EQ(kolkata.DaylightBias, 0);
}

}  // namespace
