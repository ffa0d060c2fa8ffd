// The run's subscription: EventLogger::start, what a source of rendered events reports, and
// replayed files driving the whole tracking core.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventSamples.h"
#include "ScriptedSource.h"
#include "eventlog/EventLogger.h"
#include "eventlog/ReplaySource.h"
#include "support/TrackingFixture.h"

namespace {

// Runs the tracking core on scripted or replayed events and checks what reaches standard error and
// the record queue. A test first installs a source factory, then EventLogger::start makes the
// subscription from it; RunToEnd waits for the source to finish, closes it and returns the log,
// after which Records empties the queue. The factory is shared state outside the fixture, so it is
// cleared after each test. Waiting is done by polling every millisecond, and gives up with false
// after 20 seconds so that a stuck source fails the test instead of hanging it.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Adds a subscription to the base fixture, which supplies the core, helper and dispatcher used
// here.
class Subscription : public TrackingFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the next line already uses the helper.
    TrackingFixture::SetUp();
    helper->setupRegExWithPattern(true, "notepad.exe");
  }
  void TearDown() override {
    // The factory would otherwise stay installed for whichever test runs next.
    SetEventSourceFactory(nullptr);
    TrackingFixture::TearDown();
  }

  // Subscribes, waits until the source has delivered everything and closes. Returns the log.
  std::string RunToEnd() {
    // Capturing starts before the subscription does, so messages logged during start are in the
    // returned text as well.
    testing::internal::CaptureStderr();
    std::unique_ptr<EventSource> subscription = EventLogger::start(core.get());
    EXPECT_NE(subscription, nullptr);
    // EXPECT_NE does not stop the function, and ASSERT_NE cannot be used in one that returns a
    // value, so null needs its own check.
    if (subscription != nullptr) {
      EXPECT_TRUE(WaitFor([&] { return subscription->Finished(); }));
      // Closed even after a timeout, and before the captured text is fetched, so that the text
      // covers the whole subscription.
      subscription->Close();
    }
    return testing::internal::GetCapturedStderr();
  }

  // (type, filepath or pname) of each queued record.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const std::string& text : DrainPushLog(*dispatcher)) {
      auto r = ParseRecord(text);
      // File access records (mode FA) are told apart by their path, the others by the process
      // name.
      std::string what =
          r["mode"] == "FA" ? r["filepath"].get<std::string>() : r["pname"].get<std::string>();
      out.push_back(r["type"].get<std::string>() + " " + what);
    }
    return out;
  }
};

}  // namespace

