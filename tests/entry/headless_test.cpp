// The headless tracker end to end: the built quillmark executable run as a child process in a
// temporary working directory, against replay files and a loopback server.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/EventSpool.h"
#include "entry/ProcessRunner.h"
#ifdef QM_SERVER_BINARY
#include <httplib.h>

#include "ServerProcess.h"
#endif
#include "support/FullFilesystem.h"
#include "support/LiveSourceProbe.h"
#include "support/TestHttpServer.h"
#include "tracking/RunEvents.h"

namespace fs = std::filesystem;

namespace {

const char kNotepad[] = "C:\\Windows\\System32\\notepad.exe";
const char kCmd[] = "C:\\Windows\\System32\\cmd.exe";
const char kCalc[] = "C:\\Windows\\System32\\calc.exe";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HeadlessTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qm-headless-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConf(const std::string& text) const {
    std::ofstream(dir_ / "tracker.conf", std::ios::binary) << text;
  }
  // notepad (0x1a4) reads and writes, starts cmd (0x1b0) which writes; calc (0x300) is not
  // traced. Everything exits within the replay.
  void WriteEvents() const {
    run_events::WriteFile(
        (dir_ / "events.xml").string(),
        {run_events::Exec(
             0, 0x1a4, 0x120, kNotepad,
             "\"C:\\Windows\\System32\\notepad.exe\" C:\\Users\\alice\\notes & plans.txt"),
         run_events::Access(100, 0x1a4, "C:\\Users\\alice\\notes & plans.txt", 0x1),
         run_events::Exec(200, 0x1b0, 0x1a4, kCmd, "cmd.exe /c dir"),
         run_events::Exec(250, 0x300, 0x120, kCalc, "calc.exe"),
         run_events::Access(300, 0x1b0, "C:\\Users\\alice\\out.txt", 0x2),
         run_events::Access(310, 0x300, "C:\\Users\\alice\\calc.txt", 0x2),
         run_events::Exit(400, 0x1b0, kCmd), run_events::Exit(500, 0x1a4, kNotepad),
         run_events::Exit(600, 0x300, kCalc)});
  }
  QuillmarkProcess::Options Here(bool drop_admin = false) const {
    return {dir_.string(), drop_admin};
  }

  fs::path dir_;
};

// One "P" and one "FA" record text, byte for byte as the server reads them. Values are given as
// they stand in the JSON text (escaped).
std::string P(int sid, const char* type, int ppid, int ptgid, int pid, const char* pname,
              const char* executable, const char* cmdline, const char* time) {
  return std::string("{\"mode\": \"P\", \"sid\": \"") + std::to_string(sid) + "\", \"type\": \"" +
         type + "\", \"ppid\": \"" + std::to_string(ppid) + "\", \"ptgid\": \"" +
         std::to_string(ptgid) + "\", \"pid\": \"" + std::to_string(pid) +
         "\", \"tgid\": \"\",\"pname\": \"" + pname + "\", \"comm\": \"" + pname +
         "\", \"executable\": \"" + executable + "\", \"cwd\": \"\", \"cmdline\": \"" + cmdline +
         "\", \"ids\": \"alice\", \"exit_code\": \"\", \"event_time\": \"" + time +
         "\", \"tz_hours\": \"0\"}";
}
std::string FA(int sid, const char* type, int pid, const char* path, const char* time, int update) {
  return std::string("{\"mode\": \"FA\", \"sid\": \"") + std::to_string(sid) + "\", \"type\": \"" +
         type + "\", \"pid\": \"" + std::to_string(pid) + "\", \"filepath\": \"" + path +
         "\", \"fd\": \"-1\", \"accessmask\": \"\",\"event_time\": \"" + time +
         "\", \"tz_hours\": \"0\", \"update\": \"" + std::to_string(update) + "\"}";
}

// The records of the replay above for a given sid, in queue order: the traced tree's creations
// and first accesses as they come; at the stop, each exited process is retired in exit order
// (closing write records, then EXIT with the exit event's own time). Entity references decoded.
std::vector<std::string> ExpectedRecords(int sid) {
  const char* notepad = "C:\\\\Windows\\\\System32\\\\notepad.exe";
  const char* notepad_cmdline =
      "\\\"C:\\\\Windows\\\\System32\\\\notepad.exe\\\" C:\\\\Users\\\\alice\\\\notes & "
      "plans.txt";
  const char* cmd = "C:\\\\Windows\\\\System32\\\\cmd.exe";
  const char* out = "C:\\\\Users\\\\alice\\\\out.txt";
  return {
      P(sid, "EXEC", 288, 420, 420, "notepad.exe", notepad, notepad_cmdline,
        "2026-03-02T09:15:00.0000000Z"),
      FA(sid, "READ", 420, "C:\\\\Users\\\\alice\\\\notes & plans.txt",
         "2026-03-02T09:15:00.1000000Z", 0),
      P(sid, "EXEC", 420, 420, 432, "cmd.exe", cmd, "cmd.exe /c dir",
        "2026-03-02T09:15:00.2000000Z"),
      FA(sid, "WRITE", 432, out, "2026-03-02T09:15:00.3000000Z", 0),
      FA(sid, "WRITE", 432, out, "2026-03-02T09:15:00.3000000Z", 1),
      P(sid, "EXIT", 420, 420, 432, "cmd.exe", cmd, "cmd.exe /c dir",
        "2026-03-02T09:15:00.4000000Z"),
      P(sid, "EXIT", 288, 420, 420, "notepad.exe", notepad, notepad_cmdline,
        "2026-03-02T09:15:00.5000000Z"),
  };
}

