#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/StopNotifier.h"

namespace platform {

namespace {

// The object that holds the stop signals; the C runtime runs the signal handler, and Windows the
// console handler, on threads of their own.
std::atomic<StopNotifier*> signal_owner{nullptr};

using SignalHandler = void (*)(int);
SignalHandler old_int_handler = SIG_DFL;    // written and read by the owner only
SignalHandler old_break_handler = SIG_DFL;  // written and read by the owner only

// A stop raised by the service control manager: 0 none, 1 a stop, 2 the system shutting down.
// Kept for an owner that catches the signals after it came.
std::atomic<int> raised_stop{0};
std::atomic<bool> ignore_logoff{false};

}  // namespace

struct StopSignalHandler {
  static void Stop(StopNotifier* owner, bool system_ending) {
    if (system_ending) owner->system_ending_.store(true, std::memory_order_release);
    owner->signalled_.store(true, std::memory_order_release);
    owner->Notify();
  }

  static void OnSignal(int signo) {
    // The C runtime gives a signal back to its default after one delivery: catch the next too.
    std::signal(signo, &StopSignalHandler::OnSignal);
    if (StopNotifier* owner = signal_owner.load(std::memory_order_acquire)) {
      owner->signalled_.store(true, std::memory_order_release);
      owner->Notify();
    }
  }

  // Windows calls this on a thread it starts for each console event. Ctrl+C and Ctrl+Break are
  // answered at once (the C runtime's own handler, which turns them into SIGINT and SIGBREAK, is
  // not called then). For the console closing, log-off and shutdown Windows ends the process when
  // this returns, so it returns only once the owner, its stop done, lets go; Windows ends the
  // process anyway when its time is up, which is why the owner's stop is told to hurry.
  static BOOL WINAPI OnConsoleEvent(DWORD kind) {
    StopNotifier* owner = signal_owner.load(std::memory_order_acquire);
    if (owner == nullptr) return FALSE;
    // A service outlives its users' sessions.
    if (kind == CTRL_LOGOFF_EVENT && ignore_logoff.load(std::memory_order_acquire)) return TRUE;
    const bool ending =
        kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT;
    if (!ending && kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
    if (ending) owner->system_ending_.store(true, std::memory_order_release);
    owner->signalled_.store(true, std::memory_order_release);
    const HANDLE released = static_cast<HANDLE>(owner->released_);
    owner->Notify();
    if (ending && released != nullptr) ::WaitForSingleObject(released, INFINITE);
    return TRUE;
  }
};

void StopNotifier::RaiseStop(bool system_ending) {
  raised_stop.store(system_ending ? 2 : 1, std::memory_order_release);
  if (StopNotifier* owner = signal_owner.load(std::memory_order_acquire)) {
    StopSignalHandler::Stop(owner, system_ending);
  }
}

void StopNotifier::IgnoreLogoff() {
  ignore_logoff.store(true, std::memory_order_release);
}

StopNotifier::StopNotifier()
    : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      released_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

StopNotifier::~StopNotifier() {
  if (catching_) {
    signal_owner.store(nullptr, std::memory_order_release);
    // A console handler waiting for the stop to end returns first: Windows calls the handlers
    // under the lock that SetConsoleCtrlHandler takes. It never touches this object again; the
    // handle stays open for it, as the process ends right after.
    ::SetEvent(static_cast<HANDLE>(released_));
    ::SetConsoleCtrlHandler(&StopSignalHandler::OnConsoleEvent, FALSE);
    std::signal(SIGINT, old_int_handler);
    std::signal(SIGBREAK, old_break_handler);
  } else if (released_ != nullptr) {
    ::CloseHandle(static_cast<HANDLE>(released_));
  }
  if (event_ != nullptr) ::CloseHandle(static_cast<HANDLE>(event_));
}

bool StopNotifier::valid() const {
  return event_ != nullptr && released_ != nullptr;
}

void StopNotifier::Notify() noexcept {
  if (event_ != nullptr) ::SetEvent(static_cast<HANDLE>(event_));
}

void StopNotifier::Wait() noexcept {
  if (event_ != nullptr) ::WaitForSingleObject(static_cast<HANDLE>(event_), INFINITE);
}

bool StopNotifier::CatchStopSignals() {
  if (!valid() || catching_) return catching_;
  StopNotifier* none = nullptr;
  if (!signal_owner.compare_exchange_strong(none, this, std::memory_order_acq_rel)) return false;
  // Windows sends no SIGTERM; the C runtime turns Ctrl+C and Ctrl+Break into these two (a
  // raise() of them, too). The console handler below sees all five console events first.
  old_int_handler = std::signal(SIGINT, &StopSignalHandler::OnSignal);
  old_break_handler = std::signal(SIGBREAK, &StopSignalHandler::OnSignal);
  const bool console = ::SetConsoleCtrlHandler(&StopSignalHandler::OnConsoleEvent, TRUE) != 0;
  if (old_int_handler == SIG_ERR || old_break_handler == SIG_ERR || !console) {
    if (console) ::SetConsoleCtrlHandler(&StopSignalHandler::OnConsoleEvent, FALSE);
    if (old_int_handler != SIG_ERR) std::signal(SIGINT, old_int_handler);
    if (old_break_handler != SIG_ERR) std::signal(SIGBREAK, old_break_handler);
    signal_owner.store(nullptr, std::memory_order_release);
    return false;
  }
  catching_ = true;
  // A stop that came before anyone held the signals.
  if (const int raised = raised_stop.load(std::memory_order_acquire)) {
    StopSignalHandler::Stop(this, raised == 2);
  }
  return true;
}

}  // namespace platform
