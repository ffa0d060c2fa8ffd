// Reading exported Security logs: elements in file order, damaged ones skipped, the rest kept.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "EventSamples.h"
#include "eventlog/ReplayReader.h"
#include "eventlog/ReplaySource.h"

namespace {

struct ReadResult {
  std::vector<std::string> events;  // UTF-8 texts, as read
  uint64_t skipped;
};

ReadResult ReadAll(const std::string& file) {
  std::istringstream in(file);
  ReplayReader reader(in);
  ReadResult result;
  std::u16string xml;
  std::string_view utf8;
  while (reader.Next(xml, &utf8)) {
    EXPECT_EQ(samples::U16(std::string(utf8)), xml);
    result.events.emplace_back(utf8);
  }
  result.skipped = reader.skipped();
  return result;
}

}  // namespace

TEST(ReplayReader, FileFormsAndDamage) {
  const std::string a = samples::k4688, b = samples::k4663, c = samples::k4689;
  const std::string cut = c.substr(0, c.size() / 2);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> events;
    uint64_t skipped;
  } cases[] = {
      {"bare sequence", a + "\r\n" + b + "\n" + c + "\n", {a, b, c}, 0},
      {"declaration and root",
       "<?xml version='1.0' encoding='UTF-8'?>\n<Events>\n" + a + b + c + "</Events>\n",
       {a, b, c},
       0},
      {"cut-off last element", a + b + cut, {a, b}, 1},
      {"cut-off element in the middle", a + cut + b, {a, b}, 1},
      {"not UTF-8", a + samples::With(b, "alice", "al\xe9ice") + c, {a, c}, 1},
      {"not well-formed", a + samples::With(b, "</System>", "</Sys>") + c, {a, c}, 1},
      {"UTF-8 text kept",
       samples::With(b, "alice", "\xce\xa9mega"),
       {samples::With(b, "alice", "\xce\xa9mega")},
       0},
      {"empty file", "", {}, 0},
      {"no events", "<?xml version='1.0'?><Events></Events>", {}, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ReadResult r = ReadAll(cs.file);
    EXPECT_EQ(r.events, cs.events);
    EXPECT_EQ(r.skipped, cs.skipped);
  }
}

TEST(ReplayReader, ElementsAcrossReadBoundaries) {
  // More than one read's worth, so that element and start tags straddle the reads.
  std::string file;
  std::vector<std::string> expected;
  for (int i = 0; file.size() < (3u << 20); ++i) {
    std::string e = samples::With(samples::k4663, "918290", std::to_string(i));
    file += e + (i % 3 == 0 ? "\n" : "");
    expected.push_back(e);
  }
  ReadResult r = ReadAll(file);
  EXPECT_EQ(r.skipped, 0u);
  ASSERT_EQ(r.events.size(), expected.size());
  EXPECT_EQ(r.events, expected);
}

TEST(ReplayReader, EventTimes) {
  struct Case {
    const char* time;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:01.5Z", 1500},
      {"2026-03-02T09:15:03.0109915Z", 1772442903010ull},
      {"2026-03-02T09:15:03Z", 1772442903000ull},
      {"2026-03-02 09:15:03Z", std::nullopt},
      {"2026-03-02T09:15:03.Z", std::nullopt},
      {"2026-13-02T09:15:03Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    std::string xml = std::string("<TimeCreated SystemTime='") + c.time + "'/>";
    EXPECT_EQ(ReplaySource::EventTimeMs(xml), c.ms);
  }
}
