/*
 * Checks how EventTrackerHelper turns REGEX records and a process's command line into patterns,
 * and how those patterns drop paths. A record holds an executable, option names and templates; the
 * words of a matching command line fill numbered slots, and the filled templates are appended to
 * the caller's list. That list is then compared with paths by substring. Most tests insert records
 * directly into a helper whose configuration file does not exist, while the last one has the
 * constructor read them from a real file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tracking/EventTrackerHelper.h"

namespace {

using Strings = std::vector<std::string>;

// Empty fields between commas and empty names between bars vanish, so ",,edit.exe,,o||w,,${0},"
// still gives three fields. A lone bar keeps the options field in place while naming none: in
// "a.exe,|,t" the t is a template, not an option. A value with no field left adds no record.
TEST(CmdlinePatterns, RecordsFromRegexValues) {
  struct Case {
    const char* value;
    bool appended;
    std::string executables;
    Strings options;
    Strings patterns;
  } cases[] = {
      {"edit.exe,o|w,${0}.bak,${1}", true, "edit.exe", {"o", "w"}, {"${0}.bak", "${1}"}},
      {",,edit.exe,,o||w,,${0},", true, "edit.exe", {"o", "w"}, {"${0}"}},
      {"a.exe,|,t", true, "a.exe", {}, {"t"}},
      {"a.exe", true, "a.exe", {}, {}},
      {"", false, "", {}, {}},
      {",,,", false, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EventTrackerHelper helper("/nonexistent/tracker.conf");
    helper.insertCmdlinePattern(c.value);
    // Must be an ASSERT: the checks below index element 0, which does not exist if nothing was
    // appended.
    ASSERT_EQ(helper.v_cmdline_pattern.size(), c.appended ? 1u : 0u);
    if (!c.appended) continue;
    EXPECT_EQ(helper.v_cmdline_pattern[0].executables, c.executables);
    EXPECT_EQ(helper.v_cmdline_pattern[0].options, c.options);
    EXPECT_EQ(helper.v_cmdline_pattern[0].patterns, c.patterns);
  }
}

// Slot 0 takes the free-standing argument and slot n the value of the n-th option name. With
// "o|w", "edit.exe notes.txt -o out.txt" puts notes.txt in slot 0 and out.txt in slot 1, so
// "${0}.bak" and "${1}" give notes.txt.bak and out.txt. The first value put in a slot stays. A
// template whose slot is empty fails its whole record, and the scan goes on to the next one; a
// record that succeeds ends the scan, even one without templates.
TEST(CmdlinePatterns, PatternsFromCommandLines) {
  struct Case {
    const char* name;
    Strings records;
    // Null stands for a command line built in the loop, "e " followed by the long word.
    const char* cmdline;
    Strings out;
  } cases[] = {
      {"option and free-standing argument",
       {"edit.exe,o|w,${0}.bak,${1}"},
       "edit.exe notes.txt -o out.txt",
       {"notes.txt.bak", "out.txt"}},
      {"a template left unfilled fails the record",
       {"edit.exe,o|w,${0}.bak,${1}"},
       "edit.exe notes.txt",
       {}},
      {"second option fills placeholder 2", {"e,o|w,${2}"}, "e -w x -o y", {"x"}},
      {"double dash", {"e,out,${1}"}, "e --out f", {"f"}},
      {"first value wins", {"e,o,${0}|${1}"}, "e a -o b b2 -o c", {"a|b"}},
      {"adjacent blanks make the value free-standing", {"e,o,${0}"}, "e -o  out", {"out"}},
      {"adjacent blanks: option slot stays empty", {"e,o,${1}"}, "e -o  out", {}},
      {"dash inside a word makes it an option name", {"e,filename,${1}"}, "e file-name v", {"v"}},
      {"unknown option keeps the current index", {"e,o,${1}"}, "e -o -zz v", {"v"}},
      {"value before any known option goes to slot 0", {"e,o,${0}"}, "e -zz v", {"v"}},
      {"trailing option sets no slot", {"e,w,${0}", "e,w,${1}"}, "e -w", {}},
      {"placeholder replaced at its first occurrence", {"e,|,${0}-${0}"}, "e a", {"a-${0}"}},
      {"quoted executable cut at its blank: the rest of the path is the first argument",
       {"\"C:\\Program,|,${0}"},
       "\"C:\\Program Files\\app.exe\" doc.txt",
       {"Files\\app.exe\""}},
      // The first word and the templates are taken as the program named them.
      {"a record names the program as the command line does",
       {"C:\\bin\\e.exe,|,${0}"},
       "C:\\bin\\e.exe a",
       {"a"}},
      {"a record written with doubled backslashes names it too",
       {"C:\\\\bin\\\\e.exe,|,${0}"},
       "C:\\bin\\e.exe a",
       {"a"}},
      {"a token with doubled backslashes is another word",
       {"C:\\bin\\e.exe,|,${0}"},
       "C:\\\\bin\\\\e.exe a",
       {}},
      {"Windows paths in the arguments",
       {"edit.exe,o|w,${0}.bak,${1}"},
       "edit.exe -o C:\\w\\out.txt D:\\notes.txt",
       {"D:\\notes.txt.bak", "C:\\w\\out.txt"}},
      {"a template with doubled backslashes also gives its single form",
       {"e,o,C:\\\\w\\\\${1}"},
       "e -o out.txt",
       {"C:\\\\w\\\\out.txt", "C:\\w\\out.txt"}},
      {"values from the command line are never changed",
       {"e,o,${1}\\\\${0}"},
       "e \\\\srv\\x -o \\\\srv\\d",
       {"\\\\srv\\d\\\\\\\\srv\\x", "\\\\srv\\d\\\\\\srv\\x"}},
      {"a template with doubled backslashes and no value fails the record",
       {"e,o,C:\\\\w\\\\${1}"},
       "e out.txt",
       {}},
      {"first matching record ends the scan", {"e,|,${0}.1", "e,|,${0}.2"}, "e a", {"a.1"}},
      {"a failing record lets a later one match", {"e,o,${1}", "e,|,${0}"}, "e a", {"a"}},
      {"record without templates ends the scan empty", {"e", "e,|,${0}"}, "e a", {}},
      {"options written with a dash never match", {"e,-o,${1}"}, "e -o v", {}},
      {"leading blanks before the token", {"e,|,${0}"}, "   e a", {"a"}},
      {"blanks only", {"e"}, "   ", {}},
      {"tab is an ordinary byte", {"e,|,${0}"}, "e a\tb c", {"a\tb"}},
      {"case-sensitive executable", {"E,|,${0}"}, "e a", {}},
      {"long words kept whole", {"e,|,${0}"}, nullptr, {}},
  };
  const std::string long_word(400, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new helper per case, since the first matching record ends the scan and one left from an
    // earlier case could answer instead.
    EventTrackerHelper helper("/nonexistent/tracker.conf");
    // Insertion order is part of the case: with "${0}.1" before "${0}.2", only a.1 comes out.
    for (const auto& r : c.records) helper.insertCmdlinePattern(r.c_str());
    Strings out = {"kept"};  // earlier entries of the list stay
    const std::string cmdline = c.cmdline != nullptr ? c.cmdline : "e " + long_word;
    helper.getPatternsFromCmdline(cmdline.c_str(), out);
    Strings expected = {"kept"};
    // The long word is made at run time, so its expectation is added here; that case's own output
    // list is empty.
    if (c.cmdline == nullptr) expected.push_back(long_word);
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(CmdlinePatterns, AbsentOrEmptyCommandLineLogsNothing) {
  EventTrackerHelper helper("/nonexistent/tracker.conf");
  helper.insertCmdlinePattern("e");
  Strings out;
  // Capturing starts after the constructor and the insertion, so only output from the two calls
  // below counts.
  testing::internal::CaptureStderr();
  helper.getPatternsFromCmdline(nullptr, out);
  helper.getPatternsFromCmdline("", out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(out.empty());
}

// No record is inserted, so the log shows that the command line is split even with nothing to
// match. The cut falls at the first blank whatever the quotes say: the opening quote stays with
// the executable, the closing one with the arguments.
TEST(CmdlinePatterns, QuotedPathIsCutAtItsBlank) {
  EventTrackerHelper helper("/nonexistent/tracker.conf");
  Strings out;
  testing::internal::CaptureStderr();
  helper.getPatternsFromCmdline("\"C:\\Program Files\\app.exe\" doc.txt", out);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("getPatternsFromCmdline - executable[\"C:\\Program]\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("getPatternsFromCmdline - args[Files\\app.exe\" doc.txt]\n"),
            std::string::npos);
}

// A pattern may match anywhere in the path, not only at its end: "notes.txt.bak" also drops
// notes.txt.bak.tmp. Case counts, so "OUT" drops D:\OUT but not D:\out.
TEST(CmdlinePatterns, DroppedByByteExactSubstring) {
  // Paths as the program named them, as the command line names them.
  const Strings list = {"notes.txt.bak", "OUT", "C:\\w\\out.txt"};
  struct Case {
    const char* path;
    bool dropped;
  } cases[] = {
      {"D:\\work\\notes.txt.bak", true},
      {"D:\\work\\notes.txt.bak.tmp", true},
      {"D:\\work\\NOTES.TXT.BAK", false},
      {"D:\\out", false},
      {"D:\\OUT", true},
      {"C:\\w\\out.txt", true},
      {"C:\\w\\out.txt.tmp", true},
      {"C:\\W\\out.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EventTrackerHelper::isDroppedByPattern(c.path, list), c.dropped);
    // An empty list drops nothing, not even the paths dropped above.
    EXPECT_FALSE(EventTrackerHelper::isDroppedByPattern(c.path, {}));
  }
}

}  // namespace

// The REGEX lines are read at each run with the reader of the start-up: a password, however its
// key is spelled and however long its line, never reaches the log, and a byte-order mark does not
// hide the first line.
TEST(CmdlinePatterns, RegexLinesAreReadWithoutLoggingThePassword) {
  // 1506 bytes. The case searches the log for the part from byte 1100 on, so a leaked tail of the
  // line is caught even if its beginning is absent.
  const std::string long_secret = "s3cret" + std::string(1500, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
  } cases[] = {
      {"key in another case", "Password hunter2\nREGEX edit.exe,o,${1}.bak\n", "hunter2"},
      {"long password line", "PASSWORD " + long_secret + "\nREGEX edit.exe,o,${1}.bak\n",
       long_secret.substr(1100)},
      {"byte-order mark", "\xEF\xBB\xBFREGEX edit.exe,o,${1}.bak\r\npassword pw-9\r\n", "pw-9"},
  };
  const std::string path = ::testing::TempDir() + "regex_reader_tracker.conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block closes the stream, so the text is on file before the helper opens it.
      // Binary mode keeps the byte-order mark and the CRLF ends exactly as written.
      std::ofstream out(path, std::ios::binary);
      out << c.text;
    }
    // Capturing must begin before the constructor, which is what reads the file here.
    testing::internal::CaptureStderr();
    EventTrackerHelper helper(path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(c.secret), std::string::npos) << log.substr(0, 2000);
    // Shows that the file was really read; without this, a helper that skipped it would also log
    // no password. In the byte-order mark case the REGEX line comes first, so a mark left on its
    // key would lose the record.
    ASSERT_EQ(helper.v_cmdline_pattern.size(), 1u);
    EXPECT_EQ(helper.v_cmdline_pattern[0].executables, "edit.exe");
  }
  std::remove(path.c_str());
}
