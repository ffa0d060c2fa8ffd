/*
 * Checks the way from the bytes of tracker.conf to settings in force, and how a bad file is
 * reported. The file tests write it into a fresh working directory, let ReadConfiguration parse it
 * into a ConfigResult of optional values, and compare status, values, message and the captured
 * log. ApplyConfiguration then puts the values that are set into the process-wide session state,
 * log level and stop budget; as these outlive a test, the fixture resets them before and after.
 * ImportConfiguration ends the process on failure, so its failing calls run in death-test
 * children. The capability test is left out on Windows.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/DebugLog.h"
#include "common/LogWriter.h"
#include "config/Configuration.h"
#include "platform/Platform.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A fresh temporary folder as the working directory, and clean stored values, for each test.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // Taken before the change of folder, as TearDown needs it to get back. From here on the bare
    // name tracker.conf means the file in this test's own folder.
    old_cwd_ = fs::current_path();
    dir_ = MakeTempDir("qm-config");
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    Reset();
  }
  void TearDown() override {
    // Leave the folder before deleting it: a process whose working directory is gone cannot ask
    // for its path, so the next SetUp would fail at current_path().
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    Reset();
  }
  // Puts back the process-wide values that ApplyConfiguration can change. The session's mutex is
  // held to the end of the function, so a caller must not hold it already. Static and free of file
  // access, so that table tests can also call it between two cases.
  static void Reset() {
    SessionState& s = GetSessionState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.server_uri.clear();
    s.username.clear();
    s.password.clear();
    SetLogLevel(kDefaultLogLevel);
    GetStopBudget().set_budget(StopBudget::kDefaultBudget);
  }
  static void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps line feeds and CR LF pairs exactly as the case spells them, on Windows
    // too. Opening truncates, so each case replaces the file of the one before, and the temporary
    // stream closes at the end of the statement, before the reader opens the file.
    std::ofstream(name, std::ios::binary) << text;
  }
  // What the file set; absent: the file did not set it.
  struct Stored {
    // The order counts: the cases fill these by position, as address, user name, password,
    // notrace. In a case, {} means that the key was not set, while an empty text means that it was
    // set to nothing; the comparisons keep the two apart.
    std::optional<std::string> server_uri, username, password, notrace;
  };
  static Stored Read(const ConfigResult& r) {
    return {r.config.server_uri, r.config.username, r.config.password, r.config.notrace};
  }
  // SessionState's texts as the start-up leaves them.
  static std::string SessionUsername() {
    SessionState& s = GetSessionState();
    // The returned text is a copy made while the lock is still held. The mutex is not recursive,
    // so a test must let go of its own lock before it calls this.
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.username;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

#ifndef _WIN32
// Clears or restores one effective capability of the calling thread (the tracker checks its own).
bool SetEffective(int cap, bool on) {
  // Process id 0 means the calling thread. Version 3 of the interface spreads the capabilities
  // over an array of 32-bit words, so data needs _LINUX_CAPABILITY_U32S_3 entries.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Reading first lets capset write the permitted and inheritable sets back unchanged. The bit
  // that stays in the permitted set is what allows the capability to be raised again later.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if (on) {
    // The index picks the 32-bit word and the mask the bit in it: CAP_SYS_ADMIN is 21, so word 0,
    // bit 21.
    data[CAP_TO_INDEX(cap)].effective |= CAP_TO_MASK(cap);
  } else {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}
#endif

}  // namespace

// One case for each rule of a line. The key ends at the first blank or tab and exactly that one
// separator is dropped: of the two blanks after USERNAME in the second case, one separates and the
// other stays in the value. Keys match by exact case, and a later line for the same key replaces
// the earlier one, even with an empty value.
TEST_F(ConfigTest, LineRules) {
  struct Case {
    const char* name;
    std::string file;
    Stored want;
  } cases[] = {
      {"four keys",
       "SERVERURI http://h:1\nUSERNAME bob\nPASSWORD pw\nNOTRACE a.exe,b.exe\n",
       {"http://h:1", "bob", "pw", "a.exe,b.exe"}},
      {"leading blank of value kept, trailing blank too",
       "USERNAME  alice \n",
       {{}, " alice ", {}, std::nullopt}},
      {"tab separator, leading blanks before key", " \tUSERNAME\tx\ty\n", {{}, "x\ty", {}, {}}},
      {"lower-case key ignored", "username alice\n", {{}, {}, {}, {}}},
      {"key alone gives empty value", "USERNAME bob\nUSERNAME\n", {{}, "", {}, {}}},
      {"key and separator only", "NOTRACE \n", {{}, {}, {}, ""}},
      {"second SERVERURI wins",
       "SERVERURI http://a\nSERVERURI http://b\n",
       {"http://b", {}, {}, {}}},
      {"comment and blank-then-# line", "#USERNAME x\n #USERNAME y\n\n   \n", {{}, {}, {}, {}}},
      {"other keys ignored", "REGEX a|b\nSERVER x\n", {{}, {}, {}, {}}},
      {"CR LF line ends", "USERNAME bob\r\nPASSWORD p\r\n", {{}, "bob", "p", {}}},
      {"lone CR kept", "USERNAME b\rob\n", {{}, "b\rob", {}, {}}},
      {"no line feed at the end", "SERVERURI http://z", {"http://z", {}, {}, {}}},
      {"each line its own value", "USERNAME abc\nPASSWORD\n", {{}, "abc", "", {}}},
      {"trailing slash dropped", "SERVERURI http://h:8080/\n", {"http://h:8080", {}, {}, {}}},
      {"trailing slashes after a path dropped",
       "SERVERURI http://h/base//\n",
       {"http://h/base", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Write("tracker.conf", c.file);
    // The second argument asks for the administrator check, which answers kNotAdministrator when
    // it fails. With false these tests do not depend on the rights of the user who runs them.
    ConfigResult r = ReadConfiguration("tracker.conf", false);
    ASSERT_EQ(r.status, ConfigStatus::kOk);
    Stored got = Read(r);
    EXPECT_EQ(got.server_uri, c.want.server_uri);
    EXPECT_EQ(got.username, c.want.username);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.notrace, c.want.notrace);
  }
}

TEST_F(ConfigTest, TrailingSlashOfTheServerAddressIsDroppedWithALogLine) {
  // Paths are appended to the address: "http://h:8080/" would post to "//tracker/...", a 404.
  Write("tracker.conf", "SERVERURI http://h:8080/\n");
  testing::internal::CaptureStderr();
  ConfigResult r = ReadConfiguration("tracker.conf", false);
  // The capture ends before the first assertion. A failing ASSERT leaves the test at once, and a
  // capture still open then would make the next CaptureStderr abort the whole program.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, ConfigStatus::kOk);
  EXPECT_EQ(r.config.server_uri, "http://h:8080");
  EXPECT_NE(log.find("SERVERURI[http://h:8080/] trailing slash dropped: [http://h:8080]"),
            std::string::npos)
      << log;
}

TEST_F(ConfigTest, ReadingStoresNothingAndApplyingLeavesWhatTheFileDoesNotSet) {
  {
    SessionState& s = GetSessionState();
    // The inner scope frees the mutex before SessionUsername locks it again below; held on, it
    // would block the test for good.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.server_uri = "http://kept";
    s.username = "kept";
    s.password = "kept-pw";
  }
  // SERVERURI is missing and PASSWORD stands alone, so after applying, the address must still be
  // the old one while the password becomes empty.
  Write("tracker.conf", "USERNAME bob\nPASSWORD\nLOGLEVEL 1\nSTOPBUDGET 5\n");
  const ConfigResult r = ReadConfiguration("tracker.conf", false);
  ASSERT_EQ(r.status, ConfigStatus::kOk);
  // The file has been parsed by now, yet the session, the log level and the stop budget still hold
  // their old values: a file that is refused can therefore leave no half-applied settings behind.
  EXPECT_EQ(SessionUsername(), "kept");
  EXPECT_EQ(GetLogLevel(), kDefaultLogLevel);
  EXPECT_EQ(GetStopBudget().budget(), StopBudget::kDefaultBudget);

  // nullopt says that the command line gave no log level, so the file's LOGLEVEL 1 takes effect.
  ApplyConfiguration(r.config, std::nullopt);
  {
    SessionState& s = GetSessionState();
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.server_uri, "http://kept");
    EXPECT_EQ(s.username, "bob");
    EXPECT_EQ(s.password, "");  // set, to the empty text
  }
  EXPECT_EQ(GetLogLevel(), 1);
  EXPECT_EQ(GetStopBudget().budget(), std::chrono::seconds(5));

  // An empty file changes nothing.
  Write("tracker.conf", "");
  const ConfigResult empty = ReadConfiguration("tracker.conf", false);
  ASSERT_EQ(empty.status, ConfigStatus::kOk);
  EXPECT_FALSE(empty.config.notrace.has_value());
  // Every field is absent now, so the values of the first apply stay: bob, level 1, 5 seconds.
  // Going back to the defaults here would be an error.
  ApplyConfiguration(empty.config, std::nullopt);
  EXPECT_EQ(SessionUsername(), "bob");
  EXPECT_EQ(GetLogLevel(), 1);
  EXPECT_EQ(GetStopBudget().budget(), std::chrono::seconds(5));
}

TEST_F(ConfigTest, StopBudgetTakesWholeSecondsAndKeepsTheLastGoodValue) {
  struct Case {
    const char* name;
    const char* lines;
    // Held in milliseconds although the key takes whole seconds: seconds(7) converts without loss
    // to 7000 ms, so the comparison is exact.
    std::optional<std::chrono::milliseconds> want;
    const char* log;
  } cases[] = {
      {"seconds", "STOPBUDGET 7\n", std::chrono::seconds(7), ""},
      {"not a number", "STOPBUDGET soon\n", std::nullopt,
       "[TRACKER] [ERROR] ImportConfiguration() - STOPBUDGET takes whole seconds (0 to 86400); "
       "kept[20] value[soon]\n"},
      {"a bad line after a good one keeps the good one", "STOPBUDGET 3\nSTOPBUDGET -1\n",
       std::chrono::seconds(3), "kept[3] value[-1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("tracker.conf", c.lines);
    testing::internal::CaptureStderr();
    const ConfigResult r = ReadConfiguration("tracker.conf", false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, ConfigStatus::kOk);
    EXPECT_EQ(r.config.stop_budget, c.want);
    // Asks only that the text occurs somewhere, since reading logs other lines too. A case whose
    // log text is empty demands nothing, as an empty text is found at position 0.
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// The cases sit on both edges of the range: 1024 is taken, 1023 and 4194305 are refused. 1e6 is
// not read as one million, nor as the 1 it begins with; the line is left out and the 70000 before
// it stands.
TEST_F(ConfigTest, MaxProcessesTakesAWholeNumberInRangeAndKeepsTheLastGoodValue) {
  struct Case {
    const char* name;
    const char* lines;
    std::optional<uint32_t> want;
    const char* log;
  } cases[] = {
      {"a number", "MAXPROCESSES 500000\n", 500000u, ""},
      {"the smallest", "MAXPROCESSES 1024\n", 1024u, ""},
      {"too small", "MAXPROCESSES 1023\n", std::nullopt,
       "[TRACKER] [ERROR] ImportConfiguration() - MAXPROCESSES[1023] is not a whole number from "
       "1024 to 4194304; left out\n"},
      {"too large", "MAXPROCESSES 4194305\n", std::nullopt, "MAXPROCESSES[4194305]"},
      {"not a number", "MAXPROCESSES many\n", std::nullopt, "MAXPROCESSES[many]"},
      {"a bad line after a good one keeps the good one", "MAXPROCESSES 70000\nMAXPROCESSES 1e6\n",
       70000u, "MAXPROCESSES[1e6]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("tracker.conf", c.lines);
    testing::internal::CaptureStderr();
    const ConfigResult r = ReadConfiguration("tracker.conf", false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, ConfigStatus::kOk);
    EXPECT_EQ(r.config.max_processes, c.want);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// SOURCE is stricter than the number keys: a bad value is not skipped in favour of the last good
// one but fails the whole reading. So fanotify followed by kprobe gives kBadValue and no source at
// all, while fanotify followed by ebpf gives ebpf.
TEST_F(ConfigTest, SourceNamesTheLiveSourceAndAnythingElseFailsTheStartUp) {
  struct Case {
    const char* name;
    std::string lines;
    ConfigStatus status;
    std::optional<LiveSourceKind> source;
  } cases[] = {
      {"absent", "USERNAME bob\n", ConfigStatus::kOk, std::nullopt},
      {"ebpf", "SOURCE ebpf\n", ConfigStatus::kOk, LiveSourceKind::kEbpf},
      {"fanotify", "SOURCE fanotify\n", ConfigStatus::kOk, LiveSourceKind::kFanotify},
      {"the last line counts", "SOURCE fanotify\nSOURCE ebpf\n", ConfigStatus::kOk,
       LiveSourceKind::kEbpf},
      {"CR LF", "SOURCE fanotify\r\n", ConfigStatus::kOk, LiveSourceKind::kFanotify},
      {"case counts", "SOURCE eBPF\n", ConfigStatus::kBadValue, std::nullopt},
      {"another tracer", "SOURCE audit\n", ConfigStatus::kBadValue, std::nullopt},
      {"a trailing blank is part of the value", "SOURCE ebpf \n", ConfigStatus::kBadValue,
       std::nullopt},
      {"empty", "SOURCE\n", ConfigStatus::kBadValue, std::nullopt},
      {"bad after good", "SOURCE fanotify\nSOURCE kprobe\n", ConfigStatus::kBadValue, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid address comes first, so that a failing case can show that even values read before
    // the bad line are not handed on.
    Write("tracker.conf", "SERVERURI http://s\n" + c.lines);
    testing::internal::CaptureStderr();
    const ConfigResult r = ReadConfiguration("tracker.conf", false);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.config.source, c.source);
    if (c.status == ConfigStatus::kOk) {
      EXPECT_EQ(r.message, "");
      EXPECT_EQ(r.config.server_uri, "http://s");
      continue;
    }
    // The message names the file, the key, the value and the two values it takes; nothing of
    // the file is handed on.
    EXPECT_EQ(r.message.rfind("Invalid setting in tracker.conf [" + fs::current_path().string() +
                                  "/tracker.conf]: SOURCE takes ebpf or fanotify, not '",
                              0),
              0u)
        << r.message;
    EXPECT_FALSE(r.config.server_uri.has_value());
    EXPECT_NE(log.find("[TRACKER] [ERROR] ImportConfiguration() - SOURCE["), std::string::npos)
        << log;
  }
}

// The command line wins over the file, and the file over the default. The choice counts as
// explicit even when it names the default: a configured ebpf gives the same kind as no setting,
// but explicit_choice is true. It needs no file or session, hence no fixture.
TEST(LiveSourceChoice, TheCommandLineStandsOverTheConfigurationAndEbpfIsTheDefault) {
  const std::optional<LiveSourceKind> none;
  const LiveSourceKind ebpf = LiveSourceKind::kEbpf;
  const LiveSourceKind fanotify = LiveSourceKind::kFanotify;
  struct Case {
    std::optional<LiveSourceKind> command_line, configured;
    LiveSourceKind kind;
    bool named;  // named by the user, not the default (which may fall back)
  } cases[] = {
      {none, none, ebpf, false},        {none, fanotify, fanotify, true},
      {none, ebpf, ebpf, true},         {ebpf, fanotify, ebpf, true},
      {fanotify, ebpf, fanotify, true}, {fanotify, none, fanotify, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "command line " << (c.command_line ? static_cast<int>(*c.command_line) : -1)
                 << ", configured " << (c.configured ? static_cast<int>(*c.configured) : -1));
    const LiveSourceRequest got = WantedLiveSource(c.command_line, c.configured);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.explicit_choice, c.named);
  }
}

TEST_F(ConfigTest, LongLinesAreReadInPiecesOf1023) {
  // 9 + 1014 = 1023 characters fill the first piece; the rest is a line of its own whose first
  // word is no key. A second line shows that reading goes on normally after it.
  std::string head(1014, 'a');
  // PASSWORD stands inside this piece but not at its start. A reader that looked for keys anywhere
  // in a piece would set the password to x.
  std::string tail = "#tail PASSWORD x";
  // NOTRACE and its blank are 8 characters, so 8 + 1015 = 1023 fills a piece exactly, with only
  // the line feed left over.
  Write("tracker.conf", "USERNAME " + head + tail + "\nSERVERURI http://s\n" + "NOTRACE " +
                            std::string(1015, 'n') + "\n");
  const ConfigResult r = ReadConfiguration("tracker.conf", false);
  ASSERT_EQ(r.status, ConfigStatus::kOk);
  Stored got = Read(r);
  EXPECT_EQ(got.username, head);
  EXPECT_EQ(got.password, std::nullopt);  // "#tail..." starts its own piece: a comment
  EXPECT_EQ(got.server_uri, "http://s");
  // Exactly 1023 characters before the line feed: the feed alone is the next, empty piece.
  EXPECT_EQ(got.notrace, std::string(1015, 'n'));
}

TEST_F(ConfigTest, LogLinesNeverShowThePassword) {
  Write("tracker.conf", "USERNAME bob\n  PASSWORD s3cr3t-value\nPASSWORD\tother-secret\n");
  testing::internal::CaptureStderr();
  const ConfigResult r = ReadConfiguration("tracker.conf", false);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, ConfigStatus::kOk);
  EXPECT_EQ(r.config.password, "other-secret");
  // Looks for a part of the value, so that a value shown cut short is caught as well.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("other-secret"), std::string::npos) << log;
  EXPECT_NE(log.find("[TRACKER] ImportConfiguration() - filepath[tracker.conf] len[12] "
                     "buffer[USERNAME bob]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[TRACKER] ImportConfiguration() - key[USERNAME] value[bob]\n"),
            std::string::npos);
  // The length still counts the whole line, while the buffer shows the key alone: 2 leading
  // blanks, 8 for the key, 1 separator and 12 for the value make 23.
  EXPECT_NE(log.find("len[23] buffer[PASSWORD]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[TRACKER] ImportConfiguration() - key[PASSWORD]\n"), std::string::npos);
}

// A password line is read whole, however long, and kept out of the log in any spelling of the key,
// even in spellings that set nothing: password and Password are masked but ignored, so the value
// of the first line stays.
TEST_F(ConfigTest, PasswordLinesOfAnyLengthAndCaseStayOutOfTheLog) {
  // The value runs past the 1023-character pieces; the text at the cut would read as a key.
  const std::string long_secret =
      std::string(1014, 's') + " SERVERURI http://evil " + std::string(2000, 't') + "-end";
  // With its key this line is 1509 characters long. Cut at 1023, its rest would be a piece without
  // a key in front, and logging that piece would show part of the value.
  const std::string lower_secret = std::string(1500, 'l') + "\nUSERNAME late";
  Write("tracker.conf", "PASSWORD " + long_secret + "\npassword " + lower_secret +
                            "\n  Password\tmixed-secret\nSERVERURI http://s\n");
  testing::internal::CaptureStderr();
  const ConfigResult r = ReadConfiguration("tracker.conf", false);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, ConfigStatus::kOk);
  Stored got = Read(r);
  EXPECT_EQ(got.password, long_secret);
  EXPECT_EQ(got.server_uri, "http://s");
  EXPECT_EQ(got.username, "late");  // the line after a long password line is a line of its own
  // Each text samples another stretch: the start of the long value, its far end, the words right
  // behind the 1023 mark, and the two lines whose keys are not in upper case.
  for (const char* secret : {"sss", "ttt", "-end", "evil", "lll", "mixed-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  // The length is that of the full line, not of a piece: 8 for the key, 1 separator and 3041 for
  // the value give len[3050].
  EXPECT_NE(log.find("len[" + std::to_string(9 + long_secret.size()) + "] buffer[PASSWORD]\n"),
            std::string::npos)
      << log;
  // The log repeats the key as the file spells it, not in upper case.
  EXPECT_NE(log.find("buffer[password]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("key[Password]\n"), std::string::npos) << log;
}

TEST_F(ConfigTest, ByteOrderMarkAtTheStartIsSkipped) {
  // Left in place, the mark would become part of the first word, which would then match no key,
  // and the address would be lost without an error.
  Write("tracker.conf", "\xEF\xBB\xBFSERVERURI http://s\r\nUSERNAME \xEF\xBB\xBF\n");
  const ConfigResult r = ReadConfiguration("tracker.conf", false);
  ASSERT_EQ(r.status, ConfigStatus::kOk);
  Stored got = Read(r);
  EXPECT_EQ(got.server_uri, "http://s");
  EXPECT_EQ(got.username, "\xEF\xBB\xBF");  // elsewhere it is text like any other
}

namespace {

// The bytes of `text` in UTF-16 of the given byte order, with its byte-order mark when `mark`.
std::string Utf16(const std::u16string& text, bool little, bool mark) {
  std::string bytes;
  // The mark goes through the same split as the text, so it comes out as FF FE in little-endian
  // and as FE FF in big-endian order.
  for (char16_t unit : (mark ? u"\uFEFF" : u"") + text) {
    const char lo = static_cast<char>(unit & 0xFF);
    const char hi = static_cast<char>(unit >> 8);
    // The braces build a text of exactly these two bytes, a zero byte included; parentheses would
    // mean a count and a fill character. U+00E9 becomes E9 00 or 00 E9.
    bytes += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return bytes;
}

}  // namespace

TEST_F(ConfigTest, WindowsUnicodeIsReadAsUtf8IsAndAnythingButTextIsRefused) {
  using namespace std::string_literals;
  // Notepad's "Unicode" and PowerShell 5's redirection: UTF-16 with its mark, CR LF line ends.
  const std::u16string conf =
      u"SERVERURI http://s\r\nNOTRACE a.exe,b.exe\r\nUSERNAME Jos\u00e9\U0001F600\r\nPASSWORD "
      u"p\u00e4ss\r\n";
  struct Case {
    const char* name;
    std::string file;
    std::string why;  // empty: read as the UTF-8 file would be
  } cases[] = {
      {"UTF-16LE with its mark", Utf16(conf, true, true), ""},
      {"UTF-16BE with its mark", Utf16(conf, false, true), ""},
      {"UTF-16LE without a mark", Utf16(conf, true, false),
       "line 1 holds a NUL character, which no text file holds (UTF-16 is read only with its "
       "byte-order mark)"},
      {"UTF-16BE without a mark", Utf16(conf, false, false),
       "line 1 holds a NUL character, which no text file holds (UTF-16 is read only with its "
       "byte-order mark)"},
      {"a NUL byte in UTF-8", "USERNAME bob\nNOTRACE a\0b\n"s, "line 2 holds a NUL character"},
      {"a NUL character in UTF-16", Utf16(u"USERNAME bob\nNOTRACE a\0b\n"s, true, true),
       "line 2 holds a NUL character"},
      {"Latin-1", "USERNAME bob\nPASSWORD p\xE4ss\n", "line 2 is not UTF-8"},
      {"UTF-16 cut in a character", Utf16(conf, true, true) + "A",
       "its UTF-16 text ends in half a character"},
      {"UTF-16 with half a surrogate pair",
       Utf16(u"USERNAME bob\r\nPASSWORD p\xD83D\r\n", true, true),
       "line 2 holds half of a UTF-16 surrogate pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Write("tracker.conf", c.file);
    testing::internal::CaptureStderr();
    const ConfigResult r = ReadConfiguration("tracker.conf", false);
    const std::string log = testing::internal::GetCapturedStderr();
    // Checked for accepted and refused files alike, in both encodings: C3 A4 is the password's
    // letter in UTF-8, E4 the raw byte of the Latin-1 case.
    EXPECT_EQ(log.find("p\xC3\xA4ss"), std::string::npos) << log;
    EXPECT_EQ(log.find("p\xE4ss"), std::string::npos) << log;
    if (c.why.empty()) {
      ASSERT_EQ(r.status, ConfigStatus::kOk) << r.message;
      const Stored got = Read(r);
      EXPECT_EQ(got.server_uri, "http://s");
      EXPECT_EQ(got.notrace, "a.exe,b.exe");
      // The last four bytes are U+1F600, which UTF-16 stores as the pair D83D DE00. The two halves
      // must be joined into one character, not converted one by one.
      EXPECT_EQ(got.username, "Jos\xC3\xA9\xF0\x9F\x98\x80");
      EXPECT_EQ(got.password, "p\xC3\xA4ss");
      // The REGEX lines of each run come through the same reader.
      const auto pieces = ReadConfigPieces("tracker.conf");
      ASSERT_TRUE(pieces.has_value());
      // The mark is gone and CR LF has become a plain line feed, but the piece keeps that line
      // feed.
      EXPECT_EQ(pieces->front(), "SERVERURI http://s\n");
    } else {
      EXPECT_EQ(r.status, ConfigStatus::kNotText);
      const std::string where = fs::current_path().string() + "/tracker.conf";
      EXPECT_EQ(r.message.rfind("Config file is not text [" + where + "]: " + c.why, 0), 0u)
          << r.message;
      EXPECT_NE(r.message.find("save it as UTF-8, or as UTF-16 with its byte-order mark"),
                std::string::npos);
      EXPECT_NE(log.find("[TRACKER] [ERROR] ImportConfiguration() - not a text file "
                         "[tracker.conf]: " +
                         c.why),
                std::string::npos)
          << log;
      // The piece reader refuses the same files, with no value returned and the same reason in its
      // out parameter. Only the start is compared, as c.why may be just the beginning of the
      // reason.
      std::string why;
      EXPECT_FALSE(ReadConfigPieces("tracker.conf", &why).has_value());
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
}

TEST_F(ConfigTest, LogLevelSetsTheThresholdUnlessTheCommandLineGaveOne) {
  struct Case {
    const char* name;
    const char* lines;
    std::optional<int32_t> cmdline;
    int32_t level;    // the threshold afterwards
    const char* log;  // a line the reading logs
  } cases[] = {
      {"a level", "LOGLEVEL 1\n", std::nullopt, 1, ""},
      {"nothing", "LOGLEVEL 0\n", std::nullopt, 0, ""},
      {"the last line counts", "LOGLEVEL 1\nLOGLEVEL 2\n", std::nullopt, 2, ""},
      {"not a number", "LOGLEVEL high\n", std::nullopt, 3,
       "[TRACKER] [ERROR] ImportConfiguration() - LOGLEVEL[high] is not a whole number from 0, "
       "the level stays[3]\n"},
      {"below 0", "LOGLEVEL -1\n", std::nullopt, 3, "LOGLEVEL[-1] is not a whole number"},
      {"trailing text", "LOGLEVEL 2x\n", std::nullopt, 3, "LOGLEVEL[2x] is not a whole number"},
      {"empty", "LOGLEVEL \n", std::nullopt, 3, "LOGLEVEL[] is not a whole number"},
      {"the command line's stands", "LOGLEVEL 1\n", 3, 3,
       "[TRACKER] ImportConfiguration() - LOGLEVEL[1] ignored: the command line's level[3]\n"},
      {"the command line's stands, also when lower", "LOGLEVEL 3\n", 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused values expect level 3, the default, to be still in force. Without the reset a
    // case would start from the level that the one before it applied.
    Reset();
    if (c.cmdline) SetLogLevel(*c.cmdline);  // as the program entry does before the reading
    Write("tracker.conf", c.lines);
    testing::internal::CaptureStderr();
    const ConfigResult r = ReadConfiguration("tracker.conf", false);
    // Applied while the capture is open: only this call is given the command line's level, so a
    // line about it can come only from here. A plain if stands in place of an assertion so that
    // the capture is always closed.
    if (r.status == ConfigStatus::kOk) ApplyConfiguration(r.config, c.cmdline);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, ConfigStatus::kOk);
    EXPECT_EQ(GetLogLevel(), c.level);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(ConfigTest, MissingFileNamesTheWorkingDirectory) {
  // A tracker.conf elsewhere (here: one folder up, as beside an executable) is not looked at.
  fs::create_directory("sub");
  // This file lies in the parent of the working directory. Were it found from there, bob would
  // turn up in the result, which the last check of the test rules out.
  Write("tracker.conf", "USERNAME bob\n");
  fs::current_path("sub");
  testing::internal::CaptureStderr();
  ConfigResult r = ReadConfiguration("tracker.conf", false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, ConfigStatus::kFileMissing);
  // The message goes on after its first line with what the file needs, so the path is compared on
  // that line alone.
  const std::string first_line = r.message.substr(0, r.message.find('\n'));
  EXPECT_EQ(first_line, "Config file not found [" + fs::current_path().string() + "/tracker.conf]");
  // The message says what the file needs.
  for (const char* key : {"SERVERURI ", "USERNAME ", "PASSWORD "}) {
    SCOPED_TRACE(key);
    EXPECT_NE(r.message.find(key), std::string::npos) << r.message;
  }
  EXPECT_NE(log.find("[TRACKER] [ERROR] ImportConfiguration() - file open failed [tracker.conf]"),
            std::string::npos);
  EXPECT_FALSE(r.config.username.has_value());
}

#ifndef _WIN32
// Windows has no capabilities to drop; there the check is the system's IsUserAnAdmin.
TEST_F(ConfigTest, AdministratorCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop and restore capabilities";
  EXPECT_TRUE(platform::IsUserAnAdmin());
  // One capability is dropped at a time while the other stays, which shows that each is required
  // by itself.
  for (int cap : {CAP_SYS_ADMIN, CAP_NET_ADMIN}) {
    SCOPED_TRACE(cap);
    ASSERT_TRUE(SetEffective(cap, false));
    EXPECT_FALSE(platform::IsUserAnAdmin());
    // Not an administrator: the file is not even opened, missing or not.
    ConfigResult r = ReadConfiguration("absent.conf", true);
    EXPECT_EQ(r.status, ConfigStatus::kNotAdministrator);
    EXPECT_EQ(r.message, "This program should run as administrator.");
    // Must come before the next round, or that one would run with both missing and prove nothing
    // about its own. The change belongs to the thread, so it would also last into later tests.
    ASSERT_TRUE(SetEffective(cap, true));
  }
  EXPECT_TRUE(platform::IsUserAnAdmin());
}
#endif

using ConfigDeathTest = ConfigTest;

// The suffix DeathTest makes GoogleTest run this suite ahead of the ordinary ones. Each failing
// call exits in a child process, where the pattern is matched against all that the child wrote to
// standard error.
TEST_F(ConfigDeathTest, ImportConfigurationShowsTheBoxAndExitsOne) {
  EXPECT_EXIT(ImportConfiguration("tracker.conf"), testing::ExitedWithCode(1),
              "\\[ERROR\\] quillmark: Config file not found \\[.*/tracker.conf\\]");
