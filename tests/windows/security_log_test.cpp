// The Security event-log subscription on Windows, through the system's API shape: the stand-in
// wevtapi.dll in the system folder serves recorded events, and the tracker's own EventLogger,
// SecurityLogSource (EvtSubscribe, the callback, the two-call EvtRender, EvtClose) and decoder
// turn them into records in a live tracking core.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventSamples.h"
#include "StandInFeed.h"
#include "eventlog/EventLogger.h"
#include "eventlog/windows/SecurityLogSource.h"
#include "support/TempDir.h"
#include "support/TrackingFixture.h"

namespace {

StandInStats Stats() {
  return ReadStandInStats();
}

std::string Sample(const char* name) {
  std::ifstream in(std::string(QM_TEST_EVENTS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SecurityLog : public TrackingFixture {
 protected:
  void SetUp() override {
    TrackingFixture::SetUp();
    helper->setupRegExWithPattern(true, "notepad.exe");
    dir_ = MakeTempDir("qm-security-log");
    SetEventSourceFactory([] { return CreateLiveEventSource(); });
  }
  void TearDown() override {
    SetEventSourceFactory(nullptr);
    SetStandInFeed({});
    std::filesystem::remove_all(dir_);
    TrackingFixture::TearDown();
  }

  void ServeFeed(const std::string& feed) {
    const std::filesystem::path path = dir_ / "feed.xml";
    std::ofstream(path, std::ios::binary) << feed;
    SetStandInFeed(path);
  }

  // (type, filepath or pname) of each queued record.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const std::string& text : DrainPushLog(*dispatcher)) {
      auto r = ParseRecord(text);
      std::string what =
          r["mode"] == "FA" ? r["filepath"].get<std::string>() : r["pname"].get<std::string>();
      out.push_back(r["type"].get<std::string>() + " " + what);
    }
    return out;
  }

  std::filesystem::path dir_;
};

}  // namespace

TEST_F(SecurityLog, RecordedEventsBecomeRecords) {
  // The three recorded events, with what a live subscription also meets between them: a report
  // of lost records, another error, an action the platform does not define, and the ignored ids.
  const std::string created = Sample("4688-process-created.xml");
  const std::string accessed = Sample("4663-object-access.xml");
  const std::string exited = Sample("4689-process-exited.xml");
  ServeFeed(created + "\n<Error code='15011'/>\n" + accessed + "\n<Error code='5'/>\n" +
            "<Action value='9'/>\n" + samples::SetId(accessed, "4656") + "\n" +
            samples::SetId(accessed, "4658") + "\n" +
            samples::SetData(accessed, "ObjectName", "C:\\Users\\alice\\later.txt") + "\n" +
            exited + "\n");
  const StandInStats before = Stats();

  testing::internal::CaptureStderr();
  std::unique_ptr<EventSource> subscription = EventLogger::start(core.get());
  ASSERT_NE(subscription, nullptr);
  const bool finished = WaitFor([&] { return Stats().finished > before.finished; });
  subscription->Close();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);

  const StandInStats after = Stats();
  EXPECT_EQ(after.delivered - before.delivered, 9);
  // The error 5 ended the first subscription; the source subscribed again, and the second one
  // delivered the rest.
  EXPECT_EQ(after.closed - before.closed, 2);
  EXPECT_EQ(after.stale_renders, 0);
  // Six events: the first asks for the size, later ones fit the kept buffer unless larger.
  EXPECT_GE(after.short_buffers - before.short_buffers, 1);
  EXPECT_EQ((after.renders - before.renders) - (after.short_buffers - before.short_buffers), 6);
  // The run's subscription renders typed values, never the text.
  EXPECT_EQ(after.value_renders - before.value_renders, after.renders - before.renders);

