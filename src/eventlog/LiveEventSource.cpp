#include "eventlog/LiveEventSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "common/DebugLog.h"
#include "eventlog/EventQuery.h"
#include "platform/Platform.h"
#include "platform/ProcessInfo.h"
#include "tracking/MissedEvents.h"
#include "tracking/TrackedValues.h"

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidFunction = 1;
// File notices handled per pass, so that process events are merged in often under a flood.
constexpr size_t kFileBatch = 4096;
// Process notices received before they are translated (and /proc read for them).
constexpr size_t kNoticesPerReceive = 4;
// How long an exit may wait for the file-access queue to be read once more.
constexpr int kExitWaitMs = 10;
// Cached images of accessing processes never seen to start or end.
constexpr size_t kMaxCachedImages = 65536;
// Files opened for execution kept per process, and interpreters followed after an image.
constexpr size_t kMaxExecOpens = 16;
constexpr int kMaxInterpreters = 4;

int64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t RealtimeNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t CodeOfErrno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return kErrorAccessDenied;
    case ENOMEM:
      return 14;  // out of memory
    case EMFILE:
    case ENFILE:
      return 4;  // too many open files
    default:
      return 31;  // a device attached to the system is not functioning
  }
}

void Signal(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

LiveEventSource::LiveEventSource(LiveEventSourceOptions options) : options_(options) {}

LiveEventSource::~LiveEventSource() {
  Close();
}

uint32_t LiveEventSource::Start(const std::string& query, EventIntake& intake) {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (open_) {
    DebugLog(3, "[CEF] [ERROR] LiveEventSource::Open() already open");
    return kErrorInvalidFunction;
  }
  if (!platform::IsUserAnAdmin()) {
    DebugLog(3, "[CEF] [ERROR] LiveEventSource::Open() needs CAP_SYS_ADMIN and CAP_NET_ADMIN");
    return kErrorAccessDenied;
  }
  std::optional<EventQuery> filter = EventQuery::Parse(query);
  if (!filter) return kErrorQueryInvalid;
  want_created_ = filter->Accepts(4688);
  want_exited_ = filter->Accepts(4689);
  want_access_ = filter->Accepts(4663);

  int err = file_monitor_.Open(options_.unlimited_file_queue);
  if (err != 0) {
    DebugLog(3, "[CEF] [ERROR] LiveEventSource::Open() file-access notifications errno[%d]", err);
    return CodeOfErrno(err);
  }
  int marked = file_monitor_.MarkLocalFilesystems();
  for (const auto& refused : file_monitor_.refused_marks()) {
    DebugLog(3,
             "[CEF] [ERROR] FileAccessMonitor::MarkLocalFilesystems() mount[%s] type[%s] errno[%d]",
             refused.mount.c_str(), refused.type.c_str(), refused.error);
  }

  stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC));
  round_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  queue_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_.valid() || !round_fd_.valid() || !queue_fd_.valid()) {
    err = errno;
    file_monitor_.Close();
    DebugLog(3, "[CEF] [ERROR] LiveEventSource::Open() eventfd errno[%d]", err);
    return CodeOfErrno(err);
  }
  // Processes that start from here on are the source's to report.
  table_ = std::make_unique<LiveProcessTable>(platform::CurrentBootTicks());
  err = process_monitor_.Open(options_.process_receive_buffer_bytes);
  if (process_monitor_.receive_buffer_error() != 0) {
    DebugLog(3, "[CEF] [ERROR] ProcessMonitor::Open() SO_RCVBUFFORCE errno[%d]",
             process_monitor_.receive_buffer_error());
  }
  if (err != 0) {
    file_monitor_.Close();
    DebugLog(3, "[CEF] [ERROR] LiveEventSource::Open() process notifications errno[%d]", err);
    return CodeOfErrno(err);
  }

  intake_ = &intake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    watermark_ns_ = 0;
    stop_ = false;
  }
  stopping_ = false;
  pending_exits_.clear();
  images_.clear();
  carry_.clear();
  carry_overflow_ = false;
  exec_opened_.clear();
  epoch_ = 0;
  missed_ = 0;
  gone_ = 0;
  // Both kernel channels are open: what runs already is told first (before Open returns, so that
  // whatever it does from then on is seen as theirs), then what happens.
  {
    std::vector<LiveProcessEvent> running;
    table_->AdoptRunning(running);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : running) queue_.push_back(std::move(e));
  }
  Signal(queue_fd_.get());
  process_thread_ = std::thread(&LiveEventSource::ProcessThread, this);
  delivery_thread_ = std::thread(&LiveEventSource::DeliveryThread, this);
  open_ = true;
  // Logged once both kernel channels are open: from here on nothing is missed.
  DebugLog(3, "[CEF] LiveEventSource::Open() listening, filesystems watched[%d]", marked);
  return 0;
}

