#include "entry/HeadlessTracker.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include "common/DebugLog.h"
#include "config/Configuration.h"
#include "platform/Platform.h"
#include "session/SessionState.h"
#include "tracking/RunState.h"

namespace {

// Set by the signal handler. A lock-free atomic store is async-signal-safe; the handler does
// nothing else. The main thread turns it into g_bStopRequested: a stop set before the run's
// EventTracker exists would be cleared by its constructor, so the main thread keeps setting it.
std::atomic<bool> g_bSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handler needs a lock-free flag");

extern "C" void OnStopSignal(int /*signo*/) {
  g_bSignalled.store(true, std::memory_order_release);
  g_bStopRequested.store(true, std::memory_order_release);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int StartupFailure(const std::string& text) {
  platform::ShowMessageBox(text, kConfigErrorCaption);
  return 1;
}

}  // namespace

HeadlessTracker::HeadlessTracker(HeadlessOptions options) : options_(std::move(options)) {}

int HeadlessTracker::Run() {
  InstallStopHandlers();

  const bool live = !options_.events_file.has_value();
  ConfigResult config = ReadConfiguration("tracker.conf", live);
  if (config.status != ConfigStatus::kOk) return StartupFailure(config.message);
  if (!live && !std::ifstream(*options_.events_file).is_open()) {
    return StartupFailure("Events file not found [" + *options_.events_file + "]");
  }

  std::fputs("quillmark: the headless run is not built yet\n", stderr);
  return 1;
}