TEST_F(HeadlessTest, ExitCodesAndMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool conf;
    bool drop_admin;
    int exit_code;
    std::string err;  // expected in standard error
  } cases[] = {
      {"no --process", {"--headless"}, true, false, 2, "--headless needs --process PATTERN"},
      {"--process without a value",
       {"--headless", "--process"},
       true,
       false,
       2,
       "--process needs a value"},
      {"bad sid",
       {"--headless", "--process", "x", "--sid", "12z"},
       true,
       false,
       2,
       "--sid needs a whole number"},
      {"sid out of range",
       {"--headless", "--process", "x", "--sid", "4294967296"},
       true,
       false,
       2,
       "--sid needs a whole number"},
      {"negative sid",
       {"--headless", "--process", "x", "--sid", "-5"},
       true,
       false,
       2,
       "--sid needs a whole number from 0, not '-5'"},
      {"stray argument",
       {"--headless", "--process", "x", "stray"},
       true,
       false,
       2,
       "unexpected argument 'stray'"},
      {"unknown option",
       {"--headless", "--process", "x", "--fast"},
       true,
       false,
       2,
       "unknown option '--fast'"},
      {"headless option alone", {"--process", "x"}, true, false, 2, "--process needs --headless"},
      {"unknown source",
       {"--headless", "--process", "x", "--source", "audit"},
       true,
       false,
       2,
       "--source needs ebpf or fanotify, not 'audit'"},
      {"source needs --headless",
       {"--source", "ebpf"},
       true,
       false,
       2,
       "--source needs --headless"},
      {"spool only and print exclude each other",
       {"--headless", "--process", "x", "--spool-only", "--print-records"},
       true,
       false,
       2,
       "--spool-only and --print-records exclude each other"},
      {"an upload run without a sign-in does not start",
       {"--headless", "--process", "x", "--events", "events.xml"},
       true,
       false,
       1,
       "No way to deliver the records: tracker.conf has no SERVERURI and no USERNAME and "
       "PASSWORD."},
      {"spool directory missing",
       {"--headless", "--process", "x", "--events", "events.xml", "--spool-only", "--spool-dir",
        "none"},
       true,
       false,
       1,
       "[ERROR] quillmark: Spool directory not found [none]"},
      {"configuration missing",
       {"--headless", "--process", "x", "--events", "events.xml"},
       false,
       false,
       1,
       "[ERROR] quillmark: Config file not found ["},
      {"events file missing",
       {"--headless", "--process", "x", "--events", "none.xml"},
       true,
       false,
       1,
       "[ERROR] quillmark: Events file not found [none.xml]"},
      {"events file is a folder",
       {"--headless", "--process", "x", "--events", "."},
       true,
       false,
       1,
       "[ERROR] quillmark: Events file not found [.]"},
      {"live source needs administrator rights",
       {"--headless", "--process", "x"},
       true,
       true,
       1,
       "[ERROR] quillmark: This program should run as administrator."},
      {"not administrator, missing configuration: the rights come first",
       {"--headless", "--process", "x"},
       false,
       true,
       1,
       "[ERROR] quillmark: This program should run as administrator."},
  };
  WriteEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "tracker.conf");
    if (c.conf) WriteConf("");
    if (c.drop_admin && ::geteuid() != 0) continue;  // without root the rights are missing anyway
    ProcessResult r = RunQuillmark(c.args, Here(c.drop_admin));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.exit_code == 2) {
      EXPECT_NE(r.err.find("Usage: quillmark"), std::string::npos);
    }
  }
}

TEST_F(HeadlessTest, MissingConfigurationNamesTheWorkingDirectory) {
  WriteEvents();
  ProcessResult r =
      RunQuillmark({"--headless", "--process", "x", "--events", "events.xml"}, Here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("[ERROR] quillmark: Config file not found [" + dir_.string() + "/tracker.conf]\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[TRACKER] [ERROR] ImportConfiguration() - file open failed [tracker.conf]"),
            std::string::npos);
}

TEST_F(HeadlessTest, HelpAndVersion) {
  ProcessResult help = RunQuillmark({"--help"}, Here());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: quillmark", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  ProcessResult version = RunQuillmark({"--version"}, Here());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("quillmark ") + QM_VERSION + "\n");
  ProcessResult headless_help = RunQuillmark({"--headless", "--help"}, Here());
  EXPECT_EQ(headless_help.exit_code, 0);
  EXPECT_EQ(headless_help.out, help.out);
}

