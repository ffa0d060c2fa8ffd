/*
 * Opens the run's event subscription: the registered factory makes a source, which is started with
 * the fixed Security query and delivers into the run. With a null run the events go to a static
 * intake instead. A source that fails to start is logged and destroyed, so the caller gets either
 * a started source or null. A factory has to be set before start is called, since an empty one is
 * treated as a missing channel.
 */
#include "eventlog/EventLogger.h"

#include <mutex>
#include <string>
#include <utility>

#include "common/DebugLog.h"
#include "eventlog/TextConvert.h"
#include "tracking/EventRouter.h"

const char16_t kSecurityEventQuery[] =
    u"Event/System[EventID=4688 or EventID=4689 or EventID=4663 or EventID=4656 or EventID=4658]";

namespace {

std::mutex g_factoryMutex;  // guards g_factory
EventSourceFactory g_factory;

// Where a subscription without a run delivers: every event is logged and dropped.
class NoRun final : public EventIntake {
 public:
  void Deliver(const TrackedEvent& event) override { RouteTrackedEvent(event, nullptr, nullptr); }
  bool WouldWatchProgram(const ProgramQuestion& /*program*/) override { return false; }
};

std::string QueryText() {
  std::string query;
  AppendUtf16AsUtf8(kSecurityEventQuery,
                    kSecurityEventQuery + std::char_traits<char16_t>::length(kSecurityEventQuery),
                    query);
  return query;
}

}  // namespace

void SetEventSourceFactory(EventSourceFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<EventSource> EventLogger::start(TrackingRun::Core* run) {
  // Static because the source keeps delivering into it after start has returned.
  static NoRun no_run;
  std::unique_ptr<EventSource> source;
  {
    // The factory runs with the lock held, so it must not call SetEventSourceFactory itself: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    if (g_factory) source = g_factory();
  }
  const std::string query = QueryText();
  const uint32_t status =
      source ? source->Start(query, run != nullptr ? static_cast<EventIntake&>(*run)
                                                   : static_cast<EventIntake&>(no_run))
             : kErrorChannelNotFound;
  if (status == 0) return source;
  DebugLog(3, "[CEF] EventLogger::start() subscribe status[%d]", static_cast<int>(status));
  if (status == kErrorChannelNotFound) {
    DebugLog(3, "Channel %s was not found.", "Security");
  } else if (status == kErrorQueryInvalid) {
    DebugLog(3, "The query \"%s\" is not valid.", query.c_str());
  } else {
    DebugLog(3, "EvtSubscribe failed with %lu.", static_cast<unsigned long>(status));
  }
  return nullptr;
}
