// Events a source lost, as a run counts them: by why and how many, into the run's totals and the
// page's delivery message, and nothing at all for a run that missed nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/DeliveryReport.h"
#include "dispatch/EventDispatcher.h"
#include "dispatch/RunTotals.h"
#include "eventlog/EventSource.h"
#include "tracking/EventRouter.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/MissedEvents.h"
#include "tracking/PageMessenger.h"

namespace {

class RecordingPage : public PageMessenger {
 public:
  void sendMessageToRenderer(const std::string& name, const std::string& text) override {
    messages.push_back(name + " " + text);
  }
  std::vector<std::string> messages;
};

TrackedEvent Lost(uint32_t error, TrackedLoss loss, uint64_t count) {
  TrackedEvent e;
  e.kind = TrackedEventKind::kEventsLost;
  e.error = error;
  e.loss = loss;
  e.lost_count = count;
  return e;
}

TEST(MissedEvents, RoutedLossesAreCountedByKindAndReachTheRunTotals) {
  {
    EventDispatcher dispatcher;
    EventTrackerHelper helper(&dispatcher, "no-such-tracker.conf", "");
    testing::internal::CaptureStderr();
    RouteTrackedEvent(Lost(kErrorEventsMissed, TrackedLoss::kRingBufferFull, 3), &helper,
                      &dispatcher);
    RouteTrackedEvent(Lost(kErrorEventsMissed, TrackedLoss::kRingBufferFull, 2), &helper,
                      &dispatcher);
    // A loss of unknown size (the Security log's 15011) counts as one.
    RouteTrackedEvent(Lost(kErrorEventsMissed, TrackedLoss::kReported, 0), &helper, &dispatcher);
    RouteTrackedEvent(Lost(kErrorEventsMissed, TrackedLoss::kProcessTableFull, 7), &helper,
                      &dispatcher);
    // Another error of the subscription loses nothing.
    RouteTrackedEvent(Lost(5, TrackedLoss::kReported, 0), &helper, &dispatcher);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] The subscription callback was notified that event records are "
                       "missing."),
              std::string::npos)
        << log;
    const MissedCounts missed = dispatcher.missed();
    EXPECT_EQ(missed.total(), 13u);
    EXPECT_EQ(missed.KindsText(),
              "1 reported lost by the source, 5 ring buffer full, 7 process table full");
  }
  EXPECT_EQ(GetLastRunTotals().missed.total(), 13u);
}

// A loss the source can pin on a process (an access whose file could not be opened) is the
// run's only when it watches that process.
TEST(MissedEvents, ALossOfANamedProcessCountsOnlyWhenItIsWatched) {
  EventDispatcher dispatcher;
  EventTrackerHelper helper(&dispatcher, "no-such-tracker.conf", "");
  helper.AddActiveProcess(4242, 1);
  testing::internal::CaptureStderr();
  TrackedEvent watched = Lost(kErrorEventsMissed, TrackedLoss::kFileUnreadable, 2);
  watched.pid = 4242;
  TrackedEvent stranger = Lost(kErrorEventsMissed, TrackedLoss::kFileUnreadable, 5);
  stranger.pid = 4343;
  RouteTrackedEvent(watched, &helper, &dispatcher);
  RouteTrackedEvent(stranger, &helper, &dispatcher);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dispatcher.missed().KindsText(), "2 file of an access not opened");
}

TEST(MissedEvents, TheDeliveryMessageCarriesThemOnlyOnceAnyWereMissed) {
  RecordingPage page;
  MissedEvents missed;
  DeliveryReport report(&page, &missed);
  report.Sent(4);
  report.Flush();
  missed.Add(TrackedLoss::kFileQueueOverflow, 0);
  missed.Add(TrackedLoss::kProcessGone, 2);
  // Nothing else changed: the missed events alone are worth a message.
  report.Flush();
  report.Flush();
  EXPECT_EQ(page.messages,
            (std::vector<std::string>{
                "addLog {\"type\": \"delivery\", \"data\": {\"state\": \"ok\", \"sent\": 4, "
                "\"spooled\": 0, \"resent\": 0, \"lost\": 0, \"since\": \"\"}}",
                "addLog {\"type\": \"delivery\", \"data\": {\"state\": \"ok\", \"sent\": 4, "
                "\"spooled\": 0, \"resent\": 0, \"lost\": 0, \"missed\": 3, \"missed_kinds\": "
                "\"1 file-access queue overflow, 2 process gone before it was read\", "
                "\"since\": \"\"}}"}));
}

}  // namespace
