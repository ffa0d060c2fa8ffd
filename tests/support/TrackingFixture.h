// A tracking core for one test: a run's EventDispatcher and EventTrackerHelper made together as a
// run makes them (TrackingRun::Core, which a subscription takes as its context), a tick count the
// test drives, and helpers that take and parse the queued records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dispatch/EventDispatcher.h"
#include "platform/Platform.h"
#include "session/SessionState.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/TrackingRun.h"

// Takes every queued record text, oldest first.
inline std::vector<std::string> DrainPushLog(EventDispatcher& dispatcher) {
  return dispatcher.TakeRecords();
}

// Parses one record keeping its key order; a record that is not a JSON object fails the test.
inline nlohmann::ordered_json ParseRecord(const std::string& text) {
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(text, nullptr, false);
  EXPECT_TRUE(record.is_object()) << "not a JSON object: " << text;
  return record;
}

inline std::vector<std::string> KeysOf(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

class TrackingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTickSource([this] { return now.load(); });
    GetSessionState().sid = 42;
    core = std::make_unique<TrackingRun::Core>(ConfigFile(), "", Page());
    dispatcher = &core->dispatcher;
    helper = &core->helper;
  }

  void TearDown() override {
    helper = nullptr;
    dispatcher = nullptr;
    core.reset();
    platform::SetTickSource(nullptr);
    GetSessionState().sid = 0;
  }

  // The configuration the helper reads; by default one that does not exist.
  virtual std::string ConfigFile() { return "/nonexistent/tracker.conf"; }
  // Where the dispatcher's page messages go; by default nowhere.
  virtual PageMessenger* Page() { return nullptr; }

  // Routes one typed event into the core, as the subscription does.
  void Route(const TrackedEvent& event) { core->Deliver(event); }

  // A process created as the decoder reports it: added to the table, then its creation recorded.
  void Create(int32_t pid, int32_t ppid, const char* pname, const char* cmdline = "",
              const char* time = "2026-01-02T03:04:05.000000000Z") {
    helper->AddActiveProcess(pid, ppid);
    dispatcher->insertProcessLog(kProcessExec, ppid, pid, -1, "alice", pname, "C:\\bin\\x.exe",
                                 nullptr, cmdline, time, 9);
  }

  // An exit as the decoder reports it: the end time stamped, then the pid queued for retirement.
  void Exit(int32_t pid, const char* time = "2026-01-02T03:04:09.000000000Z") {
    dispatcher->insertProcessLog(kProcessExit, 0, pid, -1, "alice", nullptr, nullptr, nullptr,
                                 nullptr, time, 0);
    helper->MarkProcessExit(pid);
  }

  std::atomic<uint32_t> now{1000};
  std::unique_ptr<TrackingRun::Core> core;
  EventDispatcher* dispatcher = nullptr;  // core's
  EventTrackerHelper* helper = nullptr;   // core's
};
