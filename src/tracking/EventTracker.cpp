#include "tracking/EventTracker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/DebugLog.h"
#include "dispatch/EventDispatcher.h"
#include "eventlog/EventLogger.h"
#include "session/SessionState.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/PageMessenger.h"
#include "tracking/RunState.h"

namespace {

// Held by one RunTracker from its start to its return. g_bTrackingActive is cleared before the
// run has sent its "stop" and cleared g_bDispatcherStop, so it cannot guard against a second run
// sharing the global state with the tail of the first; this flag covers the whole run.
std::atomic<bool> g_bRunInProgress{false};

const char kStartedText[] = "{\"return_code\": \"0\", \"return_message\": \"Service Started\"}";
const char kStoppedText[] = "{\"return_code\": \"0\", \"return_message\": \"Service Stopped\"}";

}  // namespace

EventTracker::EventTracker() {
  DebugLog(3, "[TRACKER] EventTracker::EventTracker()");
  g_bStopRequested.store(false, std::memory_order_release);
}

EventTracker::~EventTracker() {
  DebugLog(3, "[TRACKER] EventTracker::~EventTracker()");
}

int EventTracker::start(PageMessenger* pSimpleApp, const char* pvalue, const char* fvalue,
                        const std::string& notrace) {
  DebugLog(3, "[TRACKER] EventTracker::start() pvalue[%s] fvalue[%s]", pvalue ? pvalue : "",
           fvalue ? fvalue : "");
  if (pSimpleApp == nullptr) DebugLog(3, "[TRACKER] EventTracker::start() pSimpleApp is NULL");

  g_bTrackingActive.store(true, std::memory_order_release);
  g_pSimpleApp.store(pSimpleApp, std::memory_order_release);

  auto* helper = new EventTrackerHelper("tracker.conf", notrace);
  g_pEventTrackerHelper.store(helper, std::memory_order_release);
  helper->setupRegExWithPattern(true, pvalue);
  if (fvalue != nullptr && *fvalue != '\0') helper->setupRegExWithPattern(false, fvalue);

  // The dispatcher thread is the run's: joined below, after its loop has been stopped.
  std::promise<void> published;
  std::future<void> dispatcher_ready = published.get_future();
  std::thread dispatcher_thread(
      [&published] { DispatcherTrack(EventSpool::kDefaultPath, [&] { published.set_value(); }); });
  // Subscribe only once the dispatcher thread has published its EventDispatcher: the decoder
  // writes every record through it, so no event may be decoded before it exists.
  dispatcher_ready.wait();

  EVT_HANDLE subscription = EventLogger::start();
  if (subscription == nullptr) g_bStopRequested.store(true, std::memory_order_release);

  PageMessenger* app = g_pSimpleApp.load(std::memory_order_acquire);
  if (app != nullptr) {
    app->sendMessageToRenderer("start", kStartedText);
    DebugLog(3, "[TRACKER] EventTracker::start() - sent out start message to webapp");
  } else {
    DebugLog(3, "[TRACKER] EventTracker::start() - No g_pSimpleApp");
  }

  DebugLog(3, "[TRACKER] EventTracker::start() - get into loop");
  while (!g_bStopRequested.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The order of the take-down: (1) the stop is seen; (2) the dispatcher closes every watched
  // process and retires them all, then its loop sends what is queued and returns; (3) its thread
  // is joined; (4) the subscription is closed, so no event reaches the two objects any more, and
  // they are freed, the EventDispatcher first (it spools what came in between).
  DebugLog(3, "[TRACKER] EventLogger out step 1");
  DebugLog(3, "[TRACKER] EventLogger out step 2");
  g_pEventDispatcher.load(std::memory_order_acquire)->StopDispatcher();
  DebugLog(3, "[TRACKER] EventLogger out step 3");
  dispatcher_thread.join();
  DebugLog(3, "[TRACKER] EventLogger out step 4");
  // The dispatcher thread has ended; once the subscription is closed no callback can reach the
  // two objects any more, and they can go.
  if (subscription != nullptr) EvtClose(subscription);
  delete g_pEventDispatcher.exchange(nullptr, std::memory_order_acq_rel);
  delete g_pEventTrackerHelper.exchange(nullptr, std::memory_order_acq_rel);

  g_bStopRequested.store(false, std::memory_order_release);
  g_bTrackingActive.store(false, std::memory_order_release);

  app = g_pSimpleApp.load(std::memory_order_acquire);
  if (app != nullptr) app->sendMessageToRenderer("stop", kStoppedText);
  g_bDispatcherStop.store(false, std::memory_order_release);
  DebugLog(3, "[TRACKER] EventLogger out gracefully");
  return 0;
}

int RunTracker(PageMessenger* app, std::string pname, std::string filepath,
               std::optional<int32_t> sid, std::string notrace) {
  if (g_bRunInProgress.exchange(true, std::memory_order_acq_rel)) {
    DebugLog(3,
             "[TRACKER] [ERROR] RunTracker() - a tracking run is in progress; start refused "
             "pvalue[%s] fvalue[%s]",
             pname.c_str(), filepath.c_str());
    return 0;
  }
  if (sid) GetSessionState().sid.store(*sid);
  {
    EventTracker tracker;
    tracker.start(app, pname.c_str(), filepath.c_str(), notrace);
  }
  g_bRunInProgress.store(false, std::memory_order_release);
  return 0;
}
