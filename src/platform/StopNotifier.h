// A wake-up that one thread blocks on and any thread, or a signal handler, sets: an eventfd on
// Linux, an auto-reset event object on Windows. It lets a thread wait for several things at once
// (a stop signal, a source that ran out, a run that ended) without polling: each of them calls
// Notify, and the waiter looks at what changed after Wait returns.
//
// Notices collapse: any number of Notify calls before a Wait wake that Wait once. Notify may be
// called from any thread and from a signal handler (it is async-signal-safe); Wait from one
// thread at a time.
//
// Errors: when the kernel object cannot be made, valid() is false, Notify does nothing and Wait
// returns at once; the caller reports it. The object owns its kernel object and frees it.
#pragma once

#include <atomic>

namespace platform {

class StopNotifier {
 public:
  StopNotifier();
  // Gives the stop signals back to their former handlers first, when this object caught them.
  ~StopNotifier();
  StopNotifier(const StopNotifier&) = delete;
  StopNotifier& operator=(const StopNotifier&) = delete;

  bool valid() const;
  // Wakes the waiter. Async-signal-safe.
  void Notify() noexcept;
  // Blocks until Notify has been called since the last Wait returned.
  void Wait() noexcept;

  // From now on SIGINT and SIGTERM (on Windows: the five console events, Ctrl+C, Ctrl+Break,
  // the console closing, the user logging off and the system shutting down) call Notify and turn
  // signalled() true instead of ending the process. One object of the process at a time; false
  // when another holds them or the handlers cannot be installed.
  //
  // Windows ends the process once its handler of the last three returns, or when the few
  // seconds it allows are up: the handler holds on until this object is destroyed, so the owner
  // finishes its stop first (within those seconds: see system_ending()).
  bool CatchStopSignals();
  // A stop signal has come since CatchStopSignals.
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  // The stop signal was Windows ending the process (console closed, log-off, shutdown): the
  // stop must be over within about five seconds. Always false on Linux.
  bool system_ending() const { return system_ending_.load(std::memory_order_acquire); }

#ifdef _WIN32
  // A stop from the service control manager: the object that holds the stop signals sees it as
  // one (`system_ending` for the system shutting down); when none holds them yet, the next one
  // to catch them sees it at once. Any thread.
  static void RaiseStop(bool system_ending);
  // For a service process, which Windows tells of every user's log-off: a log-off is then no
  // stop. Before CatchStopSignals.
  static void IgnoreLogoff();
#endif

 private:
  friend struct StopSignalHandler;

  std::atomic<bool> signalled_{false};
  std::atomic<bool> system_ending_{false};
  bool catching_ = false;  // this object holds the stop signals; thread of CatchStopSignals
#ifdef _WIN32
  void* event_ = nullptr;     // HANDLE of the event object
  void* released_ = nullptr;  // HANDLE of a manual-reset event set by the destructor: lets a
                              // handler of an ending console event return
#else
  int fd_ = -1;  // the eventfd
#endif
};

}  // namespace platform
