/*
 * Checks the life of a process entry in the dispatcher: EXEC or FORK records when it is created,
 * EXIT when it is flushed, and the run's process total at the end. A pid has to be made known
 * through the helper before insertProcessLog accepts it. The entry then keeps the texts, the tree
 * root and the file accesses, and the EXIT record is built from it when the process is retired or
 * FlushProcessLog is called. The tests read the outcome from the drained push log, the captured
 * standard error or the stored entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/RunTotals.h"
#include "support/TrackingFixture.h"

namespace {

using ProcessLogRecords = TrackingFixture;

// The names stand in the order in which the record text carries them.
const std::vector<std::string> kProcessKeys = {
    "mode", "sid",        "type", "ppid",    "ptgid", "pid",       "tgid",       "pname",
    "comm", "executable", "cwd",  "cmdline", "ids",   "exit_code", "event_time", "tz_hours"};

TEST_F(ProcessLogRecords, ExecAndExitRecordsByteForByte) {
  // Needed before the insert: without it insertProcessLog only logs that the entry doesn't exist
  // and queues nothing.
  helper->AddActiveProcess(100, 4);
  // These texts go in raw, and the record builder escapes them, unlike the path of a file access
  // record. The null argument leaves no text, and cwd is expected empty.
  dispatcher->insertProcessLog(kProcessExec, 4, 100, -1, "alice", "note.exe", "C:\\Win\\note.exe",
                               nullptr, "note.exe \"a b.txt\"", "2026-01-02T03:04:05.1Z", -9);
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            "{\"mode\": \"P\", \"sid\": \"42\", \"type\": \"EXEC\", \"ppid\": \"4\", \"ptgid\": "
            "\"100\", \"pid\": \"100\", \"tgid\": \"\",\"pname\": \"note.exe\", \"comm\": "
            "\"note.exe\", \"executable\": \"C:\\\\Win\\\\note.exe\", \"cwd\": \"\", \"cmdline\": "
            "\"note.exe \\\"a b.txt\\\"\", \"ids\": \"alice\", \"exit_code\": \"\", "
            "\"event_time\": \"2026-01-02T03:04:05.1Z\", \"tz_hours\": \"-9\"}");
  auto exec = ParseRecord(records[0]);
  EXPECT_EQ(KeysOf(exec), kProcessKeys);
  EXPECT_EQ(exec["executable"], "C:\\Win\\note.exe");
  EXPECT_EQ(exec["cmdline"], "note.exe \"a b.txt\"");

  // The session changes before the exit: the EXIT record carries the new id.
  GetSessionState().sid = 43;
  Exit(100, "2026-01-02T03:04:09.2Z");
  // Exit only marks the end. The EXIT record comes from the retirement pass, once the clock has
  // moved on by the delay of 2000 ms.
  now += 2000;
  helper->ApplyPeriodicProcessRetirement();
  records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 1u);
  auto exit = ParseRecord(records[0]);
  EXPECT_EQ(KeysOf(exit), kProcessKeys);
  EXPECT_EQ(exit["sid"], "43");
  EXPECT_EQ(exit["type"], "EXIT");
  // Exit was given just the pid and the time, so the parent, the root and the texts must come from
  // the entry stored at the EXEC.
  EXPECT_EQ(exit["ppid"], "4");
  EXPECT_EQ(exit["ptgid"], "100");
  EXPECT_EQ(exit["pname"], "note.exe");
  EXPECT_EQ(exit["cmdline"], "note.exe \"a b.txt\"");
  EXPECT_EQ(exit["event_time"], "2026-01-02T03:04:09.2Z");
  EXPECT_EQ(exit["tz_hours"], "-9");
  EXPECT_EQ(exit["cwd"], "");
  EXPECT_EQ(exit["tgid"], "");
  EXPECT_EQ(exit["exit_code"], "");
}

// A child takes over its parent's ptgid instead of the parent's pid, so 202 gets 200 although its
// parent is 201. A process whose parent has no entry becomes its own root, as 300 does under 77.
TEST_F(ProcessLogRecords, TreeRootIsCarriedToTheGrandchild) {
  Create(200, 4, "root.exe");  // parent 4 not watched: a root of its own
  Create(201, 200, "child.exe");
  Create(202, 201, "grand.exe");
  Create(300, 77, "other.exe");
  EXPECT_EQ(dispatcher->getPtgid(200), 200);
  EXPECT_EQ(dispatcher->getPtgid(201), 200);
  EXPECT_EQ(dispatcher->getPtgid(202), 200);
  EXPECT_EQ(dispatcher->getPtgid(300), 300);
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 4u);
  const char* ptgids[] = {"200", "200", "200", "300"};
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(ParseRecord(records[i])["ptgid"], ptgids[i]);
}

// None of these calls may create an entry or queue a record for a pid that was never made known:
// 55 exits, 56 executes and 57 is flushed.
TEST_F(ProcessLogRecords, MissingEntriesAreLoggedAndSkipped) {
  testing::internal::CaptureStderr();
  dispatcher->insertProcessLog(kProcessExit, 0, 55, -1, "alice", nullptr, nullptr, nullptr, nullptr,
                               "t", 0);
  dispatcher->insertProcessLog(kProcessExec, 1, 56, -1, "alice", "a.exe", "a.exe", nullptr, "a.exe",
                               "t", 0);
  dispatcher->FlushProcessLog(57, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[TRACKER] [ERROR] EventDispatcher::insertProcessLog() pid[55] - no such pid"),
            std::string::npos);
  EXPECT_NE(log.find("[TRACKER] EventDispatcher::insertProcessLog() process_log doesn't exist..."),
            std::string::npos);
  EXPECT_NE(log.find("[TRACKER] [ERROR] EventDispatcher::FlushProcessLog() pid[57] no such pid"),
            std::string::npos);
  EXPECT_TRUE(DrainPushLog(*dispatcher).empty());

  // getPtgid of an unknown pid answers 0 and leaves an empty entry behind.
  EXPECT_EQ(dispatcher->getPtgid(58), 0);
  const std::optional<ProcessLog> entry = dispatcher->FindProcessLog(58);
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->exec_sent);
  // The single entry is the one getPtgid made for 58; the calls for 55, 56 and 57 left none
  // behind.
  EXPECT_EQ(dispatcher->ProcessLogCount(), 1u);
}

// A second EXEC before retirement reuses the entry. The parent changes from 300 to 301 and the
// texts are replaced, but the root stays 400 and the write w1 survives, so it is still closed at
// the flush.
TEST_F(ProcessLogRecords, RecreationOverwritesTextsButKeepsRootAndAccesses) {
  Create(400, 300, "first.exe");
  dispatcher->insertFileAccessLog(400, "C:\\\\w.txt", -1, false, "w1", 0, "C:\\w.txt");
  Exit(400);
  dispatcher->insertProcessLog(kProcessExec, 301, 400, -1, "bob", "second.exe", "second.exe",
                               nullptr, "second.exe", "t2", 3);
  {
    const ProcessLog entry = dispatcher->FindProcessLog(400).value();
    EXPECT_EQ(entry.ppid, 301);
    EXPECT_EQ(entry.ptgid, 400);
    EXPECT_EQ(entry.pname, "second.exe");
    EXPECT_FALSE(entry.end_time.has_value());
    EXPECT_EQ(entry.file_access_logs.size(), 1u);
  }
  dispatcher->FlushProcessLog(400, false);
  dispatcher->FlushProcessLog(400, false);  // the second finds nothing
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(ParseRecord(records[0])["type"], "EXEC");
  EXPECT_EQ(ParseRecord(records[1])["mode"], "FA");
  EXPECT_EQ(ParseRecord(records[2])["pname"], "second.exe");
  auto closing = ParseRecord(records[3]);
  EXPECT_EQ(closing["update"], "1");
  EXPECT_EQ(closing["event_time"], "w1");
  auto exit = ParseRecord(records[4]);
  EXPECT_EQ(exit["type"], "EXIT");
  EXPECT_EQ(exit["event_time"], "");  // the re-creation cleared the end time
  EXPECT_EQ(exit["ids"], "bob");
}

// Three processes are expected from four EXEC records: 500 as sh and then cc counts once, 501
// once, and the reused 500 once more as ld.
TEST_F(ProcessLogRecords, AForkAndItsExecAreOneProcessInTheRunsTotals) {
  Create(500, 1, "sh");
  // The fork's child replaces itself with another program: a second EXEC of the same entry.
  dispatcher->insertProcessLog(kProcessExec, 1, 500, -1, "alice", "cc", "/usr/bin/cc", nullptr,
                               "cc -c a.c", "t1", 0);
  Create(501, 500, "as");
  // The pid is reused by a new process after the first one was retired.
  Exit(500);
  dispatcher->FlushProcessLog(500, false);
  // Takes the pid out of the helper as well, so that the next Create is a new process and not
  // another EXEC of the old one.
  helper->RemoveActiveProcess(500);
  Create(500, 1, "ld");
  EXPECT_EQ(DrainPushLog(*dispatcher).size(), 5u);  // four EXEC records, one EXIT
  // Both pointers are cleared first, since the objects behind them do not outlive core.
  helper = nullptr;
  dispatcher = nullptr;
  core.reset();  // the dispatcher stores the run's totals as it goes
  EXPECT_EQ(GetLastRunTotals().processes, 3);
}

// File accesses alone are enough for an entry, but with no EXEC recorded the flush queues no EXIT
// either. The closing writes come in path order, not in the order of the accesses.
TEST_F(ProcessLogRecords, FlushWithoutCreationQueuesOnlyClosingWrites) {
  helper->AddActiveProcess(450, 1);
  dispatcher->insertFileAccessLog(450, "C:\\\\b.txt", -1, false, "wb", 0, "C:\\b.txt");
  dispatcher->insertFileAccessLog(450, "C:\\\\a.txt", -1, false, "wa", 0, "C:\\a.txt");
  DrainPushLog(*dispatcher);
  dispatcher->FlushProcessLog(450, false);
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(ParseRecord(records[0])["filepath"], "C:\\a.txt");  // byte-wise path order
  EXPECT_EQ(ParseRecord(records[1])["filepath"], "C:\\b.txt");
}

TEST_F(ProcessLogRecords, EveryRecordIsValidJsonWhateverTheValues) {
  // A long multi-byte command line and executable: escaped fields are cut at 4095 bytes (a
  // command line only past the room of 8,191 bytes escaped) and the record at 8191 bytes beside
  // its command line, never inside an escape or a character.
  std::string euro_quotes;
  // Each round adds 4 bytes, or 5 once the quote is escaped. That makes 6000 bytes raw and 7500
  // escaped, above 4095 but below 8191, so this command line must stay whole.
  for (int i = 0; i < 1500; ++i) euro_quotes += "\xe2\x82\xac\"";
  std::string huge;
  // Eight copies make 48000 bytes, which cannot fit and must be cut.
  for (int i = 0; i < 8; ++i) huge += euro_quotes;
  // Each backslash doubles when escaped, so the 3000 here alone take 6000 bytes and pass the field
  // limit of 4095.
  std::string controls = "tab\there\nline\x01" + std::string(3000, '\\');
  struct Case {
    const char* name;
    std::string executable;
    std::string cmdline;
    std::string uid;
    // Whether a cut is expected; it is then logged, and the record holds a shorter command line.
    bool cut;
  } cases[] = {
      {"controls", "C:\\a\tb.exe", "a\r\nb\x1f", "al\"ice", false},
      {"command line over 4 KiB whole", "x.exe", euro_quotes, "alice", false},
      {"cmdline over its field", "x.exe", huge, "alice", true},
      {"record over its limit", controls + controls, huge, "alice", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper->AddActiveProcess(900, 1);
    testing::internal::CaptureStderr();
    dispatcher->insertProcessLog(kProcessExec, 1, 900, -1, c.uid.c_str(), "x.exe",
                                 c.executable.c_str(), nullptr, c.cmdline.c_str(), "t", 0);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> records = DrainPushLog(*dispatcher);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LE(records[0].size(), kMaxProcessRecord);
    // Parsing is a check in itself: a cut between a backslash and its quote would escape the
    // closing quote and leave broken JSON.
    auto record = ParseRecord(records[0]);
    EXPECT_EQ(KeysOf(record), kProcessKeys);
    EXPECT_EQ(record["ids"], c.uid);
    const std::string cmdline = record["cmdline"].get<std::string>();
    const std::string executable = record["executable"].get<std::string>();
    if (c.cut) {
      EXPECT_NE(log.find("cut from["), std::string::npos);
      EXPECT_EQ(c.cmdline.compare(0, cmdline.size(), cmdline), 0) << "kept a prefix";
      EXPECT_LT(cmdline.size(), c.cmdline.size());
      // No check that the executable got shorter, because in one of the cut cases it is just
      // "x.exe" and stays whole.
      EXPECT_EQ(c.executable.compare(0, executable.size(), executable), 0);
    } else {
      EXPECT_EQ(cmdline, c.cmdline);
      EXPECT_EQ(executable, c.executable);
    }
    dispatcher->FlushProcessLog(900, false);
    records = DrainPushLog(*dispatcher);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_LE(records[0].size(), kMaxProcessRecord);
    ParseRecord(records[0]);
    // With no delay the pass retires 900 at once, so that the next case can add the same pid
    // afresh. The delay is put back afterwards for the same reason.
    helper->retirement_delay_ms = 0;
    helper->MarkProcessExit(900);
    helper->ApplyPeriodicProcessRetirement();
    helper->retirement_delay_ms = 2000;
  }
}

// Code 7 must queue nothing, whether it goes through the entry or straight to the record builder.
// The FORK at the end shows that the pid itself was usable.
TEST_F(ProcessLogRecords, UnknownTypeCodesBuildNothing) {
  helper->AddActiveProcess(950, 1);
  dispatcher->insertProcessLog(7, 1, 950, -1, "alice", "a.exe", "a.exe", nullptr, "a", "t", 0);
  dispatcher->sendMessageForProcessToPushLog(7, 1, 950, 950, "alice", "a.exe", "a.exe", nullptr,
                                             "a", "t", 0);
  dispatcher->insertProcessLog(kProcessFork, 1, 950, -1, "alice", "a.exe", "a.exe", nullptr, "a",
                               "t", 0);
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ParseRecord(records[0])["type"], "FORK");
}

}  // namespace