#ifndef _WIN32
  // The capability is dropped in the child only, so nothing has to be restored here. The pattern
  // is anchored at both ends: the box is the whole output, with no log line about the missing file
  // before it.
  if (::geteuid() == 0) {
    // The administrator box comes first, even with the file missing.
    EXPECT_EXIT(
        {
          SetEffective(CAP_SYS_ADMIN, false);
          ImportConfiguration("tracker.conf");
        },
        testing::ExitedWithCode(1),
        "^\\[ERROR\\] quillmark: This program should run as administrator.\n$");
  }
#endif
  // With the log's writer running, the line that explains the failure is written before the box,
  // and nothing is lost to the exit.
  EXPECT_EXIT(
      {
        LogWriter writer;
        ImportConfiguration("tracker.conf");
      },
      testing::ExitedWithCode(1),
      "^\\[TRACKER\\] \\[ERROR\\] ImportConfiguration\\(\\) - file open failed "
      "\\[tracker.conf\\]\n\\[ERROR\\] quillmark: Config file not found");
  // A bad value shows its own message the same way.
  Write("tracker.conf", "SOURCE auto\n");
  EXPECT_EXIT(ImportConfiguration("tracker.conf"), testing::ExitedWithCode(1),
              "\\[ERROR\\] quillmark: Invalid setting in tracker.conf \\[.*/tracker.conf\\]: "
              "SOURCE takes ebpf or fanotify, not 'auto'");
  Write("tracker.conf", "USERNAME u\n");
  // Called in the test process itself: should it fail, it would exit the whole test program
  // instead of failing one expectation.
  EXPECT_EQ(ImportConfiguration("tracker.conf").username, "u");  // returns on success
}