void LiveEventSource::Close() {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (!open_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_ = true;
  changed_.notify_all();
  Signal(stop_fd_.get());
  process_thread_.join();
  delivery_thread_.join();
  process_monitor_.Close();
  file_monitor_.Close();
  intake_ = nullptr;
  open_ = false;
  DebugLog(3, "[CEF] LiveEventSource::Close() missed[%llu] gone[%llu]",
           static_cast<unsigned long long>(missed_.load()),
           static_cast<unsigned long long>(gone_.load()));
}

// ---- process thread: receives process notices and reads /proc at once, while the process
// most likely still runs; queues the events for the delivery thread.

size_t LiveEventSource::WaitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stop_ || queue_.size() < options_.max_waiting_process_events; });
  return stop_ ? 0 : options_.max_waiting_process_events - queue_.size();
}

void LiveEventSource::Push(std::vector<LiveProcessEvent>& events) {
  if (events.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : events) queue_.push_back(std::move(e));
  }
  events.clear();
  changed_.notify_all();
  Signal(queue_fd_.get());
}

void LiveEventSource::ProcessThread() {
  // A short-lived process must still be running when its image and command line are read, so
  // this thread must run as soon as a notice arrives, even on a busy machine: ahead of normal
  // threads where permitted, else boosted by 4 nice levels, as auditd boosts itself by default
  // (priority_boost in auditd.conf). It sleeps until notices come and then reads a few files
  // for each.
  if (!platform::RunCurrentThreadFirst() && !platform::BoostCurrentThread(4))
    DebugLog(3, "[CEF] LiveEventSource: no scheduling boost for the process thread");
  std::vector<platform::ProcessNotice> notices;
  std::vector<LiveProcessEvent> events;
  // The kernel reports a full receive buffer once, then drops silently until the buffer has been
  // emptied. Everything received from the report until then is held back, and the rescan runs
  // once the buffer is empty, so that it covers every notice dropped in between.
  bool losing = false;
  std::vector<LiveProcessEvent> held;
  struct pollfd fds[3] = {{process_monitor_.fd(), POLLIN, 0},
                          {round_fd_.get(), POLLIN, 0},
                          {stop_fd_.get(), POLLIN, 0}};
  bool failed = false;
  while (!stopping_ && !failed) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[1].revents & POLLIN) Drain(round_fd_.get());
    const int64_t round_start = MonotonicNs();
    for (;;) {
      // While losing, the buffer is emptied as fast as possible whatever the delivery does.
      size_t room = losing ? options_.max_waiting_process_events : WaitForRoom();
      if (room == 0 || stopping_) return;
      notices.clear();
      int err = 0;
      // A few notices at a time, each read in /proc as soon as it is in: of a burst of short
      // processes, the last would be gone by the time a whole buffer's worth had been received.
      platform::ProcessMonitor::Status status =
          process_monitor_.Receive(notices, std::min(room, kNoticesPerReceive), &err);
      const int64_t now = RealtimeNs();
      for (const auto& n : notices) table_->OnNotice(n, now, losing ? held : events);
      if (status == platform::ProcessMonitor::Status::kOverflow) losing = true;
      if (losing && status == platform::ProcessMonitor::Status::kDrained) {
        EndLoss(held, events);
        losing = false;
      }
      gone_ = table_->gone_count();
      Push(events);
      if (status == platform::ProcessMonitor::Status::kFailed) {
        DebugLog(3, "[CEF] [ERROR] LiveEventSource: process notifications failed errno[%d]", err);
        failed = true;
        break;
      }
      if (status == platform::ProcessMonitor::Status::kDrained) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watermark_ns_ = round_start;
    }
    changed_.notify_all();
  }
  // Nothing more will come: the delivery thread must not wait for this thread again.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watermark_ns_ = INT64_MAX;
  }
  changed_.notify_all();
}