TEST_F(HeadlessTest, SpoolOnlyKeepsEveryRecordInTheSpoolDirectoryAndReadsTheNamedConfiguration) {
  // The configuration and the spool live elsewhere, as a service keeps them; a tracker.conf in
  // the working directory would name a server.
  WriteConf("SERVERURI http://127.0.0.1:9\n");
  fs::create_directories(dir_ / "etc");
  fs::create_directories(dir_ / "spool");
  std::ofstream(dir_ / "etc" / "tracker.conf") << "NOTRACE calc.exe\n";
  WriteEvents();
  ProcessResult r = RunQuillmark(
      {"--headless", "--process", "^notepad", "--paths", "alice", "--events", "events.xml",
       "--spool-only", "--config", (dir_ / "etc" / "tracker.conf").string(), "--spool-dir",
       (dir_ / "spool").string()},
      Here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("InitWithUserCredential"), std::string::npos) << "no login";
  EXPECT_FALSE(fs::exists(dir_ / "file_log.txt"));
  std::vector<std::string> spooled;
  for (const std::string& line :
       Lines(QuillmarkProcess::Slurp((dir_ / "spool" / "file_log.txt").string()))) {
    int32_t count = 0;
    std::string rest;
    ASSERT_TRUE(EventSpool::IsWellFormedLine(line, &count, &rest)) << line;
    for (const auto& record : nlohmann::json::parse("[" + rest + "]"))
      spooled.push_back(record.dump());
  }
  std::vector<std::string> expected;
  for (const auto& text : ExpectedRecords(0))
    expected.push_back(nlohmann::json::parse(text).dump());
  EXPECT_EQ(spooled, expected);
  EXPECT_NE(r.err.find("quillmark: replaying events.xml; processes matching '^notepad'; paths "
                       "matching 'alice'\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nquillmark: 2 processes traced, 3 file records; records: 7 spooled "
                       "(--spool-only: not uploaded), 0 lost\n"),
            std::string::npos)
      << r.err;
}

TEST_F(HeadlessTest, ReplayPrintsEveryRecordInQueueOrder) {
  // Credentials and a server address are configured, but --print-records talks to no server.
  WriteConf("SERVERURI http://127.0.0.1:9\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\n");
  WriteEvents();
  ProcessResult r = RunQuillmark({"--headless", "--process", "^notepad", "--paths", "alice",
                                  "--events", "events.xml", "--print-records", "--sid", "42"},
                                 Here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(nlohmann::json::accept(line));
  }
  EXPECT_EQ(lines, ExpectedRecords(42));
  EXPECT_FALSE(fs::exists(dir_ / "file_log.txt"));
  EXPECT_EQ(r.err.find("InitWithUserCredential"), std::string::npos) << "no login";
  EXPECT_EQ(r.err.find("Logout"), std::string::npos) << "no logout";
  EXPECT_NE(r.err.find("[TRACKER] EventLogger out gracefully"), std::string::npos);
  EXPECT_NE(r.err.find("\nquillmark: 2 processes traced, 3 file records; records: 7 printed\n"),
            std::string::npos)
      << r.err;
}

TEST_F(HeadlessTest, ReplayStampsProcessesStillRunningWithItsLastEventsTime) {
  // notepad never exits within the replay; the last event (calc's exit, not traced) comes 65.432 s
  // after the first. The stop closes notepad at that time, not at the time the replay is run.
  WriteConf("");
  run_events::WriteFile((dir_ / "events.xml").string(),
                        {run_events::Exec(0, 0x1a4, 0x120, kNotepad, "notepad.exe"),
                         run_events::Exec(250, 0x300, 0x120, kCalc, "calc.exe"),
                         run_events::Access(300, 0x1a4, "C:\\Users\\alice\\a.txt", 0x1),
                         run_events::Exit(65432, 0x300, kCalc)});
  ProcessResult r = RunQuillmark(
      {"--headless", "--process", "^notepad", "--events", "events.xml", "--print-records"}, Here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> exits;
  for (const std::string& line : Lines(r.out)) {
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record.value("type", "") == "EXIT") exits.push_back(record.at("event_time"));
  }
  EXPECT_EQ(exits, std::vector<std::string>{"2026-03-02 09:16:05.000432"}) << r.out;
}

TEST_F(HeadlessTest, LogLevelFromTheConfigurationOrTheCommandLine) {
  // Level 2 keeps process creations and exits, level 3 adds every other line; an error line is
  // written at every level from 1 up. The records are the same at every level, and the last line
  // of the run is written before the process ends.
  const std::string creation = "[TRACKER] EventDispatcher::insertProcessLog() type[";
  const std::string last = "[TRACKER] EventLogger out gracefully";
  const std::string error = "[CEF] [ERROR] ReplayReader::Next() event skipped";
  struct Case {
    const char* name;
    const char* conf;
    std::vector<std::string> options;
    bool creations, others, errors;
  } cases[] = {
      {"default", "", {}, true, true, true},
      {"LOGLEVEL 2", "LOGLEVEL 2\n", {}, true, false, true},
      {"--log-level 2", "", {"--log-level", "2"}, true, false, true},
      {"LOGLEVEL 1", "LOGLEVEL 1\n", {}, false, false, true},
      {"the command line stands over LOGLEVEL",
       "LOGLEVEL 2\n",
       {"--log-level=3"},
       true,
       true,
       true},
      {"nothing", "LOGLEVEL 3\n", {"--log-level", "0"}, false, false, false},
  };
  WriteEvents();
  // An element cut off by the end of the file: skipped, with an error line.
  std::ofstream(dir_ / "events.xml", std::ios::binary | std::ios::app) << "<Event><System>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(std::string("NOTRACE calc.exe\n") + c.conf);
    std::vector<std::string> args = {"--headless", "--process", "^notepad",   "--paths",
                                     "alice",      "--events",  "events.xml", "--print-records"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProcessResult r = RunQuillmark(args, Here());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), ExpectedRecords(0));
    EXPECT_EQ(r.err.find(creation) != std::string::npos, c.creations) << r.err;
    EXPECT_EQ(r.err.find(last) != std::string::npos, c.others) << r.err;
    EXPECT_EQ(r.err.find(error) != std::string::npos, c.errors) << r.err;
    if (!c.errors) {
      // The run's closing summary is no log line: it stays, and nothing else is there.
      EXPECT_EQ(r.err.find("[TRACKER]"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[CEF]"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("quillmark: 2 processes traced"), std::string::npos) << r.err;
    }
  }
}

}  // namespace

