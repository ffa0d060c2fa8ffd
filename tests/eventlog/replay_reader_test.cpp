// Reading exported Security logs: elements in file order, damaged ones skipped, the rest kept.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "EventSamples.h"
#include "eventlog/ReplayReader.h"
#include "eventlog/ReplaySource.h"

namespace {

// Runs the replay reader over log files built in memory and compares the event texts it returns,
// and its count of skipped elements, with what each file should give. ReadAll carries the three
// tests of the reader: it pulls events until the reader has no more and hands back both results
// together. The first test uses a table of file forms and damage at the default read size, and the
// other two put many elements across the ends of reads. The last test needs no reader and checks
// only how an event's time text becomes milliseconds.
struct ReadResult {
  std::vector<std::string> events;  // UTF-8 texts, as read
  uint64_t skipped;
};

// Collects everything one reader yields. Each view is copied into an owned string, because the
// result outlives the reader, which is local here.
ReadResult ReadAll(const std::string& file, size_t read_size = ReplayReader::kDefaultReadSize) {
  std::istringstream in(file);
  ReplayReader reader(in, read_size);
  ReadResult result;
  std::u16string xml;
  std::string_view utf8;
  while (reader.Next(xml, &utf8)) {
    // Next gives the same event in two encodings. Converting the UTF-8 text back and comparing it
    // here checks that they agree for each event of each test that comes through this function.
    EXPECT_EQ(samples::U16(std::string(utf8)), xml);
    result.events.emplace_back(utf8);
  }
  // Read only after Next has returned false, so that an element cut off by the end of the file is
  // counted too.
  result.skipped = reader.skipped();
  return result;
}

// The file bytes of `utf8` in UTF-16 of the given byte order, after its byte-order mark.
std::string Utf16File(const std::string& utf8, bool little_endian) {
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : samples::U16(utf8)) {
    // Each unit is split on its own: U+00E9 has lo E9 and hi 00, so it is stored as E9 00 in
    // little endian and 00 E9 in big endian. A surrogate pair is two units and keeps their order.
    const char lo = static_cast<char>(unit & 0xFF);
    const char hi = static_cast<char>(unit >> 8);
    // The braces make a string of these two characters; parentheses would select the constructor
    // that takes a count and a fill character.
    bytes += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return bytes;
}

}  // namespace