void LiveEventSource::EndLoss(std::vector<LiveProcessEvent>& held,
                              std::vector<LiveProcessEvent>& out) {
  std::vector<LiveProcessEvent> created, exited;
  for (auto& e : held)
    (e.kind == LiveProcessEvent::Kind::kCreated ? created : exited).push_back(std::move(e));
  held.clear();
  const size_t received = created.size();
  std::vector<LiveProcessEvent> found_exited;
  table_->Rescan(RealtimeNs(), static_cast<uint64_t>(MonotonicNs()), created, found_exited);
  DebugLog(3, "[CEF] LiveEventSource: process notices lost, rescan created[%zu] exited[%zu]",
           created.size() - received, found_exited.size());
  // A process found by the rescan may be the parent of one whose notice came through, and the
  // other way round.
  LiveProcessTable::OrderParentsFirst(created);
  LiveProcessEvent missed;
  missed.kind = LiveProcessEvent::Kind::kMissed;
  out.push_back(std::move(missed));
  for (auto* part : {&created, &exited, &found_exited})
    for (auto& e : *part) out.push_back(std::move(e));
}

// ---- delivery thread: reads file notices, merges them with the queued process events in
// causal order and calls the sink.

void LiveEventSource::DeliveryThread() {
  // No exception may leave a thread; a sink that throws ends the delivery.
  try {
    RunDelivery();
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] LiveEventSource: delivery stopped: %s", e.what());
  } catch (...) {
    DebugLog(3, "[CEF] [ERROR] LiveEventSource: delivery stopped");
  }
}

void LiveEventSource::RunDelivery() {
  std::vector<platform::FileAccessNotice> files;
  struct pollfd fds[3] = {
      {file_monitor_.fd(), POLLIN, 0}, {queue_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  while (!stopping_) {
    int timeout = !carry_.empty() || carry_overflow_ ? 0
                  : pending_exits_.empty()           ? -1
                                                     : kExitWaitMs;
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (fds[1].revents & POLLIN) Drain(queue_fd_.get());

    files.swap(carry_);
    carry_.clear();
    const size_t carried = files.size();
    int err = 0;
    auto status = platform::FileAccessMonitor::Status::kDrained;
    if (fds[0].fd >= 0) status = file_monitor_.Read(files, kFileBatch, &err);
    const int64_t read_done = MonotonicNs();
    NoteExecOpens(files, carried);
    // Every exit taken from here on waits for a later complete read of the file queue.
    if (status == platform::FileAccessMonitor::Status::kDrained) ++epoch_;
    const bool overflow =
        status == platform::FileAccessMonitor::Status::kOverflow || carry_overflow_;
    carry_overflow_ = false;
    if (!files.empty() || overflow) {
      // A process's creation is queued by the kernel before any of its file accesses: once the
      // process thread has completed a round begun after this read, the creations of every
      // process in the batch are in hand.
      WaitForProcessEvents(read_done);
    } else {
      TakeProcessEvents();
    }
    DeliverFileAccesses(files);
    if (overflow) ReportMissed(TrackedLoss::kFileQueueOverflow, 0);
    if (status == platform::FileAccessMonitor::Status::kFailed) {
      DebugLog(3, "[CEF] [ERROR] LiveEventSource: file-access notifications failed errno[%d]", err);
      fds[0].fd = -1;  // poll ignores it from now on
      // Every file access from here on goes unseen.
      ReportMissed(TrackedLoss::kFileQueueOverflow, 0);
    }
    DeliverDueExits(false);
  }
}

void LiveEventSource::WaitForProcessEvents(int64_t since_ns) {
  bool asked = false;
  for (;;) {
    TakeProcessEvents();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_ || watermark_ns_ >= since_ns) break;
    if (!queue_.empty()) continue;
    if (!asked) {
      Signal(round_fd_.get());
      asked = true;
    }
    changed_.wait(lock, [&] { return stop_ || watermark_ns_ >= since_ns || !queue_.empty(); });
  }
  TakeProcessEvents();
}

void LiveEventSource::TakeProcessEvents() {
  std::deque<LiveProcessEvent> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(queue_);
  }
  if (taken.empty()) return;
  changed_.notify_all();  // room for the process thread
  for (auto& e : taken) {
    switch (e.kind) {
      case LiveProcessEvent::Kind::kCreated:
        DeliverProcessEvent(e);
        break;
      case LiveProcessEvent::Kind::kExited:
        pending_exits_.push_back({std::move(e), epoch_});
        break;
      case LiveProcessEvent::Kind::kMissed:
        ReportMissed(TrackedLoss::kProcessOverrun, 0);
        break;
    }
  }
}

void LiveEventSource::NoteExecOpens(const std::vector<platform::FileAccessNotice>& files,
                                    size_t from) {
  for (size_t i = from; i < files.size(); ++i) {
    if (!files[i].exec) continue;
    if (exec_opened_.size() >= kMaxCachedImages) exec_opened_.clear();
    ExecOpens& p = exec_opened_[files[i].pid];
    if (p.opens.empty() && !p.due.empty() && files[i].path == p.due) {
      // The interpreter of an exec already matched, read only after it.
      p.due = ++p.due_depth < kMaxInterpreters ? files[i].interpreter : std::string();
      continue;
    }
    p.due.clear();
    // A process that execs without end (never ended, its execs' images never unread) is bounded.
    if (p.opens.size() >= kMaxExecOpens) p.opens.pop_front();
    p.opens.push_back({files[i].path, files[i].interpreter});
  }
}