namespace {

constexpr char kEnvelope[] = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
constexpr char kResendEnvelope[] = "{\"data\":[";

std::string Join(const std::vector<std::string>& records) {
  std::string text;
  for (const auto& r : records) text += (text.empty() ? "" : ", ") + r;
  return text;
}

// The record texts of upload bodies with the given envelope, joined as one batch would be.
std::string UploadedRecords(const std::vector<TestHttpServer::Request>& requests,
                            const std::string& envelope) {
  std::string text;
  for (const auto& r : requests) {
    if (r.path != "/tracker/service/put/event/" || r.body.rfind(envelope, 0) != 0) continue;
    EXPECT_EQ(r.body.substr(r.body.size() - 2), "]}");
    EXPECT_TRUE(nlohmann::json::accept(r.body)) << r.body;
    text += (text.empty() ? "" : ", ") +
            r.body.substr(envelope.size(), r.body.size() - envelope.size() - 2);
  }
  return text;
}

// A tracking server that grants sid 77 with a token, and answers uploads with `upload_status`.
void ServeSession(TestHttpServer& server, int upload_status) {
  server.SetResponder([upload_status](const TestHttpServer::Request& r) {
    if (r.path == "/tracker/service/get/session/") {
      if (r.body.find("\"mode\":\"login\"") != std::string::npos) {
        return TestHttpServer::Reply(200, "0|77|5|tok-secret");
      }
      return TestHttpServer::Reply(200, "0");
    }
    return TestHttpServer::Reply(upload_status);
  });
}

std::string Logout(int sid) {
  return "{\"mode\":\"logout\", \"version\": \"0.2.4\", \"credentials\" :{\"sid\":\"" +
         std::to_string(sid) + "\",\"sessionToken\":\"tok-secret\"}}";
}

// The records of the spool re-sends, parsed. The re-send envelope carries each spool line's text
// after its count, blank included, so the texts are compared as JSON values.
std::vector<nlohmann::json> ResentRecords(const std::vector<TestHttpServer::Request>& requests) {
  std::vector<nlohmann::json> records;
  for (const auto& r : requests) {
    if (r.path != "/tracker/service/put/event/" || r.body.rfind(kResendEnvelope, 0) != 0) continue;
    const nlohmann::json body = nlohmann::json::parse(r.body);
    for (const auto& record : body.at("data")) records.push_back(record);
  }
  return records;
}

}  // namespace

