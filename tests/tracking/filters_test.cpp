/*
 * Pins down how EventTrackerHelper turns text into filters and applies them: bar-separated
 * patterns for processes and for files, a comma-separated no-trace list, and the REGEX lines of a
 * configuration file. The constructor takes the file path and, optionally, the no-trace list, and
 * does its reading and logging there and then, so a test that checks the log starts capturing
 * stderr before it builds the helper. Pattern lists are added afterwards with
 * setupRegExWithPattern and consulted by matchRegExPattern; the first argument of both picks the
 * list, true for processes and false for files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempFile.h"
#include "tracking/EventTrackerHelper.h"

namespace {

// Cannot be opened, so a helper built on it starts with no REGEX records, and a test sees only the
// filters it sets itself.
const char* kNoFile = "/nonexistent/tracker.conf";

TEST(PatternLists, MatchingTable) {
  // One matching alternative is enough: "pad|word" passes winword.exe through "word" alone. A
  // suffix is compared at the very end of the subject, not at its first occurrence, which is why
  // "exe$" passes a.exe.exe, and a pattern longer than the subject simply fails.
  struct Case {
    const char* patterns;
    const char* subject;
    bool passes;
  } cases[] = {
      {"^note", "Notepad.exe", true},
      {"^note", "wordpad.exe", false},
      {"^note", "a notepad.exe", false},
      {"exe$", "notepad.exe", true},
      {"exe$", "a.exe.exe", true},
      {"exe$", "exe.dat", false},
      {"^notepad.exe$", "NOTEPAD.EXE", true},
      {"^notepad.exe$", "notepad.exe2", false},
      {"pad|word", "notepad.exe", true},
      {"pad|word", "winword.exe", true},
      {"pad|word", "calc.exe", false},
      {"^", "anything", true},
      {"^", "", true},
      {"^$", "", true},
      {"^$", "x", false},
      {"$", "", true},
      {"$", "x", false},
      {"longer-than-subject", "short", false},
      {"x", "", false},
      {"a.c", "abc", false},  // no byte is special
      {"a*", "a*b", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},  // only A-Z fold
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9", true},
      {"", "anything", true},  // an empty string gives an empty list, which passes all
      {"|", "anything", true},
      {"^a|b$", "xb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patterns) + " ~ " + c.subject);
    // A new helper for each case, since setupRegExWithPattern adds to a list instead of replacing
    // it; a shared one would let earlier patterns pass later subjects.
    EventTrackerHelper helper(kNoFile);
    helper.setupRegExWithPattern(true, c.patterns);
    EXPECT_EQ(helper.matchRegExPattern(true, c.subject), c.passes);
    // The other list is untouched and passes everything.
    EXPECT_TRUE(helper.matchRegExPattern(false, "zzz"));
  }
}

TEST(PatternLists, PiecesAndTypes) {
  EventTrackerHelper helper(kNoFile);
  // Empty pieces between bars are dropped, so "a||b" gives two patterns. An anchor counts only at
  // the ends of a piece and is stripped there: "^e$" becomes an exact "e", a lone "^" a prefix of
  // no text, while "mid^dle$x" keeps both characters as plain text.
  helper.setupRegExWithPattern(false, "a||b|^p|s$|^e$|^|$|^$|mid^dle$x");
  // Adds nothing and leaves the earlier patterns in place.
  helper.setupRegExWithPattern(false, "|");
  helper.setupRegExWithPattern(false, std::string(300, 'k').c_str());  // kept whole
  struct Expected {
    int32_t type;
    std::string pattern;
  } expected[] = {{REGEX_CONTAINS, "a"},
                  {REGEX_CONTAINS, "b"},
                  {REGEX_PREFIX, "p"},
                  {REGEX_SUFFIX, "s"},
                  {REGEX_EXACT, "e"},
                  {REGEX_PREFIX, ""},
                  {REGEX_SUFFIX, ""},
                  {REGEX_EXACT, ""},
                  {REGEX_CONTAINS, "mid^dle$x"},
                  {REGEX_CONTAINS, std::string(300, 'k')}};
  // Must stop the test on a mismatch, because the loop below indexes the list by the expected
  // size.
  ASSERT_EQ(helper.file_regex_patterns.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(helper.file_regex_patterns[i].type, expected[i].type);
    EXPECT_EQ(helper.file_regex_patterns[i].pattern, expected[i].pattern);
  }
  EXPECT_TRUE(helper.process_regex_patterns.empty());
  EXPECT_TRUE(helper.matchRegExPattern(false, ("x" + std::string(300, 'K')).c_str()));
}

// Path patterns meet the path as the program named it: a backslash matches a backslash, and a
// pattern written with doubled backslashes (as patterns once had to be) still matches.
TEST(PatternLists, BackslashesInPathPatterns) {
  // These are C++ literals, so each backslash is typed twice: "C:\\\\src" is a pattern holding two
  // backslashes, and it has to match a path holding one. The share cases show why halving every
  // pair up front would not do: there the path itself begins with two.
  struct Case {
    const char* patterns;
    const char* path;
    bool passes;
  } cases[] = {
      {"C:\\src", "C:\\src\\main.c", true},
      {"C:\\\\src", "C:\\src\\main.c", true},
      {"C:\\src", "C:\\Users\\alice\\src.txt", false},
      {"C:\\src", "C:/src/main.c", false},  // a slash is not a backslash
      {"^C:\\src\\", "C:\\src\\main.c", true},
      {"^c:\\SRC\\", "C:\\src\\main.c", true},
      {"^C:\\\\src\\\\", "C:\\src\\main.c", true},
      {"^C:\\src\\", "D:\\C:\\src\\main.c", false},
      {"\\main.c$", "C:\\src\\main.c", true},
      {"\\\\main.c$", "C:\\src\\main.c", true},
      {"\\main.c$", "C:\\src\\main.cpp", false},
      {"^C:\\src\\main.c$", "C:\\src\\main.c", true},
      {"^C:\\\\src\\\\main.c$", "C:\\src\\main.c", true},
      {"^C:\\\\src\\\\main.c$", "C:\\src\\main.c.bak", false},
      // A share is named with two backslashes: as written, and written the old way.
      {"^\\\\server\\share\\", "\\\\server\\share\\f.txt", true},
      {"^\\\\\\\\server\\\\share\\\\", "\\\\server\\share\\f.txt", true},
      {"a\\\\\\b", "a\\\\b", true},  // "\\\" read as "\\"
      {"D:\\x|C:\\src", "C:\\src\\main.c", true},
      {"^/home/alice/", "/home/alice/notes.txt", true},
      {"\"", "/tmp/a\"b", true},  // a quote is matched as named, not escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patterns) + " ~ " + c.path);
    EventTrackerHelper helper(kNoFile);
    helper.setupRegExWithPattern(false, c.patterns);
    EXPECT_EQ(helper.matchRegExPattern(false, c.path), c.passes);
  }
}

TEST(NoTraceList, NamesAreExactWithBlanksKeptAndListReusedPerRun) {
  // Splitting at commas gives empty, "a.exe", " b.exe", empty, "a.exe", empty; the empties are
  // dropped and the repeat collapses, which leaves two names.
  const std::string notrace = ",a.exe, b.exe,,a.exe,";
  for (int run = 0; run < 2; ++run) {  // a second run reads the same list
    SCOPED_TRACE(run);
    EventTrackerHelper helper(kNoFile, notrace);
    EXPECT_EQ(helper.notrace_names.size(), 2u);
    EXPECT_TRUE(helper.IsNoTraceProcess("a.exe"));
    EXPECT_TRUE(helper.IsNoTraceProcess(" b.exe"));
    EXPECT_FALSE(helper.IsNoTraceProcess("b.exe"));
    EXPECT_FALSE(helper.IsNoTraceProcess("A.EXE"));
  }
  // Parsing must not write into the caller's string, or the second run would find a damaged list.
  EXPECT_EQ(notrace, ",a.exe, b.exe,,a.exe,");
  for (const char* empty : {"", ",,"}) {
    SCOPED_TRACE(empty);
    testing::internal::CaptureStderr();
    EventTrackerHelper helper(kNoFile, empty);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(helper.notrace_names.empty());
    EXPECT_FALSE(helper.IsNoTraceProcess(""));
    // The notice is required only for the empty string; for bare commas just the resulting empty
    // set is checked.
    if (*empty == '\0') {
      EXPECT_NE(log.find("SetNoTraceProcessName() - NOTHING TO NOTRACE"), std::string::npos);
    }
  }
}

TEST(RegexLines, ReaderTakesRegexValuesAndNeverLogsThePassword) {
  // Besides the valid records this holds lines that must yield none: a comment, a REGEX without a
  // value, a lower-case key and a stray "R". The last line has no newline and must still be read.
  TempFile file("filters_test_tracker.conf",
                "# REGEX commented,out\n"
                "SERVERURI http://127.0.0.1:8080\n"
                "PASSWORD s3cr3t-Pa55\n"
                "USERNAME\n"
                "REGEX edit.exe,o|w,${0}.bak\n"
                "\tREGEX  lead.exe,|,x\r\n"
                "REGEX\n"
                "regex lower.exe\n"
                "R\n"
                "REGEX " +
                    std::string(1100, 'y') +
                    "\n"
                    "REGEX last.exe");
  testing::internal::CaptureStderr();
  EventTrackerHelper helper(file.path());
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  // The newline right after the bracket matters: other keys are logged with a value[] part, this
  // one without.
  EXPECT_NE(log.find("setupRegExFromFile() - key[PASSWORD]\n"), std::string::npos);
  EXPECT_NE(log.find("setupRegExFromFile() - key[USERNAME] value[]\n"), std::string::npos);

  // The over-long line reads as two: 1017 'y' after "REGEX ", then the 83 left as a key alone.
  std::vector<std::string> executables;
  for (const auto& record : helper.v_cmdline_pattern) executables.push_back(record.executables);
  // One blank ends the key and any further one belongs to the value, hence " lead.exe"; the tab
  // before the key is skipped. The long line is cut after 6 + 1017 = 1023 characters.
  EXPECT_EQ(executables, (std::vector<std::string>{"edit.exe", " lead.exe", std::string(1017, 'y'),
                                                   "last.exe"}));
  ASSERT_GE(helper.v_cmdline_pattern.size(), 2u);
  // The value splits at commas into executable, options and pattern, and the options split again
  // at bars, so "o|w" gives two.
  EXPECT_EQ(helper.v_cmdline_pattern[0].options, (std::vector<std::string>{"o", "w"}));
  EXPECT_EQ(helper.v_cmdline_pattern[0].patterns, (std::vector<std::string>{"${0}.bak"}));
  EXPECT_TRUE(helper.v_cmdline_pattern[1].options.empty());  // "|" alone: no options
  // The carriage return of this line's ending is not part of the pattern.
  EXPECT_EQ(helper.v_cmdline_pattern[1].patterns, (std::vector<std::string>{"x"}));
  EXPECT_NE(log.find("printCmdlinePattern() - size[4]"), std::string::npos);
}

TEST(RegexLines, MissingFileGivesNoRecordsAndOneErrorLine) {
  testing::internal::CaptureStderr();
  EventTrackerHelper helper(kNoFile);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(helper.v_cmdline_pattern.empty());
  // A missing file is reported but not fatal: construction completes, and the summary below is
  // still printed with a size of zero.
  EXPECT_NE(log.find("[TRACKER] [ERROR] EventTrackerHelper::setupRegExFromFile() - file open "
                     "failed [/nonexistent/tracker.conf]"),
            std::string::npos);
  EXPECT_NE(log.find("printCmdlinePattern() - size[0]"), std::string::npos);
}

}  // namespace