void LiveEventSource::ReadAhead() {
  // The exec's open was queued before its notice was sent, so a read now finds it. What else
  // the read brings waits for the next pass, where it is ordered like any other batch.
  const size_t before = carry_.size();
  int err = 0;
  if (file_monitor_.Read(carry_, kFileBatch, &err) ==
      platform::FileAccessMonitor::Status::kOverflow)
    carry_overflow_ = true;
  NoteExecOpens(carry_, before);
}

std::string LiveEventSource::TakeExecImage(int32_t pid) {
  auto it = exec_opened_.find(pid);
  if (it == exec_opened_.end() || it->second.opens.empty()) {
    ReadAhead();
    it = exec_opened_.find(pid);
  }
  if (it == exec_opened_.end() || it->second.opens.empty()) return std::string();
  ExecOpens& p = it->second;
  std::string image = std::move(p.opens.front().path);
  std::string next = std::move(p.opens.front().interpreter);
  p.opens.pop_front();
  // Its interpreters (a script's shell, the shell's loader) come before a later exec's image.
  int depth = 0;
  for (; depth < kMaxInterpreters && !next.empty() && !p.opens.empty() &&
         p.opens.front().path == next;
       ++depth) {
    next = std::move(p.opens.front().interpreter);
    p.opens.pop_front();
  }
  // Those not read yet are passed over when they come.
  p.due = p.opens.empty() && depth < kMaxInterpreters ? std::move(next) : std::string();
  p.due_depth = depth;
  if (p.opens.empty() && p.due.empty()) exec_opened_.erase(it);
  return image;
}

bool LiveEventSource::ExecOpenedLater(int32_t pid, const std::string& image) {
  // /proc can only show a program whose exec has opened it, and that open is queued by then.
  ReadAhead();
  auto it = exec_opened_.find(pid);
  if (it == exec_opened_.end()) return false;
  for (const ExecOpen& open : it->second.opens)
    if (open.path == image) return true;
  return false;
}

void LiveEventSource::DeliverProcessEvent(const LiveProcessEvent& event) {
  const LiveProcessEvent* use = &event;
  LiveProcessEvent patched;
  if (event.kind == LiveProcessEvent::Kind::kCreated && event.exec) {
    // The files an exec opened were queued before its notice, and they stay true when /proc no
    // longer does: a process gone before it could be read, or one that has exec'd again since
    // (/proc then shows the later program, whose command line is not this one's either).
    std::string opened = TakeExecImage(event.pid);
    if (!opened.empty() && opened != event.image &&
        (event.image_unread || ExecOpenedLater(event.pid, event.image))) {
      patched = event;
      patched.image = opened;
      patched.started_as = std::move(opened);
      if (!event.image_unread) {
        patched.cmdline.clear();
        // Its command line is lost as surely as that of a process gone before it was read.
        patched.image_unread = true;
        DebugLog(3, "[CEF] LiveEventSource: pid[%d] exec'd again before it could be read",
                 event.pid);
      }
      use = &patched;
    } else if (!opened.empty() && opened != event.image) {
      // The file the exec was given is not the program that runs it: a script, whose own name
      // is the one it was started under.
      patched = event;
      patched.started_as = std::move(opened);
      use = &patched;
    }
  } else if (event.kind == LiveProcessEvent::Kind::kCreated && event.image.empty()) {
    // A fork of such a process runs what its parent was found to run.
    auto parent = images_.find(event.parent);
    if (parent != images_.end()) {
      patched = event;
      patched.image = parent->second.image;
      use = &patched;
    }
  }
  if (use->kind == LiveProcessEvent::Kind::kCreated && use->parent_image.empty()) {
    auto parent = images_.find(use->parent);
    if (parent != images_.end()) {
      if (use != &patched) patched = event;
      patched.parent_image = parent->second.image;
      use = &patched;
    }
  }
  const LiveProcessEvent& e = *use;
  // A fork's creation leaves the entry: the exec that follows it may be what it tells about.
  if (e.kind == LiveProcessEvent::Kind::kExited) exec_opened_.erase(e.pid);
  if (e.kind == LiveProcessEvent::Kind::kCreated) {
    // A pid used again: the exit of its former process goes first.
    for (auto it = pending_exits_.begin(); it != pending_exits_.end(); ++it) {
      if (it->event.pid == e.pid) {
        LiveProcessEvent exited = std::move(it->event);
        pending_exits_.erase(it);
        // The leader's end before another thread's exec: the program was replaced, not ended.
        if (e.in_place) exited.status_known = false;
        DeliverProcessEvent(exited);
        break;
      }
    }
    images_[e.pid] = {e.image, e.uid};
    if (want_created_) DeliverProcess(TrackedEventKind::kProcessCreated, e);
  } else {
    images_.erase(e.pid);
    if (want_exited_) DeliverProcess(TrackedEventKind::kProcessExited, e);
  }
}

