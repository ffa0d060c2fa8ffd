// Kernel notifications of process creations, image changes (exec), real-user changes and exits,
// for every process
// on the machine (Linux: the netlink process connector). Thread creations and thread exits are
// filtered out: every notice is about a whole process, named by its process (thread-group) id.
//
// Ownership and threads: one owner thread opens, receives and closes. fd() may be polled by that
// thread. Opening needs CAP_NET_ADMIN. Only messages whose sender is the kernel are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

struct ProcessNotice {
  enum class Kind : uint8_t { kFork, kExec, kExit, kUid };
  Kind kind;
  int32_t pid;         // the process
  int32_t parent;      // kFork: the process that forked; otherwise -1
  uint32_t exit_code;  // kExit: the wait status; otherwise 0
  uint32_t ruid;       // kUid: the new real user id; otherwise 0
  uint64_t time_ns;    // when the kernel sent it, on the monotonic clock
};

class ProcessMonitor {
 public:
  enum class Status {
    kDrained,   // nothing more was queued
    kMore,      // `max_notices` reached; more may be queued
    kOverflow,  // the kernel dropped notices because the receive buffer was full; still usable
    kFailed,    // a receive error (errno in *error); the monitor cannot go on
  };

  ProcessMonitor() = default;
  ~ProcessMonitor() { Close(); }
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Subscribes with a receive buffer of `receive_buffer_bytes` (forced past the system maximum
  // where permitted). Returns 0 or an errno value; on failure nothing stays open.
  int Open(int receive_buffer_bytes);
  // After Open: 0, or the errno of the refusal to force the receive buffer past the system maximum
  // (the buffer then has the size the system allows).
  int receive_buffer_error() const { return receive_buffer_error_; }
  // Unsubscribes and closes. Safe to call when not open.
  void Close();
  int fd() const { return socket_.get(); }

  // Appends the notices queued now, without blocking, until nothing is queued or `max_notices`
  // have been appended.
  Status Receive(std::vector<ProcessNotice>& out, size_t max_notices, int* error);

 private:
  bool SendControl(bool listen);

  UniqueFd socket_;               // owner thread only
  int receive_buffer_error_ = 0;  // owner thread only
};

}  // namespace platform
