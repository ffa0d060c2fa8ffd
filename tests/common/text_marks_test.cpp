// The shared text rules of records: the reversible escape of bytes that are not UTF-8, the mark
// at the end of a cut command line, and the middle cut of a long path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/ByteEscape.h"
#include "common/JsonEscape.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";
const std::string kMark = kCutMark;

}  // namespace

TEST(ByteEscape, EscapesOnlyWhatIsNotUtf8AndComesBack) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "plain/name.txt", "plain/name.txt"},
      {"utf-8 untouched", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"latin-1 byte", "caf\xE9.txt", "caf" + kFffd + "E9.txt"},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + kFffd + "80b"},
      {"cut sequence", "a\xC3", "a" + kFffd + "C3"},
      {"overlong", "\xC0\xAF", kFffd + "C0" + kFffd + "AF"},
      {"surrogate", "\xED\xA0\x80", kFffd + "ED" + kFffd + "A0" + kFffd + "80"},
      {"the escape's own character", "a" + kFffd + "b", "a" + kFffd + kFffd + "b"},
      {"escape look-alike", "a" + kFffd + "E9", "a" + kFffd + kFffd + "E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedsByteEscape(c.in), c.in != c.out);
    const std::string escaped = EscapeBytes(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_FALSE(NeedsByteEscape(escaped) && escaped.find(kFffd) == std::string::npos);
    std::string back;
    ASSERT_TRUE(UnescapeBytes(escaped, back));
    EXPECT_EQ(back, c.in);
  }
  // The two names that U+FFFD used to merge stay apart.
  EXPECT_NE(EscapeBytes("caf\xE9"), EscapeBytes("caf\xE8"));
  EXPECT_NE(EscapeBytes("caf\xE9"), EscapeBytes("caf" + kFffd));
  std::string out;
  EXPECT_FALSE(UnescapeBytes("a" + kFffd + "zz", out));
  EXPECT_FALSE(UnescapeBytes("a" + kFffd + "E", out));
}

TEST(ByteEscape, CutKeepsEscapesWhole) {
  const std::string escaped = EscapeBytes("ab\xFF\xFE");  // ab + two escapes of 5 bytes
  for (size_t limit = 0; limit <= escaped.size(); ++limit) {
    std::string s = escaped;
    EXPECT_EQ(CutEscapedBytes(s, limit), limit < escaped.size());
    EXPECT_LE(s.size(), limit);
    std::string back;
    EXPECT_TRUE(UnescapeBytes(s, back)) << limit;
  }
  std::string doubled = "a" + kFffd + kFffd;
  EXPECT_TRUE(CutEscapedBytes(doubled, 6));
  EXPECT_EQ(doubled, "a");
}

TEST(CutMarks, CommandLineEndsWithTheMark) {
  std::string fits(100, 'x');
  EXPECT_FALSE(MarkTextCut(fits, 100, false));
  EXPECT_EQ(fits, std::string(100, 'x'));
  std::string longer(101, 'x');
  EXPECT_TRUE(MarkTextCut(longer, 100, false));
  EXPECT_EQ(longer, std::string(100 - kCutMarkSize, 'x') + kMark);
  // Cut already by the source: the mark goes on even when the text is short.
  std::string short_cut = "gcc -c a";
  EXPECT_TRUE(MarkTextCut(short_cut, 100, true));
  EXPECT_EQ(short_cut, "gcc -c a" + kMark);
  // Never inside a character.
  std::string euros;
  for (int i = 0; i < 40; ++i) euros += "\xE2\x82\xAC";
  EXPECT_TRUE(MarkTextCut(euros, 20, false));
  EXPECT_EQ(euros, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" + kMark);
}

TEST(CutMarks, LongPathKeepsItsStartAndItsFileName) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "/level" + std::to_string(i);
  const std::string name = "/deep file.txt";
  struct Case {
    const char* name;
    std::string path;
    size_t limit;
  } cases[] = {
      {"slashes", deep + name, 1023},
      {"escaped backslashes",
       "C:" + JsonEscape(std::string(600, 'a') + "\\" + std::string(600, 'b') + "\\x.c"), 1023},
      {"escapes near the cut",
       JsonEscape(std::string(700, '"') + "\n" + std::string(700, '"') + "/n.txt"), 100},
      {"name longer than the field", "/d/" + std::string(300, 'n'), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.path;
    ASSERT_TRUE(CutEscapedPathInMiddle(s, c.limit));
    EXPECT_LE(s.size(), c.limit);
    EXPECT_GE(s.size(), c.limit - 6);  // the field is used, up to an escape's length
    const size_t mark = s.find(kMark);
    ASSERT_NE(mark, std::string::npos);
    const std::string head = s.substr(0, mark), tail = s.substr(mark + kCutMarkSize);
    EXPECT_EQ(c.path.compare(0, head.size(), head), 0);
    EXPECT_EQ(c.path.compare(c.path.size() - tail.size(), tail.size(), tail), 0);
    // Whole escapes on both sides: what is left is still the inside of a JSON string.
    EXPECT_FALSE(nlohmann::json::parse("\"" + s + "\"", nullptr, false).is_discarded()) << s;
  }
  std::string s = deep + name;
  CutEscapedPathInMiddle(s, 1023);
  EXPECT_EQ(s.compare(0, 7, "/level0"), 0);
  EXPECT_EQ(s.compare(s.size() - name.size(), name.size(), name), 0);
  std::string fits = "/a/b.txt";
  EXPECT_FALSE(CutEscapedPathInMiddle(fits, 1023));
  EXPECT_EQ(fits, "/a/b.txt");
}
