#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "common/NumberText.h"
#include "common/TimeStamp.h"
#include "platform/Platform.h"
#include "support/CommaDecimalLocale.h"

TEST(JsonEscape, QuotesBackslashesAndControls) {
  struct Case {
    const char* name;
    const char* in;
    std::string escaped;
    std::string path;
  } cases[] = {
      {"quote a backslash", "\"a\\", "\\\"a\\\\", "\\\"a/"},
      {"windows path", "C:\\Win\\x.exe", "C:\\\\Win\\\\x.exe", "C:/Win/x.exe"},
      {"controls", "a\nb\tc\x01", "a\\nb\\tc\\u0001", "a\\nb\\tc\\u0001"},
      {"non-ascii", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonEscape(c.in), c.escaped);
    EXPECT_EQ(JsonEscapePath(c.in), c.path);
  }
  EXPECT_EQ(JsonEscape(static_cast<const char*>(nullptr)), "");
}

TEST(JsonEscape, CutNeverSplitsEscapeOrCharacter) {
  std::string s = "ab\\u0001";  // cut inside the \u escape
  EXPECT_TRUE(CutEscapedText(s, 5));
  EXPECT_EQ(s, "ab");
  std::string e = "a\xc3\xa9";  // cut inside the two-byte letter
  EXPECT_TRUE(CutEscapedText(e, 2));
  EXPECT_EQ(e, "a");
  std::string q = "x\\\"y";
  EXPECT_TRUE(CutEscapedText(q, 2));
  EXPECT_EQ(q, "x");
  std::string u = "\xe2\x82\xac\xe2\x82\xac";
  EXPECT_TRUE(CutUtf8Text(u, 4));
  EXPECT_EQ(u, "\xe2\x82\xac");
  std::string fits = "abc";
  EXPECT_FALSE(CutEscapedText(fits, 3));
}

TEST(NumberText, FixedPointWhateverTheLocale) {
  CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale here: " << comma.error();
  char printed[16];
  std::snprintf(printed, sizeof(printed), "%.2f", 0.39);
  ASSERT_STREQ(printed, "0,39") << "printf does not follow the locale: the case shows nothing";
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.39, 2, "0.39"}, {0.0, 2, "0.00"}, {1234567.891, 2, "1234567.89"}, {0.005, 2, "0.01"},
      {-1.5, 1, "-1.5"}, {2.5, 0, "2"},    {1e300 * 1e300, 2, "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FixedText(c.value, c.decimals), c.text);
  }
}

TEST(TimeStamp, TextShape) {
  char text[kTimeStampSize];
  GetTimeStamp(text, nullptr);
  ASSERT_EQ(std::string(text).size(), 26u);
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(std::string(text + 20, 3), "000");  // milliseconds, zero-padded to six digits
}

#ifndef _WIN32
// Sets TZ for the life of the object and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

int32_t ZoneHours() {
  int32_t hours = 99;
  GetTimeStamp(nullptr, &hours);
  return hours;
}

// The zone of TZ (Windows reads the system's zone, not TZ): whole hours west of UTC of the zone's
// later clock of the year. Zones written out as rules, which need no time-zone database.
TEST(TimeStamp, ZoneHoursOfWrittenOutZones) {
  struct Zone {
    const char* tz;
    int32_t hours;
  } zones[] = {
      {"EST5EDT", 4},
      {"UTC0", 0},
      {"IST-5:30", -5},
      {"XXX-1:30", -1},
      {"CET-1CEST", -2},
      {"MST7", 7},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -11},      // daylight time in the southern summer
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", -11},  // half an hour of daylight time
      {"NST3:30NDT,M3.2.0,M11.1.0", 2},
      // Daylight time an hour back, in winter, as Ireland keeps it: UTC+1 at most, never +2.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", -1},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    ScopedTz tz(z.tz);
    EXPECT_EQ(ZoneHours(), z.hours);
  }
}

// Zones of the time-zone database, each from its own rules for this year. A zone the machine's
// database lacks is skipped.
struct NamedZone {
  const char* name;
  int32_t hours;
};

void PrintTo(const NamedZone& zone, std::ostream* os) {
  *os << zone.name;
}

class ZoneHoursOfNamedZones : public testing::TestWithParam<NamedZone> {};