TEST_F(HeadlessTest, ReplayUploadsBetweenLoginAndLogout) {
  TestHttpServer server;
  ASSERT_TRUE(server.Start());
  ServeSession(server, 200);
  WriteConf("SERVERURI " + server.BaseUri() + "\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\n");
  WriteEvents();
  ProcessResult r = RunQuillmark(
      {"--headless", "--process", "^notepad", "--paths", "alice", "--events", "events.xml"},
      Here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<TestHttpServer::Request> requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests.front().path, "/tracker/service/get/session/");
  EXPECT_NE(requests.front().body.find("\"mode\":\"login\""), std::string::npos);
  EXPECT_EQ(requests.back().path, "/tracker/service/get/session/");
  EXPECT_EQ(requests.back().body, Logout(77));
  EXPECT_EQ(UploadedRecords(requests, kEnvelope), Join(ExpectedRecords(77)));
  EXPECT_FALSE(fs::exists(dir_ / "file_log.txt"));
  EXPECT_EQ(r.err.find("tok-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("PASSWORD pw"), std::string::npos);
  EXPECT_NE(r.err.find("\nquillmark: 2 processes traced, 3 file records; records: 7 sent, 0 "
                       "spooled, 0 lost\n"),
            std::string::npos)
      << r.err;
  // Every upload carries the session's token.
  for (const auto& request : requests) {
    if (request.path != "/tracker/service/put/event/") continue;
    EXPECT_EQ(request.Header("Authorization"), "Bearer tok-secret");
    EXPECT_EQ(request.Header("Idempotency-Key").size(), 64u);
  }
}

TEST_F(HeadlessTest, FailedUploadsAreSpooledAndSentByTheNextRun) {
  TestHttpServer server;
  ASSERT_TRUE(server.Start());
  ServeSession(server, 500);
  WriteConf("SERVERURI " + server.BaseUri() + "\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\n");
  WriteEvents();
  const std::vector<std::string> args = {"--headless", "--process",  "^notepad", "--paths", "alice",
                                         "--events",   "events.xml", "--sid",    "9"};
  ProcessResult first = RunQuillmark(args, Here());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // --sid stands for the sid a page's "start" would give: the records and the logout carry it.
  EXPECT_EQ(server.Requests().back().body, Logout(9));
  // Every record is in the spool, one line per failed batch: "count records".
  std::string spooled;
  for (const auto& line : Lines(QuillmarkProcess::Slurp((dir_ / "file_log.txt").string()))) {
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    spooled += (spooled.empty() ? "" : ", ") + line.substr(blank + 1);
  }
  EXPECT_EQ(spooled, Join(ExpectedRecords(9)));
  EXPECT_NE(first.err.find("records: 0 sent, 7 spooled, 0 lost\n"), std::string::npos) << first.err;

  // The server is back: the next run sends the spool before anything else, and removes it.
  server.ClearRequests();
  ServeSession(server, 200);
  run_events::WriteFile((dir_ / "events.xml").string(), {});
  ProcessResult second = RunQuillmark(args, Here());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  std::vector<nlohmann::json> expected;
  for (const auto& text : ExpectedRecords(9)) expected.push_back(nlohmann::json::parse(text));
  EXPECT_EQ(ResentRecords(server.Requests()), expected);
  EXPECT_FALSE(fs::exists(dir_ / "file_log.txt"));
  EXPECT_NE(second.err.find("\nquillmark: no process matched the pattern '^notepad'\n"
                            "quillmark: 0 processes traced, 0 file records; records: 0 sent, 0 "
                            "spooled, 0 lost, 7 re-sent from the spool\n"),
            std::string::npos)
      << second.err;
}

TEST_F(HeadlessTest, LostRecordsEndTheRunWithTheirOwnExitStatus) {
  FullFilesystem full;
  if (!full.mounted()) GTEST_SKIP() << full.error();
  // The spool lives on the full filesystem; the log and the events do not.
  fs::create_symlink(fs::path(full.path()) / "file_log.txt", dir_ / "file_log.txt");
  TestHttpServer server;
  ASSERT_TRUE(server.Start());
  ServeSession(server, 503);
  WriteConf("SERVERURI " + server.BaseUri() + "\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\n");
  WriteEvents();
  ProcessResult r = RunQuillmark(
      {"--headless", "--process", "^notepad", "--paths", "alice", "--events", "events.xml"},
      Here());
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[TRACKER] [ERROR] EventDispatcher - records lost["), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("total 0.00MB sent"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nquillmark: 2 processes traced, 3 file records; records: 0 sent, 0 "
                       "spooled, 7 lost\n"),
            std::string::npos)
      << r.err;
}

TEST_F(HeadlessTest, StopEndsWithinItsBudgetAgainstAServerThatNeverAnswers) {
  TestHttpServer server;
  ASSERT_TRUE(server.Start());
  // Sessions are answered; uploads are accepted and never answered.
  server.SetResponder([](const TestHttpServer::Request& r) {
    if (r.path == "/tracker/service/get/session/") return TestHttpServer::Reply(200, "0|77|5|tok");
    return TestHttpServer::Hang(std::chrono::seconds(120));
  });
  WriteConf("SERVERURI " + server.BaseUri() +
            "\nUSERNAME alice\nPASSWORD pw\nNOTRACE calc.exe\nSTOPBUDGET 2\n");
  WriteEvents();
  QuillmarkProcess tracker(
      {"--headless", "--process", "^notepad", "--paths", "alice", "--events", "events.xml"},
      Here());
  // Without the budget each request would wait for the transport's own minute, one after another.
  ProcessResult r = tracker.Wait(std::chrono::seconds(40));
  server.ReleaseHangs();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // What could not be delivered within the budget is in the spool, nothing lost.
  std::string spooled;
  for (const auto& line : Lines(QuillmarkProcess::Slurp((dir_ / "file_log.txt").string()))) {
    spooled += (spooled.empty() ? "" : ", ") + line.substr(line.find(' ') + 1);
  }
  EXPECT_EQ(spooled, Join(ExpectedRecords(77)));
  EXPECT_NE(r.err.find("records: 0 sent, 7 spooled, 0 lost"), std::string::npos) << r.err;
}

// What the kernel tells of one thread of a process: the system call it is blocked in (its number,
// -1 when running or unknown) and how often it has given up the processor by itself.
struct ThreadState {
  long syscall = -1;
  long voluntary_switches = -1;
};

ThreadState ReadThreadState(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  ThreadState state;
  std::ifstream(task + "/syscall") >> state.syscall;
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      state.voluntary_switches = std::stol(line.substr(line.find(':') + 1));
  }
  return state;
}

