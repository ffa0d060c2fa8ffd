#include "entry/HeadlessTracker.h"

#include <atomic>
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
#include "platform/StopNotifier.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"
#include "tracking/TrackingRun.h"

namespace {

int StartupFailure(const std::string& text) {
  FlushDebugLog();  // the log lines that explain the failure come before the message
  platform::ShowMessageBox(text, kConfigErrorCaption);
  return 1;
}

// What the main thread learns from the run's event source: whether it opened (a replay tells of
// its last event through its own callback). Held by the main thread and by the proxy the
// subscription owns, so the source stays valid for both until the last of them lets go.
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
  void SetProgramJudge(ProgramJudge judge) override {
    watch_->source->SetProgramJudge(std::move(judge));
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
  const uint64_t missed = totals.missed.total();
  if (missed != 0)
    text += "; " + std::to_string(missed) + " events missed (" + totals.missed.KindsText() + ")";
  text += '\n';
  FlushDebugLog();  // after the run's last log lines
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

HeadlessTracker::HeadlessTracker(HeadlessOptions options, std::optional<int32_t> log_level)
    : options_(std::move(options)), log_level_(log_level) {}

int HeadlessTracker::Run() {
  // The main thread sleeps on this until a stop signal comes, the replay has run out or the run
  // has ended; each of them wakes it.
  platform::StopNotifier wake;
  if (!wake.valid() || !wake.CatchStopSignals()) {
    return StartupFailure("The stop signals could not be caught.");
  }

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
    LiveSourceRequest wanted = WantedLiveSource(options_.source, config.config.source);
    wanted.max_processes = config.config.max_processes.value_or(0);
    watch->source = CreateChosenLiveSource(wanted);
#endif
  } else {
    auto replay = std::make_shared<ReplaySource>(*options_.events_file);
    replay->SetFinishedCallback([&wake] { wake.Notify(); });
    watch->source = std::move(replay);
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

  TrackingRun tracking(nullptr, config.config.notrace.value_or(""));
  std::atomic<bool> done{false};
  std::thread run([this, &tracking, &done, &wake] {
    tracking.Run(options_.process_pattern, options_.path_pattern);
    done.store(true, std::memory_order_release);
    wake.Notify();
  });
  // The stop's time budget starts when the stop is asked for and covers the last uploads, the
  // spool re-send and the logout.
  StopBudget::Hold stopping;
  bool stop_begun = false;
  while (!done.load(std::memory_order_acquire)) {
    wake.Wait();
    // A replay ends as if "stop" had come once its last event has been decoded.
    if (!stop_begun && (wake.signalled() || (!live && watch->source->Finished()))) {
      stopping = GetStopBudget().Begin();
      stop_begun = true;
      tracking.RequestStop();
    }
  }
  run.join();
  SetEventSourceFactory({});
  if (options_.print_records) SetRecordSink(nullptr);

  if (!options_.print_records) Logout();
  stopping.Release();
  if (!watch->opened.load(std::memory_order_acquire)) {
    return StartupFailure("The event source could not be opened; see the log above.");
  }
  const RunTotals totals = GetLastRunTotals();
  PrintSummary(options_, totals);
  if (totals.lost != 0) return kExitRecordsLost;
  return totals.missed.total() != 0 ? kExitEventsMissed : 0;
}
