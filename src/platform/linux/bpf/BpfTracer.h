// The eBPF tracer: kernel programs (track.bpf.c) that follow process trees and their file reads
// and writes, and the user-space side that loads them and hands each event to a sink as a
// TraceEvent (TraceEvent.h).
//
// What is traced: a process is judged at each exec. The judge (called on the tracer's thread)
// says whether the new program is traced: for a process outside every traced tree, yes makes it
// the root of a new tree; for one inside a tree (in_tree true), no takes it out (its later
// children are then judged on their own). Forks of traced processes are traced from their first
// instruction: the kernel adds them to its table before they run, even while the judge has not
// yet seen their parent's exec. Processes already running at Start() are judged too, when the
// caller lists them (RunningLister): parents first, each as a creation by exec with its real
// start time, the root of a tree when the judge says so and a member when its parent is traced;
// the kernel then follows them and their forks. Threads are not processes.
//
// Threads and ownership: Start() loads and attaches the programs and starts one consumer thread,
// which owns the ring buffer and calls the judge and the sink, one event at a time, never
// concurrently; Start() returns once that thread has adopted the processes already running. Stop() detaches the programs, delivers everything that happened before it was
// called (and nothing after), reports losses, and joins the thread; the destructor stops. Start()
// and Stop() are called from one controlling thread, never from the judge or the sink. A tracer
// is started at most once.
//
// Errors: Start() returns false with a reason (no privileges, no BTF, a kernel without what the
// programs need, a program the verifier refused) and leaves nothing loaded. Nothing is logged
// here; the caller logs the reason. An exception thrown by the judge or the sink is caught on the
// tracer's thread: the event is skipped and the message kept (last_callback_error()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/linux/bpf/TraceEvent.h"

namespace platform {

class BpfTracer {
 public:
  // How the kernel sees file data moving, best first.
  enum class FileHook : uint8_t {
    kLsm,                 // BPF LSM on the file permission check
    kFentry,              // fentry on the file permission check
    kSyscallTracepoints,  // the read/write family's system calls and io_uring completions
  };

  struct Support {
    bool usable = false;
    std::string reason;                                  // why not, when not usable
    FileHook best_hook = FileHook::kSyscallTracepoints;  // what this kernel offers
    bool io_uring = false;                               // io_uring completions can be followed
  };

  static constexpr uint32_t kDefaultMaxProcesses = 262144;

  struct Options {
    // The ring buffer between the kernel and the tracer's thread: room for bursts (a power of 2,
    // at least one page).
    uint32_t ring_bytes = 32u << 20;
    // Processes the kernel can follow at once (traced, or exec'd and not yet judged), and
    // threads of theirs inside a read or write call at once. The tables take memory as they
    // fill (Linux 6.1 and later; before, the whole table is allocated at load). A process that
    // finds them full is not followed, and counted as lost.
    uint32_t max_processes = kDefaultMaxProcesses;
    // Files remembered for de-duplication (the least recently used are forgotten first).
    uint32_t max_seen_files = 131072;
  };

  // Called for each exec on the machine (so it must be quick): `exec` is the kProcessCreated
  // event to be, with by_exec true; in_tree says whether the process is in a traced tree already.
  // True: trace it.
  using Judge = std::function<bool(const TraceEvent& exec, bool in_tree)>;
  using Sink = std::function<void(const TraceEvent& event)>;

  // A process running when the tracer starts, as the caller reads it.
  struct RunningProcess {
    int32_t pid = 0;
    int32_t parent = -1;
    uint32_t uid = 0;
    int64_t start_ns = 0;  // when it started, UTC ns since 1970
    std::string image;
    std::vector<std::string> args;
  };
  // Lists the processes running now (any order; the tracer's own is left out). Called on the
  // tracer's thread, after the programs are attached, a few times while it adopts what is new.
  using RunningLister = std::function<std::vector<RunningProcess>()>;

  // Whether the tracer can run here and what the kernel offers; `reason` says why not (the
  // fallback's log line). Loads a few tiny probe programs; safe from any thread.
  static Support Probe();

  BpfTracer() : BpfTracer(Options()) {}
  explicit BpfTracer(Options options);
  ~BpfTracer();
  BpfTracer(const BpfTracer&) = delete;
  BpfTracer& operator=(const BpfTracer&) = delete;

  // `running` (may be empty: none adopted) lists the processes already running.
  bool Start(Judge judge, Sink sink, std::string* error, RunningLister running = nullptr);
  void Stop();

  // The file hook in use (valid after a successful Start): the best the kernel offers, or the
  // system-call tracepoints when the kernel refused the programs of a better one. With the
  // permission-check hooks an access is seen as it is allowed, before data moves; with the
  // tracepoints, once the call has moved data (returned more than 0).
  FileHook file_hook() const { return hook_; }
  // Records lost so far, all kinds (also reported to the sink as kLost).
  uint64_t lost_count() const { return lost_total_.load(); }
  // Records the kernel handed over so far, traced or not (file records of processes not yet
  // judged leave the kernel too).
  uint64_t records_received() const { return records_.load(); }
  std::string last_callback_error() const;

 private:
  class Consumer;

  const Options options_;
  FileHook hook_ = FileHook::kSyscallTracepoints;
  UniqueFd stop_fd_;  // eventfd: written once by Stop
  // Built by Start on the controlling thread; from then on used by the consumer thread only,
  // until Stop has joined it.
  std::unique_ptr<Consumer> consumer_;
  std::thread thread_;
  bool started_ = false;                          // controlling thread only
  std::atomic<int64_t> stop_mono_ns_{INT64_MAX};  // the stop instant on CLOCK_MONOTONIC
  std::atomic<uint64_t> lost_total_{0};
  std::atomic<uint64_t> records_{0};
  mutable std::mutex error_mutex_;  // guards callback_error_
  std::string callback_error_;
};

}  // namespace platform
