// The live event source on Linux: real process creations and exits (the kernel's process
// notifications) and real file reads and writes (filesystem-wide file-access notifications),
// handed to the tracking core as TrackedEvents built directly from the kernel's notices (no XML is
// rendered). The creator of a process the source cannot tell is reported as pid 0; the texts are
// the image, the command line (Windows style), the path, the user and the time the notice came.
//
// Construction: CreateLiveEventSource() below, or LiveEventSource with options.
//
// Contract (see EventSource.h), and what is particular to this source:
// - Start() needs CAP_SYS_ADMIN and CAP_NET_ADMIN; without them it returns 5 (access denied).
//   A query naming no EventID returns kErrorQueryInvalid. Only the event ids the query names are
//   delivered. Other failures return a non-zero code and log the system's error number.
// - Processes started before Start are delivered first, as creations (parents first) with the
//   time they started and their image and command line as /proc has them then; then everything
//   they and the others do.
// - A fork not followed by an exec is a creation with its parent's image and command line; the
// later exec is a second creation for the same pid. An exec of a pid whose program came from an
// exec itself is an exec in place: the old program's exit, then the creation of the new one
// marked exec_in_place; so is an exec by a thread other than the leader. Threads are not
// processes.
// - The name a program was started under (kStartedAs) is the file its exec opened when that is
// not the program (a script), else its argv[0].
// - Lost notices (a full receive buffer, a file-access queue overflow, a failed file-access
//   channel) are reported as a kEventsLost event with kErrorEventsMissed, their TrackedLoss and
//   count (0 where the kernel does not tell); an access whose file the kernel could not open is
//   one with the accessing pid (kFileUnreadable). A creation whose command line could not be read
//   (the process had ended, or had exec'd again) is marked texts_unread. After
//   lost process notices, /proc is rescanned: creations for live processes started since Start and
//   not yet reported (parents first), exits for reported processes that are gone.
// - A file access is delivered after the creation of its process, and a process's exit after
//   its file accesses (the two kernel channels are merged in that order).
// - The intake is called on the source's delivery thread; it is never asked about programs. Close()
//   stops and joins both threads of the source; no intake call runs after it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eventlog/EventSource.h"
#include "eventlog/LiveProcessTable.h"
#include "platform/FileAccessMonitor.h"
#include "platform/ProcessMonitor.h"
#include "platform/UniqueFd.h"

struct LiveEventSourceOptions {
  // Kernel receive buffer for process notices: room for bursts while the threads are busy (about
  // 80,000 notices).
  int process_receive_buffer_bytes = 64 << 20;
  // Process events held in memory while the sink is busy; beyond this, notices wait in the
  // kernel's buffer.
  size_t max_waiting_process_events = 65536;
  // Lift the kernel's limit of 16384 queued file-access notices.
  bool unlimited_file_queue = true;
};

class LiveEventSource : public EventSource {
 public:
  explicit LiveEventSource(LiveEventSourceOptions options = LiveEventSourceOptions());
  ~LiveEventSource() override;
  LiveEventSource(const LiveEventSource&) = delete;
  LiveEventSource& operator=(const LiveEventSource&) = delete;

  uint32_t Start(const std::string& query, EventIntake& intake) override;
  void Close() override;
  bool Finished() const override { return false; }
  std::string Description() const override {
    return "fanotify, file hook: fanotify marks on the mounted filesystems";
  }

  // Events reported lost so far (a loss of unknown size counts as one).
  uint64_t missed_count() const { return missed_.load(); }
  // Creations rendered without image because the process ended before it could be read.
  uint64_t gone_count() const { return gone_.load(); }

 private:
  struct PendingExit {
    LiveProcessEvent event;
    uint64_t epoch;  // complete file-queue drains when it was taken
  };
  struct KnownImage {
    std::string image;
    int64_t uid;
  };

  void ProcessThread();
  void EndLoss(std::vector<LiveProcessEvent>& held, std::vector<LiveProcessEvent>& out);
  void DeliveryThread();
  void RunDelivery();
  size_t WaitForRoom();
  void Push(std::vector<LiveProcessEvent>& events);
  void WaitForProcessEvents(int64_t since_ns);
  void TakeProcessEvents();
  void DeliverProcessEvent(const LiveProcessEvent& event);
  void DeliverFileAccesses(const std::vector<platform::FileAccessNotice>& files);
  void NoteExecOpens(const std::vector<platform::FileAccessNotice>& files, size_t from);
  void ReadAhead();
  std::string TakeExecImage(int32_t pid);
  bool ExecOpenedLater(int32_t pid, const std::string& image);
  void DeliverDueExits(bool all);
  void DeliverProcess(TrackedEventKind kind, const LiveProcessEvent& e);
  // Reports `count` lost events (0: not known) to the sink and the log.
  void ReportMissed(TrackedLoss loss, uint64_t count);

  const LiveEventSourceOptions options_;
  std::mutex control_mutex_;  // serialises Start and Close
  bool open_ = false;         // under control_mutex_

  // Set by Start before the threads start; read-only while they run.
  EventIntake* intake_ = nullptr;
  bool want_created_ = false, want_exited_ = false, want_access_ = false;
  std::unique_ptr<LiveProcessTable> table_;   // process thread only
  platform::ProcessMonitor process_monitor_;  // process thread only
  platform::FileAccessMonitor file_monitor_;  // delivery thread only
  platform::UniqueFd stop_fd_;                // eventfd: readable once Close has begun
  platform::UniqueFd round_fd_;               // eventfd: delivery thread asks for a receive round
  platform::UniqueFd queue_fd_;               // eventfd: process thread has queued events

  std::mutex mutex_;                    // guards the four members below
  std::condition_variable changed_;     // queue, watermark or stop changed
  std::deque<LiveProcessEvent> queue_;  // under mutex_
  // Monotonic ns at the start of the last complete receive round: every process notice queued
  // by the kernel before it is in queue_ or delivered. Under mutex_.
  int64_t watermark_ns_ = 0;
  bool stop_ = false;  // under mutex_
  std::atomic<bool> stopping_{false};

  // Delivery thread only.
  std::deque<PendingExit> pending_exits_;
  std::unordered_map<int32_t, KnownImage> images_;
  uint64_t epoch_ = 0;
  // File notices read early (to find an exec's image), delivered with the next batch.
  std::vector<platform::FileAccessNotice> carry_;
  bool carry_overflow_ = false;
  struct ExecOpen {
    std::string path;
    std::string interpreter;  // what the kernel opens next for this file's exec, if anything
  };
  struct ExecOpens {
    // Not yet matched to an exec of the process, in the order it opened them: an exec's image,
    // then its interpreters, then the next exec's image.
    std::deque<ExecOpen> opens;
    // The interpreter of the last exec matched, when it was not read yet: passed over when it is.
    std::string due;
    int due_depth = 0;
  };
  // The files each process opened for execution.
  std::unordered_map<int32_t, ExecOpens> exec_opened_;

  std::atomic<uint64_t> missed_{0};
  std::atomic<uint64_t> gone_{0};
  std::thread process_thread_;
  std::thread delivery_thread_;
};

// The live source with its default options: what the tracker opens when it is given no events
// file. The caller owns it; Open and Close as EventSource.h says.
std::unique_ptr<EventSource> CreateLiveEventSource();