// The voluntary switches of every thread of the process but `except`.
long OtherThreadsSwitches(pid_t pid, pid_t except) {
  long total = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    if (tid != except) total += std::max(0L, ReadThreadState(pid, tid).voluntary_switches);
  }
  return total;
}

TEST_F(HeadlessTest, SigtermWakesTheWaitingMainThreadAndEndsTheLiveRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live source needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  WriteConf("");
  QuillmarkProcess tracker({"--headless", "--process", "^no-such-program$", "--print-records"},
                           Here());
  ASSERT_TRUE(
      tracker.WaitForLog("EventTracker::start() - get into loop", std::chrono::seconds(30)));
  const pid_t main_thread = tracker.pid();
  // The main thread blocks in one wait (poll on its wake-up) rather than sleeping in turns.
  auto in_poll = [&] {
    const long call = ReadThreadState(tracker.pid(), main_thread).syscall;
    return call == SYS_poll || call == SYS_ppoll;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!in_poll()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the main thread never blocked in poll";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // While the other threads go about their business (the dispatcher's idle passes alone wake it
  // dozens of times a second), the main thread stays asleep.
  const long main_before = ReadThreadState(tracker.pid(), main_thread).voluntary_switches;
  const long others_before = OtherThreadsSwitches(tracker.pid(), main_thread);
  while (OtherThreadsSwitches(tracker.pid(), main_thread) < others_before + 30) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other threads stood still";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(ReadThreadState(tracker.pid(), main_thread).voluntary_switches, main_before + 1);
  EXPECT_TRUE(in_poll());

  ASSERT_EQ(::kill(tracker.pid(), SIGTERM), 0);
  ProcessResult r = tracker.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[TRACKER] EventLogger out gracefully"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quillmark: no process matched the pattern '^no-such-program$'\n"
                       "quillmark: 0 processes traced, 0 file records; records: 0 printed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(HeadlessTest, LiveRunEndsOnSignalAndDeliversItsRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live source needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  WriteConf("");
  const std::string probe = (dir_ / "signal-probe.txt").string();
  std::ofstream(probe) << "probe\n";
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    QuillmarkProcess tracker({"--headless", "--process", "^cat$", "--print-records"}, Here());
    ASSERT_TRUE(
        tracker.WaitForLog("EventTracker::start() - get into loop", std::chrono::seconds(30)));
    // cat reads the probe, then waits on its input for a while: a process that has already
    // ended when the live source looks it up cannot be told by its name any more.
    ASSERT_EQ(std::system(("sleep 0.5 | cat " + probe + " - >/dev/null").c_str()), 0);
    // The run is live: the traced process's read reaches standard output while it runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string probe_read = "\"filepath\": \"" + probe + "\"";
    while (QuillmarkProcess::Slurp((dir_ / ".stdout").string()).find(probe_read) ==
           std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no record of the probe read";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::kill(tracker.pid(), signo), 0);
    ProcessResult r = tracker.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[TRACKER] EventLogger out gracefully"), std::string::npos);
    // Every line is a record; the probe's cat has its EXEC, its READ and, closed by the stop at
    // the latest, its EXIT.
    int32_t cat_pid = -1;
    for (const auto& line : Lines(r.out)) {
      nlohmann::json record = nlohmann::json::parse(line);
      if (record["mode"] == "P" && record["type"] == "EXEC" &&
          record["cmdline"].get<std::string>().find(probe) != std::string::npos) {
        cat_pid = std::stoi(record["pid"].get<std::string>());
      }
    }
    ASSERT_GT(cat_pid, 0) << r.out;
    const std::string pid = "\"pid\": \"" + std::to_string(cat_pid) + "\"";
    EXPECT_NE(r.out.find("\"type\": \"READ\", " + pid + ", \"filepath\": \"" + probe + "\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"type\": \"EXIT\""), std::string::npos);
  }
}

TEST_F(HeadlessTest, LiveRunSaysWhenTracingStartsAndWhatWasRunningBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live source needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  WriteConf("");
  // A program that matches the pattern and was started before the tracker.
  const fs::path early = dir_ / "qm-early-sleeper";
  fs::copy_file("/bin/sleep", early);
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execl(early.c_str(), early.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  QuillmarkProcess tracker(
      {"--headless", "--process", "^qm-early-sleeper$", "--print-records", "--log-level", "0"},
      Here());
  // Even at level 0, where the log says nothing, the user learns when tracing has started.
  const bool started =
      tracker.WaitForLog("quillmark: tracing started: source ", std::chrono::seconds(30));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ASSERT_TRUE(started);
  ASSERT_EQ(::kill(tracker.pid(), SIGTERM), 0);
  ProcessResult r = tracker.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("; processes matching '^qm-early-sleeper$'; every path. Programs already "
                       "running that match are followed from now on, with their trees\n"),
            std::string::npos)
      << r.err;
  // The program started before the tracker is followed from the start: its EXEC is there.
  EXPECT_NE(r.out.find("\"pid\": \"" + std::to_string(sleeper) + "\""), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.err.find("no process matched the pattern"), std::string::npos) << r.err;
}

TEST_F(HeadlessTest, NoTraceListOfTheConfigurationReachesTheRun) {
  // Every process matches the empty pattern; the names on the list are left out, a child of a
  // traced process too.
  struct Case {
    const char* name;
    const char* conf;
    std::vector<std::string> pnames;  // the traced processes, in order of creation
  } cases[] = {
      {"no list", "", {"notepad.exe", "cmd.exe", "calc.exe"}},
      {"one name", "NOTRACE calc.exe\n", {"notepad.exe", "cmd.exe"}},
      {"a child's name", "NOTRACE cmd.exe,calc.exe\n", {"notepad.exe"}},
  };
  WriteEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.conf);
    ProcessResult r = RunQuillmark(
        {"--headless", "--process", "", "--events", "events.xml", "--print-records"}, Here());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> traced;
    for (const auto& line : Lines(r.out)) {
      const nlohmann::json record = nlohmann::json::parse(line);
      if (record["mode"] == "P" && record["type"] == "EXEC") traced.push_back(record["pname"]);
    }
    EXPECT_EQ(traced, c.pnames) << r.out;
  }
}

