// Tracking run control, driven end to end through the replay source: the run's thread, the
// dispatcher thread and the replay's delivery thread are all real. Records are taken from the
// dispatcher's record sink in queue order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/Configuration.h"
#include "dispatch/RecordSink.h"
#include "eventlog/EventLogger.h"
#include "eventlog/ReplaySource.h"
#include "session/SessionState.h"
#include "support/TempDir.h"
#include "tracking/PageMessenger.h"
#include "tracking/RunEvents.h"
#include "tracking/TrackingRun.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class RecordingMessenger : public PageMessenger {
 public:
  void sendMessageToRenderer(const std::string& name, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(name + " " + text);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The run's own notices, without the dispatcher's progress ("addLog").
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& m : Messages()) {
      if (m.rfind("addLog ", 0) != 0) out.push_back(m);
    }
    return out;
  }
  bool Has(const std::string& name) {
    for (const auto& m : Messages()) {
      if (m.rfind(name + " ", 0) == 0) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;  // guarded by mutex_
};

// Records handed to the sink, as short summaries: "EXEC 100 ptgid 100", "READ 100 C:/x".
std::mutex g_recordsMutex;
std::vector<std::string> g_records;  // guarded by g_recordsMutex

void CaptureRecords(const std::vector<std::string>& records) {
  std::lock_guard<std::mutex> lock(g_recordsMutex);
  for (const auto& text : records) {
    nlohmann::json r = nlohmann::json::parse(text);  // every record is one JSON object
    std::string s = r.at("type").get<std::string>() + " " + r.at("pid").get<std::string>();
    if (r.at("mode") == "P") {
      s += " ptgid " + r.at("ptgid").get<std::string>();
    } else {
      s += " " + r.at("filepath").get<std::string>();
      if (r.at("update") != "0") s += " update";
    }
    g_records.push_back(s);
  }
}

std::vector<std::string> TakeRecords() {
  std::lock_guard<std::mutex> lock(g_recordsMutex);
  std::vector<std::string> out;
  out.swap(g_records);
  return out;
}

bool RecordsInclude(const std::string& record) {
  std::lock_guard<std::mutex> lock(g_recordsMutex);
  return std::find(g_records.begin(), g_records.end(), record) != g_records.end();
}

// A typed source that is behind, as a live source is after a burst: it delivers the creation of
// its first process at once and the rest of what it holds only when it is closed (the run's stop),
// on its own thread, before Close returns.
class BehindSource : public EventSource {
 public:
  struct Event {
    TrackedEventKind kind;
    int32_t pid, ppid;
    std::string image, path;
  };
  BehindSource(Event first, std::vector<Event> backlog)
      : first_(std::move(first)), backlog_(std::move(backlog)) {}
  ~BehindSource() override { Close(); }
  uint32_t Start(const std::string& /*query*/, EventIntake& intake) override {
    intake_ = &intake;
    thread_ = std::thread([this] {
      Deliver(first_);
      std::unique_lock<std::mutex> lock(mutex_);
      closing_.wait(lock, [this] { return closed_; });
      for (const Event& e : backlog_) Deliver(e);
    });
    return 0;
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    closing_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return false; }

 private:
  // The event's texts: short ASCII, never cut.
  class Texts final : public TrackedEventText {
   public:
    explicit Texts(const Event& e) : event_(e) {}
    void Copy(TrackedText which, char* out, size_t size, bool* cut) const override {
      std::string text;
      if (which == TrackedText::kTime) text = "2026-03-02T09:15:00.0000000Z";
      if (which == TrackedText::kImage || which == TrackedText::kCommandLine) text = event_.image;
      if (which == TrackedText::kPath) text = event_.path;
      if (cut != nullptr) *cut = text.size() >= size;
      text.resize(std::min(text.size(), size - 1));
      std::memcpy(out, text.c_str(), text.size() + 1);
    }

   private:
    const Event& event_;
  };

  void Deliver(const Event& e) {
    Texts text(e);
    TrackedEvent event;
    event.kind = e.kind;
    event.pid = e.pid;
    event.ppid = e.ppid;
    event.access_mask = kAccessReadData;
    event.text = &text;
    intake_->Deliver(event);
  }

  const Event first_;
  const std::vector<Event> backlog_;
  EventIntake* intake_ = nullptr;
  std::mutex mutex_;
  std::condition_variable closing_;
  bool closed_ = false;  // under mutex_
  std::thread thread_;
};

const char kNotepad[] = "C:\\Windows\\System32\\notepad.exe";
const char kCalc[] = "C:\\Windows\\System32\\calc.exe";
const char kCmd[] = "C:\\Windows\\System32\\cmd.exe";

class RunControlTest : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = MakeTempDir("qm-run");
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    std::ofstream("tracker.conf") << "";
    GetSessionState().sid.store(7);
    TakeRecords();
    SetRecordSink(CaptureRecords);
  }
  void TearDown() override {
    SetRecordSink(nullptr);
    SetEventSourceFactory({});
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Replays `events` through a run with the given patterns, stops it once the last event has
  // been decoded, and returns the records of the run.
  std::vector<std::string> RunReplay(const std::vector<std::string>& events, const char* pvalue,
                                     const char* fvalue, RecordingMessenger* messenger = nullptr) {
    run_events::WriteFile("events.xml", events);
    std::atomic<ReplaySource*> source{nullptr};
    SetEventSourceFactory([&source] {
      auto replay = std::make_unique<ReplaySource>("events.xml");
      source.store(replay.get());
      return replay;
    });
    TrackingRun tracking(messenger);
    std::thread run([&] { tracking.Run(pvalue, fvalue); });
    // The source lives until the run closes the subscription, which it does only after the stop.
    EXPECT_TRUE(WaitUntil([&] {
      ReplaySource* s = source.load();
      return s != nullptr && s->Finished();
    }));
    tracking.RequestStop();
    run.join();
    EXPECT_FALSE(tracking.active());
    return TakeRecords();
  }

  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(RunControlTest, PatternsChooseTreesAndFiles) {
  // notepad (0x64) starts cmd (0x65); calc (0x66) runs on its own. Each touches one file.
  const std::vector<std::string> events = {
      run_events::Exec(0, 0x64, 0x4, kNotepad, "notepad.exe a.txt"),
      run_events::Exec(10, 0x65, 0x64, kCmd, "cmd.exe"),
      run_events::Exec(20, 0x66, 0x4, kCalc, "calc.exe"),
      run_events::Access(30, 0x64, "C:\\docs\\a.txt", 0x1),
      run_events::Access(40, 0x65, "C:\\tmp\\b.log", 0x2),
      run_events::Access(50, 0x66, "C:\\docs\\c.txt", 0x1),
      run_events::Exit(60, 0x65, kCmd),
      run_events::Exit(70, 0x64, kNotepad),
      run_events::Exit(80, 0x66, kCalc),
  };
  struct Case {
    const char* name;
    const char* pvalue;
    const char* fvalue;
    std::vector<std::string> records;
  } cases[] = {
      {"empty patterns trace every tree and every file",
       "",
       "",
       {"EXEC 100 ptgid 100", "EXEC 101 ptgid 100", "EXEC 102 ptgid 102",
        "READ 100 C:\\docs\\a.txt", "WRITE 101 C:\\tmp\\b.log", "READ 102 C:\\docs\\c.txt",
        "WRITE 101 C:\\tmp\\b.log update", "EXIT 101 ptgid 100", "EXIT 100 ptgid 100",
        "EXIT 102 ptgid 102"}},
      {"process pattern roots one tree, empty path pattern passes all",
       "^notepad",
       "",
       {"EXEC 100 ptgid 100", "EXEC 101 ptgid 100", "READ 100 C:\\docs\\a.txt",
        "WRITE 101 C:\\tmp\\b.log", "WRITE 101 C:\\tmp\\b.log update", "EXIT 101 ptgid 100",
        "EXIT 100 ptgid 100"}},
      {"path pattern keeps matching files only",
       "",
       "docs",
       {"EXEC 100 ptgid 100", "EXEC 101 ptgid 100", "EXEC 102 ptgid 102",
        "READ 100 C:\\docs\\a.txt", "READ 102 C:\\docs\\c.txt", "EXIT 101 ptgid 100",
        "EXIT 100 ptgid 100", "EXIT 102 ptgid 102"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunReplay(events, c.pvalue, c.fvalue), c.records);
  }
}

TEST_F(RunControlTest, AStopGoesToItsOwnRunOnly) {
  // The first run is asked to stop and ends; the next run, a new object, does not see that stop.
  RecordingMessenger page;
  run_events::WriteFile("events.xml", {run_events::Exec(0, 0x64, 0x4, kNotepad, "notepad.exe")});
  std::atomic<ReplaySource*> source{nullptr};
  SetEventSourceFactory([&] {
    auto replay = std::make_unique<ReplaySource>("events.xml");
    source.store(replay.get());
    return replay;
  });
  {
    TrackingRun first(nullptr);
    first.RequestStop();
    EXPECT_TRUE(first.Run("", ""));
  }
  TakeRecords();
  source.store(nullptr);
  TrackingRun second(&page);
  std::thread run([&] { second.Run("", ""); });
  ASSERT_TRUE(WaitUntil([&] { return page.Has("start"); }));
  // The run goes on: it decodes the replay and keeps the process watched until its own stop.
  ASSERT_TRUE(WaitUntil([&] {
    ReplaySource* s = source.load();
    return s != nullptr && s->Finished();
  }));
  EXPECT_TRUE(second.active());
  EXPECT_FALSE(second.ended());
  EXPECT_FALSE(page.Has("stop"));
  second.RequestStop();
  second.WaitUntilEnded();
  run.join();
  EXPECT_EQ(TakeRecords(), (std::vector<std::string>{"EXEC 100 ptgid 100", "EXIT 100 ptgid 100"}));
  EXPECT_EQ(page.Notices(),
            (std::vector<std::string>{
                "start {\"return_code\": \"0\", \"return_message\": \"Service Started\"}",
                "stop {\"return_code\": \"0\", \"return_message\": \"Service Stopped\"}"}));
}

TEST_F(RunControlTest, StopAskedBeforeTheRunWaitsStillEndsIt) {
  // Asked before Run is called, and asked while the run subscribes (before its wait): either way
  // the stop is kept, and Run returns by itself after a complete start and take-down.
  run_events::WriteFile("events.xml", {run_events::Exec(0, 0x64, 0x4, kNotepad, "notepad.exe")});
  for (bool during_start : {false, true}) {
    SCOPED_TRACE(during_start ? "during the start" : "before Run");
    RecordingMessenger page;
    TrackingRun tracking(&page);
    SetEventSourceFactory([&] {
      if (during_start) tracking.RequestStop();
      return std::make_unique<ReplaySource>("events.xml");
    });
    if (!during_start) tracking.RequestStop();
    EXPECT_TRUE(tracking.Run("", ""));  // on this thread: nothing else could stop it
    EXPECT_TRUE(tracking.ended());
    EXPECT_FALSE(tracking.active());
    TakeRecords();
    EXPECT_EQ(page.Notices().size(), 2u);
  }
}

TEST_F(RunControlTest, StopDuringStartUpEndsTheRunAtItsLoop) {
  RecordingMessenger page;
  run_events::WriteFile("events.xml", {run_events::Exec(0, 0x64, 0x4, kNotepad, "notepad.exe")});
  TrackingRun tracking(&page);
  SetEventSourceFactory([&tracking] {
    tracking.RequestStop();  // arrives while the run subscribes, before its loop
    return std::make_unique<ReplaySource>("events.xml");
  });
  testing::internal::CaptureStderr();
  tracking.Run("", "");  // returns by itself
  std::string log = testing::internal::GetCapturedStderr();
  TakeRecords();
  EXPECT_EQ(page.Notices().size(), 2u);
  size_t at = 0;
  for (const char* line :
       {"[TRACKER] EventTracker::EventTracker()\n",
        "[TRACKER] EventTracker::start() pvalue[] fvalue[]\n",
        "[TRACKER] EventTracker::start() - sent out start message to webapp\n",
        "[TRACKER] EventTracker::start() - get into loop\n", "[TRACKER] EventLogger out step 1\n",
        "[TRACKER] EventLogger out step 2\n", "[TRACKER] EventLogger out step 3\n",
        "[TRACKER] EventLogger out step 4\n", "[TRACKER] EventLogger out gracefully\n",
        "[TRACKER] EventTracker::~EventTracker()\n"}) {
    SCOPED_TRACE(line);
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found;
  }
}

TEST_F(RunControlTest, FailedSubscriptionStillReportsStartedThenStopped) {
  RecordingMessenger page;
  SetEventSourceFactory({});  // no source: the subscription fails with "channel not found"
  testing::internal::CaptureStderr();
  TrackingRun tracking(&page);
  tracking.Run("^notepad", "");  // the failed subscription asks for the stop itself
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(page.Notices(),
            (std::vector<std::string>{
                "start {\"return_code\": \"0\", \"return_message\": \"Service Started\"}",
                "stop {\"return_code\": \"0\", \"return_message\": \"Service Stopped\"}"}));
  EXPECT_NE(log.find("Channel Security was not found."), std::string::npos) << log;
  EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(RunControlTest, TwoRunsInSequenceSeeNothingOfEachOther) {
  // Run 1 watches notepad 0x64 and closes it at the stop.
  EXPECT_EQ(RunReplay({run_events::Exec(0, 0x64, 0x4, kNotepad, "notepad.exe")}, "^notepad", ""),
            (std::vector<std::string>{"EXEC 100 ptgid 100", "EXIT 100 ptgid 100"}));
  // Run 2 hears of 0x64 again: its file access, a child and its exit belong to no watched tree.
  EXPECT_EQ(RunReplay({run_events::Access(0, 0x64, "C:\\docs\\a.txt", 0x1),
                       run_events::Exec(10, 0x65, 0x64, kCmd, "cmd.exe"),
                       run_events::Exit(20, 0x64, kNotepad)},
                      "^notepad", ""),
            std::vector<std::string>{});
}

// What the source still holds at the stop is delivered while the run's trees are whole: a child
// forked and exec'd by a watched root, its read and both exits, all in the root's tree.
TEST_F(RunControlTest, WhatTheSourceHoldsAtTheStopGoesIntoTheRunsTrees) {
  using Kind = TrackedEventKind;
  SetEventSourceFactory([] {
    return std::make_unique<BehindSource>(
        BehindSource::Event{Kind::kProcessCreated, 100, 4, kNotepad, ""},
        std::vector<BehindSource::Event>{
            {Kind::kProcessCreated, 200, 100, kNotepad, ""},
            {Kind::kProcessCreated, 200, 100, kCalc, ""},
            {Kind::kFileAccessed, 200, 0, kCalc, "C:\\docs\\a.txt"},
            {Kind::kProcessExited, 200, 0, kCalc, ""},
            {Kind::kProcessExited, 100, 0, kNotepad, ""},
        });
  });
  TrackingRun tracking(nullptr);
  std::thread run([&] { tracking.Run("^notepad", ""); });
  EXPECT_TRUE(WaitUntil([] { return RecordsInclude("EXEC 100 ptgid 100"); }));
  tracking.RequestStop();
  run.join();
  EXPECT_EQ(TakeRecords(),
            (std::vector<std::string>{"EXEC 100 ptgid 100", "EXEC 200 ptgid 100",
                                      "EXEC 200 ptgid 100", "READ 200 C:\\docs\\a.txt",
                                      "EXIT 200 ptgid 100", "EXIT 100 ptgid 100"}));
}

TEST_F(RunControlTest, StartWhileARunIsActiveIsRefused) {
  RecordingMessenger first;
  RecordingMessenger second;
  run_events::WriteFile("events.xml", {run_events::Exec(0, 0x64, 0x4, kNotepad, "notepad.exe")});
  SetEventSourceFactory([] { return std::make_unique<ReplaySource>("events.xml"); });
  TrackingRun first_run(&first);
  std::thread run([&] { first_run.Run("", "", 12); });
  ASSERT_TRUE(WaitUntil([&] { return first.Has("start"); }));
  EXPECT_EQ(GetSessionState().sid.load(), 12);  // set as the run began

  testing::internal::CaptureStderr();
  TrackingRun second_run(&second);
  EXPECT_FALSE(second_run.Run("^calc", "", 99));  // returns at once
  EXPECT_TRUE(second_run.ended());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[TRACKER] [ERROR] RunTracker() - a tracking run is in progress; start "
                     "refused pvalue[^calc] fvalue[]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("EventTracker::EventTracker()"), std::string::npos);
  EXPECT_TRUE(second.Messages().empty());
  EXPECT_TRUE(first_run.active());
  EXPECT_FALSE(second_run.active());
  EXPECT_EQ(GetSessionState().sid.load(), 12) << "a refused start changed the running run's sid";

  first_run.RequestStop();
  run.join();
  TakeRecords();
  EXPECT_EQ(first.Notices().size(), 2u);
}

}  // namespace
