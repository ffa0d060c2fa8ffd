#include "entry/HeadlessTracker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/DebugLog.h"
#include "config/Configuration.h"
#include "dispatch/EventSpool.h"
#include "dispatch/RecordSink.h"
#include "dispatch/RunTotals.h"
#include "eventlog/EventLogger.h"
#ifdef _WIN32
#include "eventlog/windows/SecurityLogSource.h"
#else
#include "eventlog/LiveSourceChoice.h"
#endif
#include "eventlog/ReplaySource.h"
#include "platform/FilePath.h"
#include "platform/Platform.h"
#include "platform/ProgramText.h"
#include "platform/StopNotifier.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"
#include "tracking/TrackingRun.h"

namespace {

// The network's share of a stop that Windows gives five seconds in all; the rest is for the last
// records, the spool and the summary.
constexpr std::chrono::milliseconds kSystemEndingBudget{3000};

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
  uint32_t Start(const std::string& query, EventIntake& intake) override {
    uint32_t status = watch_->source->Start(query, intake);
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
  std::string batch;
  for (const std::string& record : records) {
    batch += record;
    batch += '\n';
  }
  platform::WriteText(stdout, batch);
}

// A line for the person who started the run, on standard error at every log level, after the
// log lines written so far.
void Say(const std::string& text) {
  FlushDebugLog();
  platform::WriteText(stderr, "quillmark: " + text + "\n");
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// --spool-only: each batch becomes one spool line, as a failed upload would, for a later run with
// credentials to send. Called on the dispatcher thread, then (for what was queued after its loop)
// on the run's thread once that one has been joined: never two at once.
struct SpoolOnlySink {
  explicit SpoolOnlySink(const std::string& path, uint64_t limit) : spool(path) {
    spool.set_size_limit(limit);
  }
  void Take(const std::vector<std::string>& records) {
    std::string joined;
    for (const std::string& record : records) {
      if (!joined.empty()) joined += ", ";
      joined += record;
    }
    const auto n = static_cast<int32_t>(records.size());
    if (spool.appendToFileLog(n, joined)) {
      spooled += n;
    } else {
      lost += n;
    }
    const int64_t dropped_now = spool.TakeDroppedRecords();
    dropped += dropped_now;
    lost += dropped_now;
  }
  EventSpool spool;
  int64_t spooled = 0;
  int64_t lost = 0;     // could not be written, or dropped to keep the size limit
  int64_t dropped = 0;  // of `lost`: dropped to keep the size limit
};

// What the run tells its user besides the counts.
struct RunNotes {
  const SpoolOnlySink* spool_only = nullptr;
};

// The closing summary, one line on standard error for the person who started the run.
void PrintSummary(const HeadlessOptions& options, RunTotals totals, const RunNotes& notes) {
  std::string text;
  if (totals.processes == 0) {
    text += "quillmark: no process matched the pattern '" + options.process_pattern + "'\n";
  }
  text += "quillmark: " + Plural(totals.processes, "process", "processes") + " traced, " +
          std::to_string(totals.file_records) + " file records; records: ";
  if (options.print_records) {
    text += std::to_string(totals.sent) + " printed";
  } else if (notes.spool_only != nullptr) {
    totals.lost += notes.spool_only->lost;
    totals.spool_dropped += notes.spool_only->dropped;
    text += std::to_string(notes.spool_only->spooled) + " spooled (--spool-only: not uploaded), " +
            std::to_string(totals.lost) + " lost";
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
  if (totals.spool_dropped != 0) {
    text += " (" + std::to_string(totals.spool_dropped) +
            " of them dropped from the spool, which had reached its SPOOLLIMIT)";
  }
  const uint64_t missed = totals.missed.total();
  if (missed != 0)
    text += "; " + std::to_string(missed) + " events missed (" + totals.missed.KindsText() + ")";
  text += '\n';
  FlushDebugLog();  // after the run's last log lines
  platform::WriteText(stderr, text);
}

// The line that tells the user from when on programs are seen: which source, how it sees file
// data, and the patterns.
std::string TracingStartedLine(const HeadlessOptions& options, const EventSource& source) {
  std::string text;
  if (options.events_file) {
    text = "replaying " + *options.events_file;
  } else {
    std::string described = source.Description();
#ifdef _WIN32
    if (described.empty()) described = "the Security event log";
#endif
    text = "tracing started: source " + described;
  }
  text += "; processes matching '" + options.process_pattern + "'";
  if (options.process_pattern.empty()) text += " (every process)";
  text += options.path_pattern.empty() ? "; every path"
                                       : "; paths matching '" + options.path_pattern + "'";
  if (!options.events_file) {
    text += ". Programs already running that match are followed from now on, with their trees";
  }
  return text;
}

}  // namespace

HeadlessTracker::HeadlessTracker(HeadlessOptions options, std::optional<int32_t> log_level)
    : options_(std::move(options)), log_level_(log_level) {}

int HeadlessTracker::Run() {
  // The main thread sleeps on this until a stop signal comes, the replay has run out, tracing has
  // started or the run has ended; each of them wakes it.
  platform::StopNotifier wake;
  if (!wake.valid() || !wake.CatchStopSignals()) {
    return StartupFailure("The stop signals could not be caught.");
  }

  const bool live = !options_.events_file.has_value();
  const std::string& config_file = options_.config_file;
  const ConfigResult config = ReadConfiguration(config_file, live);
  if (config.status != ConfigStatus::kOk) return StartupFailure(config.message);
  ApplyConfiguration(config.config, log_level_);
  if (!live && (std::filesystem::is_directory(platform::NativePath(*options_.events_file)) ||
                !std::ifstream(platform::NativePath(*options_.events_file)).is_open())) {
    return StartupFailure("Events file not found [" + *options_.events_file + "]");
  }
  std::string spool_path = EventSpool::kDefaultPath;
  if (!options_.spool_dir.empty()) {
    if (!std::filesystem::is_directory(options_.spool_dir)) {
      return StartupFailure("Spool directory not found [" + options_.spool_dir + "]");
    }
    spool_path = (std::filesystem::path(options_.spool_dir) / EventSpool::kDefaultPath).string();
  }
  const uint64_t spool_limit = config.config.spool_limit.value_or(0);

  // An upload run needs a server and a sign-in: without them every upload is refused, and a run
  // that ends "0 sent, N spooled" has told its user nothing until then.
  const bool upload = !options_.print_records && !options_.spool_only;
  const bool has_server = config.config.server_uri && !config.config.server_uri->empty();
  const bool has_credentials = config.config.username && !config.config.username->empty() &&
                               config.config.password && !config.config.password->empty();
  if (upload && (!has_server || (!has_credentials && !options_.sid))) {
    std::string missing = has_server ? "" : "no SERVERURI";
    if (!has_credentials) {
      missing += std::string(missing.empty() ? "" : " and ") + "no USERNAME and PASSWORD";
    }
    return StartupFailure(
        "No way to deliver the records: " + config_file + " has " + missing +
        ".\n\nAdd SERVERURI, USERNAME and PASSWORD to it (an account on the server: "
        "quillmark-server adduser NAME), or run with --spool-only to keep the records in the "
        "spool (" +
        spool_path +
        ") for a later run with credentials to send, or with --print-records to see them here.");
  }

  auto watch = std::make_shared<SourceWatch>();
#ifdef _WIN32
  std::shared_ptr<SecurityLogSource> security_log;  // the live source, for its loss counts
#endif
  if (live) {
#ifdef _WIN32
    security_log = std::make_shared<SecurityLogSource>();
    watch->source = security_log;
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

  std::optional<SpoolOnlySink> spool_only;
  if (options_.print_records) {
    SetRecordSink(PrintRecords);
    GetSessionState().sid.store(options_.sid.value_or(0));
  } else if (options_.spool_only) {
    SpoolOnlySink& sink = spool_only.emplace(spool_path, spool_limit);
    SetRecordSink([&sink](const std::vector<std::string>& records) { sink.Take(records); });
    GetSessionState().sid.store(options_.sid.value_or(0));
    Say("--spool-only: no sign-in and no upload; the records go to " + spool_path +
        " for a later run with credentials to send");
  } else {
    // As the window does at start-up: a failed login is no reason not to run; the batches then
    // fail and go to the spool.
    if (!has_credentials) {
      Say("no USERNAME and PASSWORD in " + config_file +
          ": the uploads carry no sign-in; only a server that takes uploads without one "
          "(quillmark-server --allow-anonymous-uploads) accepts them, the rest wait in " +
          spool_path);
    } else if (!InitWithUserCredential()) {
      Say("the sign-in as '" + *config.config.username + "' at " + *config.config.server_uri +
          " failed (--log-level 3 shows why): records the server refuses wait in " + spool_path +
          " for a later run");
    }
    if (options_.sid) GetSessionState().sid.store(*options_.sid);
  }

  TrackingRun tracking(nullptr, config.config.notrace.value_or(""), config_file, spool_path,
                       spool_limit);
  std::atomic<bool> tracing{false};
  tracking.set_on_tracing([&tracing, &wake] {
    tracing.store(true, std::memory_order_release);
    wake.Notify();
  });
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
  bool announced = false;
  while (!done.load(std::memory_order_acquire)) {
    wake.Wait();
    if (!announced && tracing.load(std::memory_order_acquire)) {
      announced = true;
      Say(TracingStartedLine(options_, *watch->source));
    }
    // A replay ends as if "stop" had come once its last event has been decoded.
    if (!stop_begun && (wake.signalled() || (!live && watch->source->Finished()))) {
      // Windows ends the process a few seconds after the console closes, the user logs off or
      // the system shuts down: the network gets what fits before that, the spool the rest.
      if (wake.system_ending() && GetStopBudget().budget() > kSystemEndingBudget) {
        GetStopBudget().set_budget(kSystemEndingBudget);
      }
      stopping = GetStopBudget().Begin();
      stop_begun = true;
      tracking.RequestStop();
    }
  }
  run.join();
  SetEventSourceFactory({});
  if (options_.print_records || options_.spool_only) SetRecordSink(nullptr);

  if (upload) Logout();
  stopping.Release();
  if (!watch->opened.load(std::memory_order_acquire)) {
    return StartupFailure("The event source could not be opened; see the log above.");
  }
  RunNotes notes;
  if (spool_only) notes.spool_only = &*spool_only;
  const RunTotals totals = GetLastRunTotals();
  PrintSummary(options_, totals, notes);
  const int64_t lost = totals.lost + (spool_only ? spool_only->lost : 0);
  bool missed = totals.missed.total() != 0;
#ifdef _WIN32
  if (security_log && (security_log->missed_notices() != 0 || security_log->gaps() != 0)) {
    platform::WriteText(
        stderr, "quillmark: the Security log lost events: " +
                    std::to_string(security_log->missed_notices()) + " reports of lost records, " +
                    std::to_string(security_log->gaps()) + " gaps while subscribing again\n");
    missed = true;
  }
#endif
  // Records lost on the way out weigh more than events the source never saw.
  if (lost != 0) return kExitRecordsLost;
  return missed ? kExitEventsMissed : 0;
}