// Windows paths as the README writes them: path patterns and REGEX templates meet the paths as
// the programs named them (single backslashes); patterns written with doubled backslashes keep
// working; the records carry the paths escaped.
TEST_F(HeadlessTest, PathPatternsAndTemplatesWithBackslashes) {
  const char edit[] = "C:\\tools\\edit.exe";
  WriteConf("REGEX edit.exe,o,${1},${0}.bak\n");
  run_events::WriteFile(
      (dir_ / "events.xml").string(),
      {run_events::Exec(0, 0x1a4, 0x120, kNotepad, "notepad.exe C:\\src\\main.c"),
       run_events::Access(100, 0x1a4, "C:\\src\\main.c", 0x1),
       run_events::Access(110, 0x1a4, "C:\\Users\\alice\\x.txt", 0x1),
       run_events::Exec(200, 0x1b0, 0x1a4, edit, "edit.exe -o C:\\src\\out.txt C:\\src\\notes.txt"),
       run_events::Access(300, 0x1b0, "C:\\src\\out.txt", 0x2),
       run_events::Access(310, 0x1b0, "C:\\src\\notes.txt.bak", 0x2),
       run_events::Access(320, 0x1b0, "C:\\src\\notes.txt", 0x1),
       run_events::Exit(400, 0x1b0, edit), run_events::Exit(500, 0x1a4, kNotepad)});
  const std::vector<std::string> src = {"READ 420 C:\\src\\main.c", "READ 432 C:\\src\\notes.txt"};
  struct Case {
    const char* paths;
    std::vector<std::string> accesses;  // type, pid and path of each file record
  } cases[] = {
      {"C:\\src", src},
      {"C:\\\\src", src},
      {"^c:\\SRC\\", src},
      {"^C:\\\\src\\\\", src},
      {"\\main.c$|^C:\\src\\notes.txt$", src},
      {"",
       {"READ 420 C:\\src\\main.c", "READ 420 C:\\Users\\alice\\x.txt",
        "READ 432 C:\\src\\notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    ProcessResult r = RunQuillmark({"--headless", "--process", "^notepad", "--paths", c.paths,
                                    "--events", "events.xml", "--print-records"},
                                   Here());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> accesses;
    for (const auto& line : Lines(r.out)) {
      const nlohmann::json record = nlohmann::json::parse(line);
      if (record["mode"] != "FA") continue;
      accesses.push_back(record["type"].get<std::string>() + " " +
                         record["pid"].get<std::string>() + " " +
                         record["filepath"].get<std::string>());
      // The record's text carries the path escaped, as the server reads it.
      const std::string escaped = nlohmann::json(record["filepath"]).dump();
      EXPECT_NE(line.find("\"filepath\": " + escaped), std::string::npos) << line;
    }
    EXPECT_EQ(accesses, c.accesses) << r.out;
  }
}