TEST_F(Subscription, StartFailuresAreLogged) {
  struct Case {
    const char* name;
    bool source;
    uint32_t open_result;
    // The whole expected log: the comparison below is for equality, so an additional line fails
    // the case.
    const char* lines[2];
  } cases[] = {
      {"channel not found",
       false,
       0,
       {"[CEF] EventLogger::start() subscribe status[15007]", "Channel Security was not found."}},
      {"query not valid",
       true,
       kErrorQueryInvalid,
       {"[CEF] EventLogger::start() subscribe status[15001]",
        "The query \"Event/System[EventID=4688 or EventID=4689 or EventID=4663 or EventID=4656 or "
        "EventID=4658]\" is not valid."}},
      {"other code",
       true,
       5,
       {"[CEF] EventLogger::start() subscribe status[5]", "EvtSubscribe failed with 5."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.source) {
      // Captured by value, because the factory is called from start below, when this block and its
      // rc are gone.
      uint32_t rc = c.open_result;
      SetEventSourceFactory([rc] {
        return std::make_unique<ScriptedSource>(std::vector<ScriptedSource::Step>{}, rc);
      });
    } else {
      SetEventSourceFactory(nullptr);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(EventLogger::start(core.get()), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, std::string(c.lines[0]) + "\n" + c.lines[1] + "\n");
  }
}

TEST_F(Subscription, ErrorAndUnknownActionsAreLoggedAndDeliveryGoesOn) {
  using Step = ScriptedSource::Step;
  // Four deliveries with two errors and an unknown action between them. The delivery after all of
  // these shows that none of them ends the subscription.
  std::vector<Step> steps = {
      {kActionDeliver, samples::U16(samples::k4688), 0},
      {kActionError, u"", kErrorEventsMissed},
      {kActionDeliver, samples::U16(samples::k4663), 0},
      {kActionError, u"", 5},
      {9, u"", 0},
      {kActionDeliver, samples::U16(samples::SetId(samples::k4663, "4656")), 0},
      {kActionDeliver,
       samples::U16(samples::SetData(samples::k4663, "ObjectName", "C:\\after.txt")), 0},
  };
  SetEventSourceFactory([steps] { return std::make_unique<ScriptedSource>(steps); });
  std::string log = RunToEnd();
  for (const char* line :
       {"[CEF] [ERROR] The subscription callback was notified that event records are missing.\n",
        "[CEF] [ERROR] The subscription callback received the following Win32 error: 5\n",
        "[CEF] [ERROR] SubscriptionCallback: Unknown action.\n"}) {
    // Searches for each line separately, so neither their order nor other output matters.
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Three records for four deliveries: the event whose id was set to 4656 queues none.
  EXPECT_EQ(Records(), (std::vector<std::string>{"EXEC notepad.exe",
                                                 "READ C:\\Users\\alice\\notes & plans.txt",
                                                 "READ C:\\after.txt"}));
}

TEST_F(Subscription, ReplayMeasuresTheGraceTimeInEventTime) {
  // A process exits at 10:00:01. An access 1.9 s later is still its own; the first event at
  // 2 s or more retires it, so an access after that is not recorded. The replay itself takes
  // microseconds: only event time can make these decisions.
  const std::string file =
      samples::Created("0x100", "0x1", "C:\\notepad.exe", "notepad", "2026-03-02T10:00:00.000Z") +
      "\n" + samples::Accessed("0x100", "C:\\a.txt", "0x1", "2026-03-02T10:00:00.500Z") + "\n" +
      samples::Exited("0x100", "2026-03-02T10:00:01.000Z") + "\n" +
      samples::Accessed("0x100", "C:\\b.txt", "0x2", "2026-03-02T10:00:02.900Z") + "\n" +
      samples::Accessed("0x999", "C:\\other.txt", "0x1", "2026-03-02T10:00:03.000Z") + "\n" +
      samples::Accessed("0x100", "C:\\c.txt", "0x1", "2026-03-02T10:00:03.100Z") + "\n" +
      samples::k4688.substr(0, 700);  // cut off by the end of the file
  const std::string path = ::testing::TempDir() + "/grace_replay.xml";
  // The temporary stream is destroyed at the end of this statement, which closes the file before a
  // replay opens it.
  std::ofstream(path, std::ios::binary) << file;
  // Each start gets a new source, so the second run reads the file from its beginning again.
  SetEventSourceFactory([path] { return std::make_unique<ReplaySource>(path); });

  // The exit is at 10:00:01.000, so b.txt at 02.900 is within 2 s, while other.txt at 03.000 is
  // exactly 2 s later and retires the process before c.txt at 03.100. EXIT therefore follows the
  // writes, although the exit event precedes them in the file.
  const std::vector<std::string> expected = {"EXEC notepad.exe", "READ C:\\a.txt",
                                             "WRITE C:\\b.txt", "WRITE C:\\b.txt",
                                             "EXIT notepad.exe"};
  // The second run uses the same core, so anything left over from the first would change its
  // records.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string log = RunToEnd();
    EXPECT_NE(log.find("cut off at the end of the file"), std::string::npos) << log;
    EXPECT_EQ(Records(), expected);
    EXPECT_TRUE(helper->GetActiveProcesses().empty());
  }
  std::remove(path.c_str());
}
