#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/StopNotifier.h"

namespace platform {

namespace {

// The object that holds the stop signals; the C runtime runs the handler on a thread of its own.
std::atomic<StopNotifier*> signal_owner{nullptr};

using SignalHandler = void (*)(int);
SignalHandler old_int_handler = SIG_DFL;    // written and read by the owner only
SignalHandler old_break_handler = SIG_DFL;  // written and read by the owner only

}  // namespace

struct StopSignalHandler {
  static void OnSignal(int signo) {
    // The C runtime gives a signal back to its default after one delivery: catch the next too.
    std::signal(signo, &StopSignalHandler::OnSignal);
    if (StopNotifier* owner = signal_owner.load(std::memory_order_acquire)) {
      owner->signalled_.store(true, std::memory_order_release);
      owner->Notify();
    }
  }
};

StopNotifier::StopNotifier() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

StopNotifier::~StopNotifier() {
  if (catching_) {
    std::signal(SIGINT, old_int_handler);
    std::signal(SIGBREAK, old_break_handler);
    signal_owner.store(nullptr, std::memory_order_release);
  }
  if (event_ != nullptr) ::CloseHandle(static_cast<HANDLE>(event_));
}

bool StopNotifier::valid() const {
  return event_ != nullptr;
}

void StopNotifier::Notify() noexcept {
  if (event_ != nullptr) ::SetEvent(static_cast<HANDLE>(event_));
}

void StopNotifier::Wait() noexcept {
  if (event_ != nullptr) ::WaitForSingleObject(static_cast<HANDLE>(event_), INFINITE);
}

bool StopNotifier::CatchStopSignals() {
  if (event_ == nullptr || catching_) return catching_;
  StopNotifier* none = nullptr;
  if (!signal_owner.compare_exchange_strong(none, this, std::memory_order_acq_rel)) return false;
  // Windows sends no SIGTERM; the C runtime turns Ctrl+C and Ctrl+Break into these two.
  old_int_handler = std::signal(SIGINT, &StopSignalHandler::OnSignal);
  old_break_handler = std::signal(SIGBREAK, &StopSignalHandler::OnSignal);
  if (old_int_handler == SIG_ERR || old_break_handler == SIG_ERR) {
    if (old_int_handler != SIG_ERR) std::signal(SIGINT, old_int_handler);
    if (old_break_handler != SIG_ERR) std::signal(SIGBREAK, old_break_handler);
    signal_owner.store(nullptr, std::memory_order_release);
    return false;
  }
  catching_ = true;
  return true;
}

}  // namespace platform
