/*
 * Checks how an exited process stays watched for a grace time and is then retired with an EXIT
 * record. The tests set the tick `now` by hand, queue exits through Exit or MarkProcessExit, and
 * trigger a retirement pass through ApplyPeriodicProcessRetirement or a lookup with
 * IsActiveProcess. The outcome is read from the active table, the records taken by DrainPushLog
 * and the text logged to stderr. Draining takes records out, so a test drains before the step it
 * examines to keep earlier ones out of its counts. The last test runs the same path from two
 * threads.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/TrackingFixture.h"

namespace {

using WatchedProcess = TrackingFixture;

// Keeps order and repeats, so one comparison checks both how many records came and in what
// sequence.
std::vector<std::string> TypesOf(const std::vector<std::string>& records) {
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(ParseRecord(r)["type"].get<std::string>());
  return types;
}

// Elapsed time has to survive the 32-bit tick wrap: 0xFFFFFF00 + 2000 is 1744, still 2000 ms after
// the exit. In the last case `now` is 4995 against an exit at 5000; a plain unsigned difference
// would be 4294967291 and retire the process at once.
TEST_F(WatchedProcess, RetirementWaitsForTheDelayAcrossTickWrap) {
  struct Case {
    const char* name;
    uint32_t exit_tick;
    uint32_t later;  // tick of the retirement pass, relative to exit_tick
    bool retired;
  } cases[] = {
      {"1999 ms keeps", 5000, 1999, false},
      {"2000 ms retires", 5000, 2000, true},
      {"wrap, 1999 ms keeps", 0xFFFFFF00u, 1999, false},
      {"wrap, 2000 ms retires", 0xFFFFFF00u, 2000, true},
      {"tick behind the exit keeps", 5000, 0xFFFFFFFBu /* 5 ms before */, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.exit_tick - 10;
    Create(700, 1, "a.exe");
    now = c.exit_tick;
    Exit(700);
    // Takes the EXEC record out, so that the count below sees only what retirement adds.
    DrainPushLog(*dispatcher);
    now = c.exit_tick + c.later;
    // The lookup itself runs the retirement pass, so no separate call is needed before it.
    EXPECT_EQ(helper->IsActiveProcess(700), !c.retired);
    std::vector<std::string> records = DrainPushLog(*dispatcher);
    EXPECT_EQ(records.size(), c.retired ? 1u : 0u);
    if (c.retired) {
      EXPECT_EQ(ParseRecord(records[0])["type"], "EXIT");
    }
    // Clear the table for the next case.
    helper->retirement_delay_ms = 0;
    // Past the exit in every case, also the last, where the tick stood 5 ms before it.
    now = c.exit_tick + 5000;
    helper->ApplyPeriodicProcessRetirement();
    helper->retirement_delay_ms = 2000;
    DrainPushLog(*dispatcher);
    EXPECT_TRUE(helper->GetActiveProcesses().empty());
  }
}

TEST_F(WatchedProcess, DelayZeroRetiresEveryEntryInQueueOrder) {
  // Neither ascending nor descending, so queue order can be told from the sorted order
  // GetActiveProcesses gives.
  for (int32_t pid : {30, 10, 20}) Create(pid, 1, "a.exe");
  for (int32_t pid : {30, 10, 20}) Exit(pid);
  EXPECT_EQ(helper->GetActiveProcesses(), (std::vector<int32_t>{10, 20, 30}));
  DrainPushLog(*dispatcher);

  helper->retirement_delay_ms = 0;
  testing::internal::CaptureStderr();
  helper->ApplyPeriodicProcessRetirement();
  std::string log = testing::internal::GetCapturedStderr();

  const char* prefix = "[TRACKER] EventTrackerHelper::ApplyPeriodicProcessRetirement() - ";
  size_t a = log.find(std::string(prefix) + "pid[30] is out (left_size: 3)");
  size_t b = log.find(std::string(prefix) + "pid[10] is out (left_size: 2)");
  size_t c = log.find(std::string(prefix) + "pid[20] is out (left_size: 1)");
  // A missing line must stop the test here: npos is the largest size_t, so the order checks below
  // could pass with it.
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(ParseRecord(records[0])["pid"], "30");
  EXPECT_EQ(ParseRecord(records[1])["pid"], "10");
  EXPECT_EQ(ParseRecord(records[2])["pid"], "20");
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}

