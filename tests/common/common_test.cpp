#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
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

TEST(TimeStamp, TextShapeAndZoneHours) {
  char text[kTimeStampSize];
  GetTimeStamp(text, nullptr);
  ASSERT_EQ(std::string(text).size(), 26u);
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(std::string(text + 20, 3), "000");  // milliseconds, zero-padded to six digits

#ifndef _WIN32
  // The zone of TZ (Windows reads the system's zone, not TZ).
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
      // Zones of the time-zone database that had daylight time once but keep none now count as
      // their rule-free equivalents; those that keep it, as with their rule.
      {"Asia/Kolkata", -5},
      {"America/Phoenix", 7},
      {"Asia/Tokyo", -9},
      {"America/New_York", 4},
      {"Europe/Berlin", -2},
      {"Australia/Sydney", -11},
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // A named zone missing from the time-zone database (no tzdata) silently reads as UTC.
  const char* tzdir = std::getenv("TZDIR");
  const std::string zoneinfo = tzdir != nullptr ? tzdir : "/usr/share/zoneinfo";
  std::string missing;
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    if (std::strchr(z.tz, '/') != nullptr && ::access((zoneinfo + "/" + z.tz).c_str(), R_OK) != 0) {
      missing += missing.empty() ? z.tz : std::string(", ") + z.tz;
      continue;
    }
    setenv("TZ", z.tz, 1);
    int32_t hours = 99;
    GetTimeStamp(nullptr, &hours);
    EXPECT_EQ(hours, z.hours);
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  if (!missing.empty())
    GTEST_SKIP() << "not in the time-zone database under " << zoneinfo
                 << " (Debian package tzdata): " << missing;
#endif
}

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

TEST(Platform, TickSourceCanBeDriven) {
  uint32_t now = 0xFFFFFFF0u;
  platform::SetTickSource([&] { return now; });
  EXPECT_EQ(platform::GetTickCount(), 0xFFFFFFF0u);
  now += 0x20;  // wraps
  EXPECT_EQ(platform::GetTickCount(), 0x10u);
  platform::SetTickSource(nullptr);
}
