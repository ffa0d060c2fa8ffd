#include "eventlog/BpfEventSource.h"

#include <optional>
#include <utility>

#include "common/DebugLog.h"
#include "eventlog/EventQuery.h"
#include "eventlog/LiveProcessTable.h"
#include "platform/ProcessInfo.h"
#include "tracking/MissedEvents.h"
#include "tracking/TrackedValues.h"

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidFunction = 1;

// What the run counts a loss of the tracer as.
TrackedLoss LossOf(platform::TraceEvent::LostKind kind) {
  switch (kind) {
    case platform::TraceEvent::LostKind::kFork:
    case platform::TraceEvent::LostKind::kExec:
    case platform::TraceEvent::LostKind::kExit:
    case platform::TraceEvent::LostKind::kFile:
      return TrackedLoss::kRingBufferFull;
    case platform::TraceEvent::LostKind::kProcessTable:
      return TrackedLoss::kProcessTableFull;
    case platform::TraceEvent::LostKind::kMapUpdate:
      return TrackedLoss::kKernelTableRefused;
    case platform::TraceEvent::LostKind::kMalformed:
      return TrackedLoss::kMalformedRecord;
    case platform::TraceEvent::LostKind::kSkipped:
      return TrackedLoss::kProgramSkipped;
  }
  return TrackedLoss::kReported;
}

const char* RecordName(platform::TraceEvent::LostKind kind) {
  switch (kind) {
    case platform::TraceEvent::LostKind::kFork:
      return "fork";
    case platform::TraceEvent::LostKind::kExec:
      return "exec";
    case platform::TraceEvent::LostKind::kExit:
      return "exit";
    case platform::TraceEvent::LostKind::kFile:
      return "file";
    default:
      return "any";
  }
}

const char* FileHookName(platform::BpfTracer::FileHook hook) {
  switch (hook) {
    case platform::BpfTracer::FileHook::kLsm:
      return "BPF LSM on the file permission check";
    case platform::BpfTracer::FileHook::kFentry:
      return "fentry on the file permission check";
    case platform::BpfTracer::FileHook::kSyscallTracepoints:
      return "system-call tracepoints";
  }
  return "";
}

// The processes running now, for the tracer to adopt those the run would watch: image, command
// line and start time as /proc has them.
std::vector<platform::BpfTracer::RunningProcess> ListRunning() {
  std::vector<platform::BpfTracer::RunningProcess> running;
  const int64_t boot_ns = platform::BootTimeUtcNs();
  for (int32_t pid : platform::ListProcesses()) {
    platform::ProcessDetails d = platform::ReadProcessDetails(pid);
    if (!d.has_image) continue;  // a kernel thread, or gone
    platform::BpfTracer::RunningProcess p;
    p.pid = pid;
    p.parent = d.parent;
    p.uid = d.uid < 0 ? 0 : static_cast<uint32_t>(d.uid);
    p.start_ns = boot_ns + platform::BootTicksToNs(d.start_ticks);
    p.image = std::move(d.image);
    p.args = std::move(d.args);
    running.push_back(std::move(p));
  }
  return running;
}

}  // namespace

BpfEventSource::BpfEventSource(platform::BpfTracer::Options options) : options_(options) {}

BpfEventSource::~BpfEventSource() {
  Close();
}

uint32_t BpfEventSource::Start(const std::string& query, EventIntake& intake) {
  MutexLock control(control_mutex_);
  if (open_) {
    DebugLog(3, "[CEF] [ERROR] BpfEventSource::Open() already open");
    return kErrorInvalidFunction;
  }
  open_error_.clear();
  std::optional<EventQuery> filter = EventQuery::Parse(query);
  if (!filter) return kErrorQueryInvalid;
  want_created_ = filter->Accepts(4688);
  want_exited_ = filter->Accepts(4689);
  want_access_ = filter->Accepts(4663);
  intake_ = &intake;
  lost_ = 0;

  tracer_ = std::make_unique<platform::BpfTracer>(options_);
  std::string error;
  // The judge and the sink run on the tracer's thread, one at a time: the run's decision is
  // asked on the same thread that routes the events.
  const bool started = tracer_->Start(
      [&intake](const platform::TraceEvent& exec, bool in_tree) {
        return intake.WouldWatchProgram(
            ProgramQuestion{exec.image.c_str(), exec.started_as.c_str(), in_tree});
      },
      [this](const platform::TraceEvent& event) { Deliver(event); }, &error, ListRunning);
  if (!started) {
    tracer_.reset();
    intake_ = nullptr;
    open_error_ = error;
    DebugLog(3, "[CEF] [ERROR] BpfEventSource::Open() the eBPF programs did not load: %s",
             error.c_str());
    return kErrorAccessDenied;
  }
  open_ = true;
  DebugLog(3, "[CEF] BpfEventSource::Open() listening, file hook[%s]",
           FileHookName(tracer_->file_hook()));
  return 0;
}

