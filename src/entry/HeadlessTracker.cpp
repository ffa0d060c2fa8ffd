#include "entry/HeadlessTracker.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/DebugLog.h"
#include "config/Configuration.h"
#include "dispatch/RecordSink.h"
#include "dispatch/RunTotals.h"
#include "eventlog/EventLogApi.h"
#ifdef _WIN32
#include "eventlog/windows/SecurityLogSource.h"
#else
#include "eventlog/LiveSourceChoice.h"
#endif
#include "eventlog/ReplaySource.h"
#include "platform/Platform.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"
#include "tracking/EventTracker.h"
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
#ifdef _WIN32
  // The C runtime turns Ctrl+C and Ctrl+Break into these; Windows sends no SIGTERM.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGBREAK, OnStopSignal);
#else
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

int StartupFailure(const std::string& text) {
  FlushDebugLog();  // the log lines that explain the failure come before the message
  platform::ShowMessageBox(text, kConfigErrorCaption);
  return 1;
}

// What the main thread learns from the run's event source: whether it opened, and whether a
// replay has delivered its last event. Held by the main thread and by the proxy the subscription
// owns, so the source stays valid for both until the last of them lets go.
struct SourceWatch {
  std::atomic<bool> opened{false};
  std::shared_ptr<EventSource> source;  // set before the run starts, read-only after
};

// The subscription owns the source it gets from the factory and frees it when it is closed; this
// proxy lets the main thread keep asking the same source whether it has finished, and records
// whether it opened, without reaching into the subscription.
class WatchedSource : public EventSource {
 public:
  explicit WatchedSource(std::shared_ptr<SourceWatch> watch) : watch_(std::move(watch)) {}
  bool SetTrackedSink(TrackedSink sink) override {
    return watch_->source->SetTrackedSink(std::move(sink));
  }
  uint32_t Open(const std::string& query, Sink sink) override {
    uint32_t status = watch_->source->Open(query, std::move(sink));
    if (status == 0) watch_->opened.store(true, std::memory_order_release);
    return status;
  }
  void Close() override { watch_->source->Close(); }
  bool Finished() const override { return watch_->source->Finished(); }

 private:
  std::shared_ptr<SourceWatch> watch_;
};

// --print-records: each batch the dispatcher takes from push_log, one record a line, in order.
// Records are JSON texts whose control characters are escaped, so a record never holds a line end.
void PrintRecords(const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// The closing summary, one line on standard error for the person who started the run.
void PrintSummary(const HeadlessOptions& options, const RunTotals& totals) {
  std::string text;
  if (totals.processes == 0) {
    text += "quillmark: no process matched the pattern '" + options.process_pattern + "'\n";
  }
  text += "quillmark: " + std::to_string(totals.processes) + " processes traced, " +
          std::to_string(totals.file_records) + " file records; records: ";
  if (options.print_records) {
    text += std::to_string(totals.sent) + " printed";
  } else {
    text += std::to_string(totals.sent) + " sent, " + std::to_string(totals.spooled) +
            " spooled, " + std::to_string(totals.lost) + " lost";
    if (totals.resent != 0)
      text += ", " + std::to_string(totals.resent) + " re-sent from the spool";
    if (totals.refused != 0) {
      text += ", " + std::to_string(totals.refused) + " refused by the server (kept in " +
              "file_log.bad.txt)";
    }
  }
  text += '\n';
  FlushDebugLog();  // after the run's last log lines
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

HeadlessTracker::HeadlessTracker(HeadlessOptions options, std::optional<int32_t> log_level)
    : options_(std::move(options)), log_level_(log_level) {}

int HeadlessTracker::Run() {
  InstallStopHandlers();

  const bool live = !options_.events_file.has_value();
  const ConfigResult config = ReadConfiguration("tracker.conf", live);
  if (config.status != ConfigStatus::kOk) return StartupFailure(config.message);
  ApplyConfiguration(config.config, log_level_);
  if (!live && (std::filesystem::is_directory(*options_.events_file) ||
                !std::ifstream(*options_.events_file).is_open())) {
    return StartupFailure("Events file not found [" + *options_.events_file + "]");
  }

  auto watch = std::make_shared<SourceWatch>();
  if (live) {
#ifdef _WIN32
    watch->source = CreateLiveEventSource();
#else
    const LiveSourceRequest wanted = WantedLiveSource(options_.source, config.config.source);
    watch->source = CreateChosenLiveSource(wanted.kind, wanted.explicit_choice);
#endif
  } else {
    watch->source = std::make_shared<ReplaySource>(*options_.events_file);
  }
  SetEventSourceFactory([watch] { return std::make_unique<WatchedSource>(watch); });

  if (options_.print_records) {
    SetRecordSink(PrintRecords);
    GetSessionState().sid.store(options_.sid.value_or(0));
  } else {
    // As the window does at start-up: a failed login is no reason not to run; the batches then
    // fail and go to the spool.
    InitWithUserCredential();
    if (options_.sid) GetSessionState().sid.store(*options_.sid);
  }

  std::atomic<bool> done{false};
  std::thread run([this, &done, notrace = config.config.notrace.value_or("")] {
    RunTracker(nullptr, options_.process_pattern, options_.path_pattern, std::nullopt, notrace);
    done.store(true, std::memory_order_release);
  });
  // The stop's time budget starts when the stop is asked for and covers the last uploads, the
  // spool re-send and the logout.
  StopBudget::Hold stopping;
  bool stop_begun = false;
  while (!done.load(std::memory_order_acquire)) {
    // A replay ends as if "stop" had come once its last event has been decoded.
    if (g_bSignalled.load(std::memory_order_acquire) || (!live && watch->source->Finished())) {
      if (!stop_begun) stopping = GetStopBudget().Begin();
      stop_begun = true;
      g_bStopRequested.store(true, std::memory_order_release);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.join();
  g_bStopRequested.store(false, std::memory_order_release);
  SetEventSourceFactory({});
  if (options_.print_records) SetRecordSink(nullptr);

  if (!options_.print_records) Logout();
  stopping.Release();
  if (!watch->opened.load(std::memory_order_acquire)) {
    return StartupFailure("The event source could not be opened; see the log above.");
  }
  const RunTotals totals = GetLastRunTotals();
  PrintSummary(options_, totals);
  return totals.lost != 0 ? kExitRecordsLost : 0;
}