TEST(ReplayReader, FileFormsAndDamage) {
  const std::string a = samples::k4688, b = samples::k4663, c = samples::k4689;
  // The first half of the element, so its closing tag is missing.
  const std::string cut = c.substr(0, c.size() / 2);
  struct Case {
    const char* name;
    std::string file;
    // The texts in file order. They equal the input elements byte for byte, except where a byte is
    // not UTF-8: there E9 becomes U+FFFD followed by the two characters E9.
    std::vector<std::string> events;
    // Counts dropped elements, not odd bytes: an escaped byte or a stray last byte of a UTF-16
    // file leaves it at 0.
    uint64_t skipped;
  } cases[] = {
      {"bare sequence", a + "\r\n" + b + "\n" + c + "\n", {a, b, c}, 0},
      {"declaration and root",
       "<?xml version='1.0' encoding='UTF-8'?>\n<Events>\n" + a + b + c + "</Events>\n",
       {a, b, c},
       0},
      {"cut-off last element", a + b + cut, {a, b}, 1},
      {"cut-off element in the middle", a + cut + b, {a, b}, 1},
      // Bytes that are not UTF-8 are escaped as the live sources escape them, not skipped.
      {"not UTF-8",
       a + samples::With(b, "alice", "al\xe9ice") + c,
       {a,
        samples::With(b, "alice",
                      "al\xEF\xBF\xBD"
                      "E9ice"),
        c},
       0},
      {"not well-formed", a + samples::With(b, "</System>", "</Sys>") + c, {a, c}, 1},
      {"UTF-8 text kept",
       samples::With(b, "alice", "\xce\xa9mega"),
       {samples::With(b, "alice", "\xce\xa9mega")},
       0},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + a + c, {a, c}, 0},
      {"UTF-16 little endian",
       Utf16File("<?xml version='1.0' encoding='UTF-16'?>\r\n<Events>" + a + b + "</Events>", true),
       {a, b},
       0},
      {"UTF-16 big endian", Utf16File(a + c, false), {a, c}, 0},
      {"UTF-16 with an odd last byte", Utf16File(a + c, true) + "x", {a, c}, 0},
      // Without its byte-order mark (a tool that writes none): the NUL beside the first
      // character tells.
      {"UTF-16 little endian without a mark",
       Utf16File("<?xml version='1.0' encoding='UTF-16'?>\r\n<Events>" + a + b + "</Events>", true)
           .substr(2),
       {a, b},
       0},
      {"UTF-16 big endian without a mark", Utf16File(a + c, false).substr(2), {a, c}, 0},
      {"UTF-16 without a mark, a line end first", Utf16File("\r\n" + a, true).substr(2), {a}, 0},
      {"raw control characters in values",
       samples::With(samples::With(b, "alice", "al\x01ice\x1f"), "notes", "no\x08tes"),
       {samples::With(samples::With(b, "alice", "al\x01ice\x1f"), "notes", "no\x08tes")},
       0},
      {"raw control character in markup",
       a + samples::With(b, "<Data Name='ObjectName'>", "<Data\x01Name='ObjectName'>") + c,
       {a, c},
       1},
      {"raw control character in a reference", a + samples::With(b, "&amp;", "&\x01amp;"), {a}, 1},
      {"entity not predefined", a + samples::With(b, "&amp;", "&ent;"), {a}, 1},
      {"declared external entity",
       "<?xml version='1.0'?>\n<!DOCTYPE Event [<!ENTITY ent SYSTEM 'file:///etc/hostname'>]>\n" +
           samples::With(b, "&amp;", "&ent;") + c,
       {c},
       1},
      {"document type inside an element",
       samples::With(b, "<System>", "<!DOCTYPE x><System>"),
       {},
       1},
      {"empty file", "", {}, 0},
      {"no events", "<?xml version='1.0'?><Events></Events>", {}, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ReadResult r = ReadAll(cs.file);
    // Both checks are needed: the list shows that the neighbours of a damaged element survive, the
    // count that the damage was noticed once. For a + cut + b the list is a, b and the count is 1,
    // so the start of b must end the unfinished element.
    EXPECT_EQ(r.events, cs.events);
    EXPECT_EQ(r.skipped, cs.skipped);
  }
}

TEST(ReplayReader, ElementsAcrossReadBoundaries) {
  // More than one read's worth, so that element and start tags straddle the reads.
  std::string file;
  std::vector<std::string> expected;
  // The size is tested before an element is added, so the file ends with a whole element at or
  // just past 3 MiB.
  for (int i = 0; file.size() < (3u << 20); ++i) {
    // The number makes each element different, so a lost, repeated or swapped one shows up in the
    // comparison.
    std::string e = samples::With(samples::k4663, "918290", std::to_string(i));
    // Only every third element is followed by a line end, so both adjoining and separated elements
    // are covered.
    file += e + (i % 3 == 0 ? "\n" : "");
    expected.push_back(e);
  }
  ReadResult r = ReadAll(file);
  EXPECT_EQ(r.skipped, 0u);
  // A wrong count ends the test here, with two numbers instead of two very long lists.
  ASSERT_EQ(r.events.size(), expected.size());
  EXPECT_EQ(r.events, expected);
}

TEST(ReplayReader, Utf16AcrossReadBoundaries) {
  // Reads of 7 bytes cut units and surrogate pairs apart; elements and start tags straddle them.
  std::string events;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // The four bytes are U+1F600, which takes the surrogate pair D83D DE00 in UTF-16.
    std::string e =
        samples::With(samples::k4663, "alice", "al\xf0\x9f\x98\x80" + std::to_string(i));
    events += e + "\r\n";
    expected.push_back(e);
  }
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little endian" : "big endian");
    // Seven is odd and units start at even offsets, so the reads end alternately inside a unit
    // (offset 7) and between two units (offset 14).
    ReadResult r = ReadAll(Utf16File(events, little), 7);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_EQ(r.events, expected);
  }
}

TEST(ReplayReader, EventTimes) {
  struct Case {
    const char* time;
    // Milliseconds since 1970, or nullopt for a time that must be refused. Further digits are cut
    // off, not rounded: .0109915 s counts as 10 ms, not 11.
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
    // An empty optional equals only another empty one, so returning 0 for a malformed time would
    // fail here.
    EXPECT_EQ(ReplaySource::EventTimeMs(xml), c.ms);
  }
}