void LiveEventSource::DeliverFileAccesses(const std::vector<platform::FileAccessNotice>& files) {
  if (!want_access_) return;
  const int64_t now = RealtimeNs();
  for (const auto& f : files) {
    if (!f.read && !f.write && !f.unreadable) continue;
    if (f.unreadable) {
      // Whose it was decides whether the run misses it; the run says so where it counts.
      DebugLog(3, "[CEF] LiveEventSource: pid[%d] accessed a file that could not be opened", f.pid);
      TrackedEvent lost;
      lost.kind = TrackedEventKind::kEventsLost;
      lost.error = kErrorEventsMissed;
      lost.loss = TrackedLoss::kFileUnreadable;
      lost.lost_count = (f.read ? 1 : 0) + (f.write ? 1 : 0);
      lost.pid = f.pid;
      intake_->Deliver(lost);
      continue;
    }
    auto it = images_.find(f.pid);
    if (it == images_.end()) {
      // A process that started before the source opened: read once what it runs.
      if (images_.size() >= kMaxCachedImages) images_.clear();
      platform::ProcessDetails d = platform::ReadProcessDetails(f.pid);
      it = images_.emplace(f.pid, KnownImage{d.image, d.uid}).first;
    }
    // The kernel merges a read and a write of the same file into one notice; the decoder takes
    // a mask with both bits as a read only, so each becomes an event of its own.
    TrackedValues text;
    text.time_ns = now;
    text.uid = it->second.uid;
    text.image = it->second.image;
    text.path = f.path;
    TrackedEvent event;
    event.kind = TrackedEventKind::kFileAccessed;
    event.pid = f.pid;
    event.text = &text;
    if (f.read) {
      event.access_mask = kAccessReadData;
      intake_->Deliver(event);
    }
    if (f.write) {
      event.access_mask = kAccessWriteData;
      intake_->Deliver(event);
    }
  }
}

void LiveEventSource::DeliverDueExits(bool all) {
  while (!pending_exits_.empty() && (all || pending_exits_.front().epoch < epoch_)) {
    LiveProcessEvent e = std::move(pending_exits_.front().event);
    pending_exits_.pop_front();
    DeliverProcessEvent(e);
  }
}

void LiveEventSource::DeliverProcess(TrackedEventKind kind, const LiveProcessEvent& e) {
  TrackedValues text;
  text.time_ns = e.time_ns;
  text.uid = e.uid;
  text.image = e.image;
  text.command_line = e.cmdline;
  text.started_as = e.started_as;
  TrackedEvent event;
  event.kind = kind;
  event.pid = e.pid;
  // A creator the source could not tell is reported as pid 0, as the Security log does.
  event.ppid = e.parent < 0 ? 0 : e.parent;
  event.exec_in_place = kind == TrackedEventKind::kProcessCreated && e.in_place;
  // The run counts it as missed only when it watches the process: most of those gone so soon
  // are nobody's concern.
  event.texts_unread = kind == TrackedEventKind::kProcessCreated && e.image_unread;
  if (kind == TrackedEventKind::kProcessExited && e.status_known)
    event.exit_status = LiveProcessTable::ExitStatus(e.status);
  event.text = &text;
  intake_->Deliver(event);
}

void LiveEventSource::ReportMissed(TrackedLoss loss, uint64_t count) {
  const uint64_t total = missed_ += count == 0 ? 1 : count;
  DebugLog(3, "[CEF] [ERROR] LiveEventSource: events missed (%s) count[%llu] missed[%llu]",
           TrackedLossName(loss), static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(total));
  TrackedEvent lost;
  lost.kind = TrackedEventKind::kEventsLost;
  lost.error = kErrorEventsMissed;
  lost.loss = loss;
  lost.lost_count = count;
  intake_->Deliver(lost);
}

std::unique_ptr<EventSource> CreateLiveEventSource() {
  return std::make_unique<LiveEventSource>();
}
