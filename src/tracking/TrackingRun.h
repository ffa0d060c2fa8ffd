// One tracking run: it owns everything the run uses and takes it down in a fixed order.
//
// The run owns, from Run's start to its take-down: the EventTrackerHelper (watched-process table,
// retirement, no-trace list, name and path patterns, command-line patterns), the EventDispatcher
// (record builder and its queue), the dispatcher thread, and the event subscription. The page
// messenger is the caller's (may be null: the run then works silently) and must outlive the
// object. Whatever needs the run is handed a reference to it: the event source delivers into the
// run's Core (its EventIntake), the objects of the run get each other at construction (see Core).
//
// Run-control order of Run (the calling thread is the run's own):
//   start:     1. the helper reads the REGEX lines and takes the no-trace list, then the process
//                 and path patterns; the EventDispatcher is made beside it;
//              2. the dispatcher thread starts its loop;
//              3. the subscription opens: the source delivers into this run (a failed one asks
//                 for the stop at once);
//              4. the "start" message goes to the page;
//              5. the run waits on its stop signal.
//   take-down: 1. the stop is seen;
//              2. the subscription is closed: the source delivers, into the still complete
//                 watched-process table, everything that happened before the stop, and no
//                 call reaches the run after that;
//              3. StopDispatcher closes every watched process, retires them all and tells the loop
//                 to finish; the loop sends what is queued and returns;
//              4. the dispatcher thread is joined, then the objects are freed, the
//                 EventDispatcher first (it stores the run's totals);
//              5. the "stop" message goes to the page; the run is over (ended() turns true and
//                 WaitUntilEnded returns).
//
// Lock order, for every thread: the helper's retirement_mutex_, then its pids_mutex_, then the
// dispatcher's logs_mutex_, then its push_mutex_. A lock is never taken while a later one of this
// list is held, and none is held across a network request or a wait.
//
// Threads: Run on the run's thread; RequestStop, ended, active and WaitUntilEnded on any thread.
// The source delivers into the run's Core: its Deliver and WouldWatchProgram run on the source's
// delivery thread while the subscription is open.
//
// Runs never overlap in a process: a Run called while another run is between its start and its
// return is refused with a log line and returns at once, touching none of the other run's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Mutex.h"
#include "dispatch/EventDispatcher.h"
#include "tracking/EventIntake.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/TrackedEvent.h"

class EventSource;
class PageMessenger;

class TrackingRun {
 public:
  // The two objects of a run, made together because each holds the other: the helper flushes
  // retired processes into the dispatcher, the dispatcher asks the helper for its table and
  // patterns. Neither calls the other before both exist. The dispatcher is freed first.
  struct Core final : EventIntake {
    // config_file: where the helper reads its REGEX lines; notrace: the names never traced
    // (tracker.conf's NOTRACE value, comma-separated; empty: none); page: the dispatcher's page
    // (may be null); spool_path: the dispatcher's spool file.
    // spool_limit: the spool file's size limit in bytes (0: none).
    Core(const std::string& config_file, const std::string& notrace, PageMessenger* page,
         const std::string& spool_path = EventSpool::kDefaultPath, uint64_t spool_limit = 0);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Routes one event into the run (EventRouter's rules). Source's delivery thread.
    void Deliver(const TrackedEvent& event) override;
    // Whether the run would watch a new program (see ::WouldWatchProgram). Same thread as
    // Deliver.
    bool WouldWatchProgram(const ProgramQuestion& program) override;

    EventTrackerHelper helper;
    EventDispatcher dispatcher;
  };

  // page: where the run's messages go (null: none). notrace: the names the run never traces
  // (tracker.conf's NOTRACE value; empty: none). The files are read and written by Run.
  // spool_limit: the spool file's size limit in bytes (0: none).
  explicit TrackingRun(PageMessenger* page, std::string notrace = "",
                       std::string config_file = "tracker.conf",
                       std::string spool_path = EventSpool::kDefaultPath, uint64_t spool_limit = 0);
  // Asks for the stop and, when Run has been called, waits until it has returned. A thread that is
  // yet to call Run must be joined before.
  ~TrackingRun();
  TrackingRun(const TrackingRun&) = delete;
  TrackingRun& operator=(const TrackingRun&) = delete;

  // Runs the whole run on the calling thread, in the order above, and returns once it is taken
  // down: true, or false (logged) when another run was in progress. pvalue: the process-name
  // patterns, fvalue: the path patterns ('|'-separated; empty sets up no patterns of that kind).
  // `sid`, when given, becomes SessionState's sid once the run is admitted. Once per object.
  bool Run(const std::string& pvalue, const std::string& fvalue,
           std::optional<int32_t> sid = std::nullopt);

  // Asks the run to end. Any thread, any time: a stop asked before the run reaches its wait, even
  // before Run is called, is kept and ends the run as soon as it gets there.
  void RequestStop() QM_EXCLUDES(state_mutex_);
  // Called on the run's thread once the subscription is open (the live sources have then taken
  // in the processes already running); not called when the subscription fails. Set before Run.
  void set_on_tracing(std::function<void()> on_tracing) { on_tracing_ = std::move(on_tracing); }
  // Between the start of Run and the end of its take-down (before the "stop" message).
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Run has returned (or was refused).
  bool ended() const QM_EXCLUDES(state_mutex_);
  // Blocks until Run has returned. Never on the run's own thread.
  void WaitUntilEnded() QM_EXCLUDES(state_mutex_);

 private:
  // The steps of Run once it is admitted: start steps 1 to 4, step 5, the take-down.
  void Start(const std::string& pvalue, const std::string& fvalue);
  void WaitForStop() QM_EXCLUDES(state_mutex_);
  void TakeDown();
  void MarkEnded() QM_EXCLUDES(state_mutex_);

  PageMessenger* const page_;
  const std::string notrace_;
  const std::string config_file_;
  const std::string spool_path_;
  const uint64_t spool_limit_;
  std::function<void()> on_tracing_;  // set before Run; run's thread

  mutable Mutex state_mutex_;
  bool stop_requested_ QM_GUARDED_BY(state_mutex_) = false;
  bool started_ QM_GUARDED_BY(state_mutex_) = false;  // Run was called
  bool ended_ QM_GUARDED_BY(state_mutex_) = false;    // Run has returned
  // Signalled on a stop request and when Run returns.
  std::condition_variable_any state_changed_;
  std::atomic<bool> active_{false};

  // Run's thread only; the delivery and dispatcher threads use the core between its making and
  // the closing of the subscription.
  std::unique_ptr<Core> core_;
  std::thread dispatcher_thread_;        // started by Start, joined by TakeDown
  std::unique_ptr<EventSource> source_;  // opened by Start, closed by TakeDown
};