  for (const char* line :
       {"[CEF] [ERROR] The subscription callback was notified that event records are missing.\n",
        "[CEF] [ERROR] The subscription callback received the following Win32 error: 5\n",
        "[CEF] [ERROR] SecurityLogSource - the subscription broke error[5]; subscribing again\n",
        "[CEF] [ERROR] SubscriptionCallback: Unknown action.\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The exit is stamped; its record comes once the grace time has passed.
  now += 2000;
  helper->ApplyPeriodicProcessRetirement();
  EXPECT_EQ(Records(), (std::vector<std::string>{
                           "EXEC notepad.exe", "READ C:\\Users\\alice\\notes & plans.txt",
                           "READ C:\\Users\\alice\\later.txt", "EXIT notepad.exe"}));
}

TEST_F(SecurityLog, EventsLargerThanTheBufferAreRenderedWhole) {
  // Each command line is longer than the one before, so every event needs the size call; the
  // decoder sees the whole text each time (a cut text would lose the command line's end).
  std::string feed;
  for (int i = 1; i <= 3; ++i) {
    const std::string pid = "0x" + std::to_string(100 + i);
    const std::string cmdline =
        "notepad.exe " + std::string(500 * i, 'a') + "-end" + std::to_string(i);
    feed += samples::Created(pid.c_str(), "0x1", "C:\\notepad.exe", cmdline.c_str()) + "\n";
  }
  ServeFeed(feed);
  const StandInStats before = Stats();
  std::unique_ptr<EventSource> subscription = EventLogger::start(core.get());
  ASSERT_NE(subscription, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Stats().finished > before.finished; }));
  subscription->Close();
  const StandInStats after = Stats();
  EXPECT_EQ(after.short_buffers - before.short_buffers, 3);
  EXPECT_EQ(after.renders - before.renders, 6);
  std::vector<std::string> ends;
  for (const std::string& text : DrainPushLog(*dispatcher)) {
    const std::string cmdline = ParseRecord(text)["cmdline"].get<std::string>();
    ends.push_back(cmdline.substr(cmdline.size() - 4));
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"end1", "end2", "end3"}));
}

TEST_F(SecurityLog, ProcessesRunningBeforeTheSubscriptionAreFollowedWithTheirTrees) {
  // services.exe runs in every wine session and starts the session's services: it is told as
  // created before any event of the log, with its path, and whatever it started joins its tree.
  helper->setupRegExWithPattern(true, "^services.exe$");
  ServeFeed("");
  testing::internal::CaptureStderr();
  std::unique_ptr<EventSource> subscription = EventLogger::start(core.get());
  ASSERT_NE(subscription, nullptr);
  subscription->Close();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[CEF] SecurityLogSource - running processes["), std::string::npos) << log;
  std::vector<nlohmann::ordered_json> execs;
  for (const std::string& text : DrainPushLog(*dispatcher)) {
    auto r = ParseRecord(text);
    if (r["type"] == "EXEC") execs.push_back(r);
  }
  ASSERT_FALSE(execs.empty()) << log;
  const nlohmann::ordered_json& services = execs[0];
  EXPECT_EQ(services["pname"], "services.exe");
  std::string executable = services["executable"].get<std::string>();
  for (char& c : executable) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(executable, "c:\\windows\\system32\\services.exe");
  EXPECT_EQ(services["ptgid"], services["pid"]);
  EXPECT_FALSE(services["event_time"].get<std::string>().empty());
  for (size_t i = 1; i < execs.size(); ++i) {
    EXPECT_EQ(execs[i]["ptgid"], services["pid"]) << execs[i].dump();
  }
}

TEST_F(SecurityLog, SubscribeFailuresAreLogged) {
  // Without a feed the stand-in has no Security channel, as a machine without the right to read
  // it (or without the log) answers.
  SetStandInFeed({});
  testing::internal::CaptureStderr();
  EXPECT_EQ(EventLogger::start(core.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[CEF] EventLogger::start() subscribe status[15007]\n"
            "Channel Security was not found.\n");
}

namespace {

TEST_F(SecurityLog, LostRecordsAndBrokenSubscriptionsAreCountedAndTheSubscriptionIsMadeAgain) {
  // Two reports of lost records, then the event-log service going away (RPC server unavailable):
  // the source subscribes again and the events after the break still arrive.
  const std::string created = Sample("4688-process-created.xml");
  const std::string exited = Sample("4689-process-exited.xml");
  ServeFeed("<Error code='15011'/>\n" + created +
            "\n<Error code='15011'/>\n<Error code='1722'/>\n" + exited + "\n");
  const StandInStats before = Stats();
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  SecurityLogSource source;
  testing::internal::CaptureStderr();
  ASSERT_EQ(
      source.Open("Event/System[EventID=4688 or EventID=4689 or EventID=4663 or "
                  "EventID=4656 or EventID=4658]",
                  [&](uint32_t action, const std::u16string* xml, uint32_t error) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (xml != nullptr) {
                      seen.push_back(xml->find(u"4688") != std::u16string::npos ? "4688" : "4689");
                    } else {
                      seen.push_back(std::to_string(action) + ":" + std::to_string(error));
                    }
                  }),
      0u);
  const bool finished = WaitFor([&] { return Stats().finished > before.finished; });
  source.Close();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_EQ(source.missed_notices(), 2u);
  EXPECT_EQ(source.gaps(), 1u);
  EXPECT_EQ(Stats().closed - before.closed, 2);
  // The break is passed on as it came, and the gap after it as lost records.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"0:15011", "4688", "0:15011", "0:1722", "0:15011", "4689"}));
  EXPECT_NE(log.find("SecurityLogSource - subscribed again after gap_ms["), std::string::npos)
      << log;
}

}  // namespace
