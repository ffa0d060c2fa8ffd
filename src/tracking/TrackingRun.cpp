#include "tracking/TrackingRun.h"

#include <utility>

#include "common/DebugLog.h"
#include "eventlog/EventLogger.h"
#include "eventlog/EventSource.h"
#include "session/SessionState.h"
#include "tracking/EventRouter.h"
#include "tracking/PageMessenger.h"

namespace {

// Held by one Run from its admission to its return. Runs share what is process-wide (the source
// factory of the subscription, the session's sid, the record sink, the spool file), so two runs
// at once would mix their records even though each has its own objects.
std::atomic<bool> run_in_progress{false};

const char kStartedText[] = "{\"return_code\": \"0\", \"return_message\": \"Service Started\"}";
const char kStoppedText[] = "{\"return_code\": \"0\", \"return_message\": \"Service Stopped\"}";

}  // namespace

TrackingRun::Core::Core(const std::string& config_file, const std::string& notrace,
                        PageMessenger* page, const std::string& spool_path, uint64_t spool_limit)
    // The helper is given the dispatcher's address before the dispatcher is built; it does not
    // use it until an event or a retirement comes, which is after both exist.
    : helper(&dispatcher, config_file, notrace), dispatcher(&helper, page) {
  dispatcher.set_spool_path(spool_path);
  dispatcher.set_spool_limit(spool_limit);
}

TrackingRun::TrackingRun(PageMessenger* page, std::string notrace, std::string config_file,
                         std::string spool_path, uint64_t spool_limit)
    : page_(page),
      notrace_(std::move(notrace)),
      config_file_(std::move(config_file)),
      spool_path_(std::move(spool_path)),
      spool_limit_(spool_limit) {}

TrackingRun::~TrackingRun() {
  RequestStop();
  bool started = false;
  {
    MutexLock lock(state_mutex_);
    started = started_;
  }
  if (started) WaitUntilEnded();
}

void TrackingRun::RequestStop() {
  {
    MutexLock lock(state_mutex_);
    stop_requested_ = true;
  }
  state_changed_.notify_all();
}

bool TrackingRun::ended() const {
  MutexLock lock(state_mutex_);
  return ended_;
}

void TrackingRun::WaitUntilEnded() {
  MutexLock lock(state_mutex_);
  state_changed_.wait(lock, [this]() QM_REQUIRES(state_mutex_) { return ended_; });
}

void TrackingRun::MarkEnded() {
  // Signalled under the lock: a waiter that returns may free this object at once (the destructor
  // waits here), so nothing of it may be touched once the lock is let go.
  MutexLock lock(state_mutex_);
  ended_ = true;
  state_changed_.notify_all();
}

bool TrackingRun::Run(const std::string& pvalue, const std::string& fvalue,
                      std::optional<int32_t> sid) {
  {
    MutexLock lock(state_mutex_);
    started_ = true;
  }
  if (run_in_progress.exchange(true, std::memory_order_acq_rel)) {
    DebugLog(3,
             "[TRACKER] [ERROR] RunTracker() - a tracking run is in progress; start refused "
             "pvalue[%s] fvalue[%s]",
             pvalue.c_str(), fvalue.c_str());
    MarkEnded();
    return false;
  }
  if (sid) GetSessionState().sid.store(*sid);
  DebugLog(3, "[TRACKER] EventTracker::EventTracker()");
  Start(pvalue, fvalue);
  WaitForStop();
  TakeDown();
  DebugLog(3, "[TRACKER] EventTracker::~EventTracker()");
  run_in_progress.store(false, std::memory_order_release);
  MarkEnded();
  return true;
}

void TrackingRun::Start(const std::string& pvalue, const std::string& fvalue) {
  DebugLog(3, "[TRACKER] EventTracker::start() pvalue[%s] fvalue[%s]", pvalue.c_str(),
           fvalue.c_str());
  if (page_ == nullptr) DebugLog(3, "[TRACKER] EventTracker::start() pSimpleApp is NULL");
  active_.store(true, std::memory_order_release);

  // Step 1: the helper reads the REGEX lines and takes the no-trace list as it is made.
  core_ = std::make_unique<Core>(config_file_, notrace_, page_, spool_path_, spool_limit_);
  core_->helper.setupRegExWithPattern(true, pvalue.c_str());
  if (!fvalue.empty()) core_->helper.setupRegExWithPattern(false, fvalue.c_str());

  // Step 2: both objects exist before the loop starts, so no event can be routed before its
  // EventDispatcher is there.
  dispatcher_thread_ = std::thread([dispatcher = &core_->dispatcher] {
    DebugLog(3, "[TRACKER] DispatcherTrack start");
    dispatcher->Dispatcher();
    DebugLog(3, "[TRACKER] DispatcherTrack finish gracefully");
  });

  // Step 3: the source delivers into the run's objects.
  source_ = EventLogger::start(core_.get());
  if (source_ == nullptr) {
    RequestStop();
  } else if (on_tracing_) {
    on_tracing_();
  }

  // Step 4.
  if (page_ != nullptr) {
    page_->sendMessageToRenderer("start", kStartedText);
    DebugLog(3, "[TRACKER] EventTracker::start() - sent out start message to webapp");
  } else {
    DebugLog(3, "[TRACKER] EventTracker::start() - No g_pSimpleApp");
  }
}

void TrackingRun::WaitForStop() {
  // Step 5: a stop asked at any time since the object was made ends the wait at once.
  DebugLog(3, "[TRACKER] EventTracker::start() - get into loop");
  MutexLock lock(state_mutex_);
  state_changed_.wait(lock, [this]() QM_REQUIRES(state_mutex_) { return stop_requested_; });
}

void TrackingRun::TakeDown() {
  DebugLog(3, "[TRACKER] EventLogger out step 1");
  // The subscription is closed first: the source delivers what happened before the stop (a live
  // source may be behind by thousands of events) while the watched-process table still holds
  // every tree. Closing the table first would retire the roots of a burst, and their children's
  // events, still on their way, would be routed as strangers: dropped, or rooted trees of their
  // own. Once the source is closed nothing reaches the objects any more.
  if (source_ != nullptr) source_->Close();
  source_.reset();
  DebugLog(3, "[TRACKER] EventLogger out step 2");
  core_->dispatcher.StopDispatcher();
  DebugLog(3, "[TRACKER] EventLogger out step 3");
  dispatcher_thread_.join();
  DebugLog(3, "[TRACKER] EventLogger out step 4");
  // Told at the lowest threshold that logs at all: records the run should hold are not there.
  const MissedCounts missed = core_->dispatcher.missed();
  if (missed.total() != 0) {
    DebugLog(1, "[TRACKER] [ERROR] EventTracker - %llu events missed (%s)",
             static_cast<unsigned long long>(missed.total()), missed.KindsText().c_str());
  }
  // The EventDispatcher goes before the helper: it stores the run's totals.
  core_.reset();
  active_.store(false, std::memory_order_release);
  // Step 5.
  if (page_ != nullptr) page_->sendMessageToRenderer("stop", kStoppedText);
  DebugLog(3, "[TRACKER] EventLogger out gracefully");
}

void TrackingRun::Core::Deliver(const TrackedEvent& event) {
  RouteTrackedEvent(event, &helper, &dispatcher);
}

bool TrackingRun::Core::WouldWatchProgram(const ProgramQuestion& program) {
  return ::WouldWatchProgram(helper, program.image, program.started_as, program.parent_watched);
}
