// The eBPF event source on Linux: process trees and their file reads and writes as the kernel
// programs of the eBPF tracer (platform/linux/bpf/BpfTracer.h) see them, handed to the tracking
// core as TrackedEvents. The kernel filters: only processes of watched trees leave it, and each
// program's first read and first write of a file (plus a closing write with the last write's
// time).
//
// Contract (see EventSource.h), and what is particular to this source:
// - Which exec roots or leaves a tree is the tracking run's decision (the intake's
//   WouldWatchProgram), asked on the tracer's thread for every exec on the machine; the name a
//   program was started under (a script, a symlink's own name) counts as well as its image.
// - A fork is a creation with its parent's image and command line; a later exec a second
//   creation for the same pid. An exec in place (`sh -c 'exec prog'`) is an exit of the old
//   program and then a creation of the new one marked exec_in_place, both with the exec's time.
// - Texts: the time the kernel saw the event, the real user's name, the image, the command line
//   built from the argument vector read at exec (Windows style, as the fanotify source writes
//   it), the file's path as it was named when the data moved.
// - Records the kernel lost (a full ring buffer or process table, a table refusing an entry, a
//   program run skipped) and records the tracer could not read are reported as kEventsLost with
//   kErrorEventsMissed, their TrackedLoss and count, once per report of the tracer.
// - Start() needs what eBPF needs (root, or CAP_BPF and CAP_PERFMON); it returns 5 (access denied)
//   when the programs cannot load, with the tracer's reason in the log. Only the event ids the
//   query names are delivered; a query naming none returns kErrorQueryInvalid.
// - Close() detaches the programs and delivers everything that happened before it, then returns;
//   no sink call runs after it. Processes still running get no exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Mutex.h"
#include "eventlog/EventSource.h"
#include "platform/linux/bpf/BpfTracer.h"

class BpfEventSource : public EventSource {
 public:
  explicit BpfEventSource(platform::BpfTracer::Options options = platform::BpfTracer::Options());
  ~BpfEventSource() override;
  BpfEventSource(const BpfEventSource&) = delete;
  BpfEventSource& operator=(const BpfEventSource&) = delete;

  uint32_t Start(const std::string& query, EventIntake& intake) override;
  void Close() override;
  bool Finished() const override { return false; }
  std::string Description() const override;

  // Records the kernel reported lost so far.
  uint64_t lost_count() const { return lost_.load(); }
  // Why the last Start() failed (the tracer's reason); empty after one that succeeded.
  std::string open_error() const;

 private:
  void Deliver(const platform::TraceEvent& event);

  const platform::BpfTracer::Options options_;
  mutable Mutex control_mutex_;  // serialises Start and Close
  bool open_ QM_GUARDED_BY(control_mutex_) = false;
  std::string open_error_ QM_GUARDED_BY(control_mutex_);
  std::unique_ptr<platform::BpfTracer> tracer_ QM_GUARDED_BY(control_mutex_);

  // Set by Start before the tracer starts; read-only while it runs.
  EventIntake* intake_ = nullptr;
  bool want_created_ = false, want_exited_ = false, want_access_ = false;
  std::atomic<uint64_t> lost_{0};
};