TEST_F(WatchedProcess, ExitingPidStaysWatchedAndIsNotAddedAgain) {
  Create(500, 1, "old.exe");
  Exit(500);
  now += 1000;
  // The system reuses pid 500 during the grace time: the table keeps the old entry.
  helper->AddActiveProcess(500, 77);
  EXPECT_TRUE(helper->IsActiveProcess(500));
  {
    const std::optional<ProcessLog> entry = dispatcher->FindProcessLog(500);
    ASSERT_TRUE(entry.has_value());
    // Still the parent from Create, not the 77 passed with the reused pid.
    EXPECT_EQ(entry->ppid, 1);  // createProcessLog was not called
  }
  // A child created under the exiting process still joins its tree.
  Create(501, 500, "child.exe");
  EXPECT_EQ(dispatcher->getPtgid(501), 500);

  now += 1000;  // 2000 ms after the exit
  EXPECT_FALSE(helper->IsActiveProcess(500));
  EXPECT_TRUE(helper->IsActiveProcess(501));
  // One EXEC each for 500 and 501: the repeated add gave none, and 501 has not exited.
  EXPECT_EQ(TypesOf(DrainPushLog(*dispatcher)), (std::vector<std::string>{"EXEC", "EXEC", "EXIT"}));
}

TEST_F(WatchedProcess, SamePidQueuedTwiceIsRetiredOnceAndThenFoundMissing) {
  Create(600, 1, "a.exe");
  Exit(600);
  helper->MarkProcessExit(600);  // as the stop does for a process that already exited
  DrainPushLog(*dispatcher);
  now += 2000;
  testing::internal::CaptureStderr();
  helper->ApplyPeriodicProcessRetirement();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[TRACKER] [ERROR] EventDispatcher::FlushProcessLog() pid[600] no such pid"),
            std::string::npos);
  // The second queue entry finds the process gone and logs the error above instead of a second
  // EXIT.
  EXPECT_EQ(TypesOf(DrainPushLog(*dispatcher)), (std::vector<std::string>{"EXIT"}));
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}

TEST_F(WatchedProcess, EmptyTableStillRunsTheRetirementPass) {
  // A queued exit of a pid never added: the pass on IsActiveProcess drains it.
  helper->MarkProcessExit(9);
  now += 2000;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(helper->IsActiveProcess(9));
  std::string log = testing::internal::GetCapturedStderr();
  // left_size counts the exit queue including the entry being taken, not the table, which is empty
  // here.
  EXPECT_NE(log.find("pid[9] is out (left_size: 1)"), std::string::npos) << log;
}

// The decoder thread creates, exits and looks up processes while the dispatcher thread runs
// retirement passes and drains push_log. Every process yields exactly its EXEC and then its EXIT.
TEST_F(WatchedProcess, DecoderAndDispatcherThreadsShareTheTables) {
  constexpr int kProcesses = 400;
  std::atomic<bool> decoder_done{false};
  // Needs no lock: only the dispatcher thread appends until it is joined, then this thread does.
  std::vector<std::string> taken;

  std::thread decoder([&] {
    for (int i = 0; i < kProcesses; ++i) {
      const int32_t pid = 1000 + i;
      const int32_t parent = (i % 4 == 0) ? 1 : pid - 1;  // roots and children
      // A parent exits two rounds after its child is created (pid 1000 at i = 3, its child 1001 at
      // i = 1), so the lookup should succeed and all 400 get created.
      if (parent == 1 || helper->IsActiveProcess(parent))
        Create(pid, parent, "w.exe", "w.exe -o x");
      dispatcher->insertFileAccessLog(pid, "C:\\\\f.txt", -1, i % 2 == 0, "t", 0, "C:\\f.txt");
      if (i >= 3) Exit(pid - 3);
      now += 700;
    }
    decoder_done = true;
  });
  std::thread dispatcher_thread([&] {
    while (!decoder_done.load()) {
      helper->ApplyPeriodicProcessRetirement();
      for (auto& r : DrainPushLog(*dispatcher)) taken.push_back(std::move(r));
    }
  });
  decoder.join();
  dispatcher_thread.join();

  // The loop leaves the last three pids without an exit. Pids already waiting are queued again,
  // which adds no second EXIT.
  for (int32_t pid : helper->GetActiveProcesses()) helper->MarkProcessExit(pid);
  helper->retirement_delay_ms = 0;
  helper->ApplyPeriodicProcessRetirement();
  for (auto& r : DrainPushLog(*dispatcher)) taken.push_back(std::move(r));

  std::map<std::string, std::vector<std::string>> process_records;
  for (const auto& text : taken) {
    auto record = ParseRecord(text);
    if (record["mode"] == "P") {
      process_records[record["pid"].get<std::string>()].push_back(
          record["type"].get<std::string>());
    }
  }
  ASSERT_EQ(process_records.size(), static_cast<size_t>(kProcesses));
  for (const auto& [pid, types] : process_records) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(types, (std::vector<std::string>{"EXEC", "EXIT"}));
  }
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
  EXPECT_EQ(dispatcher->ProcessLogCount(), 0u);
}

}  // namespace