TEST_P(ZoneHoursOfNamedZones, FromTheZonesOwnRules) {
  const NamedZone& z = GetParam();
  const char* dir = std::getenv("TZDIR");
  const std::string file = std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/" + z.name;
  if (::access(file.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the time-zone database of this machine has no " << z.name << " (" << file
                 << ")";
  }
  ScopedTz tz(z.name);
  EXPECT_EQ(ZoneHours(), z.hours);
}

INSTANTIATE_TEST_SUITE_P(
    TimeStamp, ZoneHoursOfNamedZones,
    testing::Values(
        // Winter time an hour back in the database's rules; summer time UTC+1.
        NamedZone{"Europe/Dublin", -1},
        // UTC+1, UTC+0 in the month of Ramadan.
        NamedZone{"Africa/Casablanca", -1}, NamedZone{"America/New_York", 4},
        NamedZone{"Australia/Sydney", -11}, NamedZone{"UTC", 0}, NamedZone{"Europe/London", -1},
        NamedZone{"Europe/Berlin", -2},
        // Zones that had daylight time once but keep none now count as their one offset.
        NamedZone{"Asia/Kolkata", -5}, NamedZone{"America/Phoenix", 7},
        NamedZone{"Asia/Tokyo", -9}),
    [](const testing::TestParamInfo<NamedZone>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });
#endif

TEST(DebugLog, CutsAtLimitAndSkipsHighLevels) {
  std::string big(9000, 'x');
  testing::internal::CaptureStderr();
  DebugLog(4, "never %s", "written");
  DebugLog(3, "%s", big.c_str());
  DebugLogW(3, L"%hs and %s", "bytes", L"wide \u00e9");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("never"), std::string::npos);
  EXPECT_EQ(out.substr(0, 8192), std::string(8191, 'x') + "\n");
  EXPECT_EQ(out.substr(8192), "bytes and wide \xc3\xa9\n");
}

TEST(DebugLog, ErrorsAreWrittenAtEveryLevelFromOne) {
  // Each line as its call writes it, and the thresholds (0 to 3) at which it is written. The
  // formats are literals, as at every call site: the tags of the format mark an error line.
  struct Line {
    const char* text;
    void (*log)();
    bool written[4];
  } lines[] = {
      {"[TRACKER] [ERROR] spool full",
       [] { DebugLog(3, "[TRACKER] [ERROR] spool full"); },
       {false, true, true, true}},
      {"[CEF] [ERROR] events missed count[7]",
       [] { DebugLog(3, "[CEF] [ERROR] events missed count[%d]", 7); },
       {false, true, true, true}},
      {"[TRACKER] [ERROR] no such pid",
       [] { DebugLog(2, "[TRACKER] [ERROR] no such pid"); },
       {false, true, true, true}},
      {"[TRACKER] [ERROR] wide refused",
       [] { DebugLogW(3, L"[TRACKER] [ERROR] wide %hs", "refused"); },
       {false, true, true, true}},
      {"[TRACKER] trace", [] { DebugLog(3, "[TRACKER] trace"); }, {false, false, false, true}},
      {"[TRACKER] creation", [] { DebugLog(2, "[TRACKER] creation"); }, {false, false, true, true}},
      {"[TRACKER] summary", [] { DebugLog(1, "[TRACKER] summary"); }, {false, true, true, true}},
      // Only "[ERROR]" as the tag after the first one marks an error; a value does not.
      {"[TRACKER] value[[ERROR]]",
       [] { DebugLog(3, "[TRACKER] value[%s]", "[ERROR]"); },
       {false, false, false, true}},
      {"[ERROR] untagged", [] { DebugLog(3, "[ERROR] untagged"); }, {false, false, false, true}},
      {"[TRACKER][ERROR] no blank",
       [] { DebugLog(3, "[TRACKER][ERROR] no blank"); },
       {false, false, false, true}},
  };
  const int32_t saved = GetLogLevel();
  for (int threshold = 0; threshold <= 3; ++threshold) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    SetLogLevel(threshold);
    testing::internal::CaptureStderr();
    for (const Line& line : lines) line.log();
    const std::string out = testing::internal::GetCapturedStderr();
    for (const Line& line : lines) {
      SCOPED_TRACE(line.text);
      EXPECT_EQ(out.find(std::string(line.text) + "\n") != std::string::npos,
                line.written[threshold])
          << out;
    }
  }
  SetLogLevel(saved);
}

TEST(Platform, TickSourceCanBeDriven) {
  uint32_t now = 0xFFFFFFF0u;
  platform::SetTickSource([&] { return now; });
  EXPECT_EQ(platform::GetTickCount(), 0xFFFFFFF0u);
  now += 0x20;  // wraps
  EXPECT_EQ(platform::GetTickCount(), 0x10u);
  platform::SetTickSource(nullptr);
}