TEST_F(HeadlessTest, SourceOtherThanTheTwoNamesFailsTheStartUp) {
  WriteConf("USERNAME alice\nPASSWORD pw-secret\nSOURCE ebpf,fanotify\n");
  WriteEvents();
  ProcessResult r = RunQuillmark(
      {"--headless", "--process", "x", "--events", "events.xml", "--print-records"}, Here());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[ERROR] quillmark: Invalid setting in tracker.conf [" + dir_.string() +
                       "/tracker.conf]: SOURCE takes ebpf or fanotify, not 'ebpf,fanotify'\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("pw-secret"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(HeadlessTest, LiveSourceFromTheConfigurationUnlessTheCommandLineNamesOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "the live source needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  // A named source runs or the run fails; only the default eBPF source falls back.
  const std::string fanotify_chosen = "[CEF] live source: fanotify (chosen)\n";
  const std::string ebpf_chosen = "[CEF] live source: ebpf (chosen)\n";
  const std::string ebpf_not_built =
      "[CEF] [ERROR] live source: fanotify, because this build has no eBPF source\n";
  const std::string ebpf_default = "[CEF] live source: ebpf\n";
  const std::string ebpf_fallback = "[CEF] live source: fanotify, because ";
  enum Want { kFanotifyChosen, kEbpfChosen, kDefault };
  struct Case {
    const char* name;
    const char* conf;
    std::vector<std::string> options;
    Want want;
  } cases[] = {
      {"SOURCE fanotify", "SOURCE fanotify\n", {}, kFanotifyChosen},
      {"--source stands over SOURCE", "SOURCE fanotify\n", {"--source", "ebpf"}, kEbpfChosen},
      {"--source fanotify over SOURCE ebpf",
       "SOURCE ebpf\n",
       {"--source", "fanotify"},
       kFanotifyChosen},
      {"SOURCE ebpf", "SOURCE ebpf\n", {}, kEbpfChosen},
      {"neither", "", {}, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.conf);
    std::vector<std::string> args = {"--headless", "--process", "^qm-no-such-program$",
                                     "--print-records"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    QuillmarkProcess tracker(args, Here());
    ASSERT_TRUE(
        tracker.WaitForLog("EventTracker::start() - get into loop", std::chrono::seconds(30)));
    ASSERT_EQ(::kill(tracker.pid(), SIGTERM), 0);
    ProcessResult r = tracker.Wait();
    const auto said = [&r](const std::string& line) {
      return r.err.find(line) != std::string::npos;
    };
    switch (c.want) {
      case kFanotifyChosen:
        EXPECT_TRUE(said(fanotify_chosen)) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        break;
      case kEbpfChosen:
        // No fallback: where the named eBPF source cannot open here, the run says so and fails.
        EXPECT_TRUE(said(ebpf_chosen) || said(ebpf_not_built)) << r.err;
        EXPECT_FALSE(said(fanotify_chosen)) << r.err;
        EXPECT_TRUE(r.exit_code == 0 ||
                    (r.exit_code == 1 && said("The event source could not be opened")))
            << r.err;
        break;
      case kDefault:
        EXPECT_TRUE(said(ebpf_default) || said(ebpf_fallback)) << r.err;
        EXPECT_FALSE(said(ebpf_chosen) || said(fanotify_chosen)) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        break;
    }
  }
}

#ifdef QM_SERVER_BINARY
namespace {

// A free loopback port: the server that the tracker finds down at first must come up on the address
// tracker.conf names.
int FreePort(const fs::path& dir, const std::string& db) {
  ServerProcess probe;
  if (!probe.Start({"--db", db}, (dir / "probe.log").string())) return 0;
  const int port = probe.port();
  probe.Stop();
  return port;
}

// The sid the tracker's sign-in was granted, from its log; 0 when none was.
int GrantedSid(const std::string& log) {
  const std::string mark = "InitWithUserCredential() return_code[0] sid[";
  const size_t at = log.find(mark);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

}  // namespace

TEST_F(HeadlessTest, RunWhileTheServerIsDownReachesItUnderTheNextSignInsSession) {
  const std::string db = (dir_ / "server.db").string();
  std::string output;
  ASSERT_EQ(ServerProcess::RunToEnd({"adduser", "--db", db, "alice"}, "s3cret pass\n", &output), 0)
      << output;
  const int port = FreePort(dir_, db);
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  WriteConf("SERVERURI http://" + address + "\nUSERNAME alice\nPASSWORD s3cret pass\n" +
            "NOTRACE calc.exe\n");
  WriteEvents();
  const std::vector<std::string> args = {"--headless", "--process", "^notepad",  "--paths",
                                         "alice",      "--events",  "events.xml"};

  // The server is down: no sign-in, every record is made with sid 0 and spooled.
  ProcessResult first = RunQuillmark(args, Here());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("records: 0 sent, 7 spooled, 0 lost\n"), std::string::npos) << first.err;
  ASSERT_TRUE(fs::exists(dir_ / "file_log.txt"));

  // The server is back: the next run signs in and its re-send carries the records under the
  // session that sign-in opened. Nothing is quarantined.
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--db", db, "--listen", address}, (dir_ / "server.log").string()))
      << server.Log();
  run_events::WriteFile((dir_ / "events.xml").string(), {});
  ProcessResult second = RunQuillmark(args, Here());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("records: 0 sent, 0 spooled, 0 lost, 7 re-sent from the spool\n"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(fs::exists(dir_ / "file_log.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "file_log.bad.txt"));
  const int sid = GrantedSid(second.err);
  ASSERT_NE(sid, 0) << second.err;

  // What the server stored: every record once, all of them under that session.
  httplib::Client client("127.0.0.1", port);
  httplib::Result login = client.Post(
      "/tracker/service/get/session/",
      "{\"mode\":\"login\", \"os_type\": \"W\", \"version\": \"0.2.4\", \"credentials\" "
      ":{\"name\":\"alice\",\"password\":\"s3cret pass\"}}",
      "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = login->body.substr(login->body.rfind('|') + 1);
  httplib::Result sessions =
      client.Get("/tracker/api/sessions?with_records=1", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(sessions && sessions->status == 200);
  const nlohmann::json items = nlohmann::json::parse(sessions->body).at("items");
  ASSERT_EQ(items.size(), 1u) << sessions->body;
  EXPECT_EQ(items[0].at("sid"), sid);
  EXPECT_EQ(items[0].at("process_records"), 4);
  EXPECT_EQ(items[0].at("file_records"), 3);
}
#endif
