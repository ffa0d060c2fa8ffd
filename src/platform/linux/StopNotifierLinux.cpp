#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/StopNotifier.h"

namespace platform {

namespace {

// The object that holds the stop signals. A signal handler can reach nothing else; a lock-free
// atomic pointer read is async-signal-safe.
std::atomic<StopNotifier*> signal_owner{nullptr};
static_assert(std::atomic<StopNotifier*>::is_always_lock_free, "signal handler needs lock-free");

struct sigaction old_int_action;   // written and read by the owner only
struct sigaction old_term_action;  // written and read by the owner only

}  // namespace

struct StopSignalHandler {
  static void OnSignal(int /*signo*/) {
    const int saved = errno;  // write(2) may change it under the interrupted code
    if (StopNotifier* owner = signal_owner.load(std::memory_order_acquire)) {
      owner->signalled_.store(true, std::memory_order_release);
      owner->Notify();
    }
    errno = saved;
  }
};

StopNotifier::StopNotifier() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopNotifier::~StopNotifier() {
  if (catching_) {
    ::sigaction(SIGINT, &old_int_action, nullptr);
    ::sigaction(SIGTERM, &old_term_action, nullptr);
    signal_owner.store(nullptr, std::memory_order_release);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool StopNotifier::valid() const {
  return fd_ >= 0;
}

void StopNotifier::Notify() noexcept {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // EAGAIN means the counter is full: the waiter is woken anyway.
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void StopNotifier::Wait() noexcept {
  if (fd_ < 0) return;
  for (;;) {
    uint64_t count = 0;
    if (::read(fd_, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    // Nothing yet: block until the counter turns non-zero. A signal that interrupts the wait
    // has notified first, so the next read finds it.
    struct pollfd readable {};
    readable.fd = fd_;
    readable.events = POLLIN;
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return;
  }
}

bool StopNotifier::CatchStopSignals() {
  if (fd_ < 0 || catching_) return catching_;
  StopNotifier* none = nullptr;
  if (!signal_owner.compare_exchange_strong(none, this, std::memory_order_acq_rel)) return false;
  struct sigaction action {};
  action.sa_handler = &StopSignalHandler::OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &old_int_action) != 0) {
    signal_owner.store(nullptr, std::memory_order_release);
    return false;
  }
  if (::sigaction(SIGTERM, &action, &old_term_action) != 0) {
    ::sigaction(SIGINT, &old_int_action, nullptr);
    signal_owner.store(nullptr, std::memory_order_release);
    return false;
  }
  catching_ = true;
  return true;
}

}  // namespace platform