std::string BpfEventSource::Description() const {
  MutexLock control(control_mutex_);
  if (!open_) return "ebpf";
  return std::string("ebpf, file hook: ") + FileHookName(tracer_->file_hook());
}

std::string BpfEventSource::open_error() const {
  MutexLock control(control_mutex_);
  return open_error_;
}

void BpfEventSource::Close() {
  MutexLock control(control_mutex_);
  if (!open_) return;
  tracer_->Stop();
  const std::string callback_error = tracer_->last_callback_error();
  if (!callback_error.empty())
    DebugLog(3, "[CEF] [ERROR] BpfEventSource: an event was skipped: %s", callback_error.c_str());
  tracer_.reset();
  intake_ = nullptr;
  open_ = false;
  DebugLog(3, "[CEF] BpfEventSource::Close() lost[%llu]",
           static_cast<unsigned long long>(lost_.load()));
}

void BpfEventSource::Deliver(const platform::TraceEvent& e) {
  using Kind = platform::TraceEvent::Kind;
  TrackedValues text;
  text.time_ns = e.time_ns;
  text.uid = e.uid;
  TrackedEvent event;
  event.pid = e.pid;
  event.text = &text;
  switch (e.kind) {
    case Kind::kProcessCreated: {
      if (!want_created_) return;
      const std::string command_line = LiveProcessTable::FormatCommandLine(e.args, e.args_cut);
      if (e.args_cut)
        DebugLog(3, "[CEF] BpfEventSource: pid[%d] arguments cut at the kernel's limit", e.pid);
      text.image = e.image;
      text.command_line = command_line;
      text.started_as = e.started_as;
      event.kind = TrackedEventKind::kProcessCreated;
      event.exec_in_place = e.exec_in_place;
      // A creator the source could not tell is reported as pid 0, as the Security log does.
      event.ppid = e.parent < 0 ? 0 : e.parent;
      intake_->Deliver(event);
      return;
    }
    case Kind::kProcessExited:
      if (!want_exited_) return;
      text.image = e.image;
      event.kind = TrackedEventKind::kProcessExited;
      // A program replaced in place did not exit: it has no status.
      if (!e.ended_by_exec) event.exit_status = LiveProcessTable::ExitStatus(e.exit_status);
      intake_->Deliver(event);
      return;
    case Kind::kFileAccess:
      if (!want_access_) return;
      if (e.path_cut)
        DebugLog(3, "[CEF] BpfEventSource: pid[%d] path too deep, only its tail is known[%s]",
                 e.pid, e.path.c_str());
      text.path = e.path;
      event.kind = TrackedEventKind::kFileAccessed;
      event.access_mask = e.write ? kAccessWriteData : kAccessReadData;
      intake_->Deliver(event);
      return;
    case Kind::kLost: {
      const uint64_t total = lost_ += e.lost_count;
      TrackedEvent lost;
      lost.kind = TrackedEventKind::kEventsLost;
      lost.error = kErrorEventsMissed;
      lost.loss = LossOf(e.lost_kind);
      lost.lost_count = e.lost_count;
      DebugLog(3,
               "[CEF] [ERROR] BpfEventSource: events missed (%s) records[%s] count[%llu] "
               "total[%llu]",
               TrackedLossName(lost.loss), RecordName(e.lost_kind),
               static_cast<unsigned long long>(e.lost_count),
               static_cast<unsigned long long>(total));
      intake_->Deliver(lost);
      return;
    }
  }
}
