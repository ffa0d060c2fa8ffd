// Kernel notifications of file reads and writes, and of files opened for execution, on every
// mounted local filesystem (Linux:
// fanotify with filesystem marks, which also see processes in other mount namespaces). Pseudo
// filesystems (proc, sysfs, cgroup, devtmpfs, ...) and network filesystems are not watched.
// Accesses by the calling process itself are dropped here.
//
// Ownership and threads: one owner thread opens, reads and closes. fd() may be polled by that
// thread. Opening needs CAP_SYS_ADMIN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

struct FileAccessNotice {
  int32_t pid;  // the accessing process
  bool read;    // data was read
  bool write;   // data was written (both may be set: the kernel merges queued notices)
  bool exec;    // the file was opened to be executed (the image of an exec, its interpreter)
  // The kernel could not open the file to name it (a device that refuses, no descriptor left):
  // the access is lost, its path empty. `pid` is 0 when the kernel did not tell whose it was.
  bool unreadable = false;
  std::string path;
  // exec: what the kernel opens next to run this file, read from the file as it was opened (a
  // script's "#!" interpreter, an ELF program's loader), links resolved; empty for neither.
  std::string interpreter;
};

class FileAccessMonitor {
 public:
  enum class Status {
    kDrained,   // nothing more was queued
    kMore,      // `max_notices` reached; more may be queued
    kOverflow,  // the kernel's queue overflowed and dropped notices; still usable
    kFailed,    // a read error (errno in *error)
  };

  FileAccessMonitor() = default;
  ~FileAccessMonitor() = default;
  FileAccessMonitor(const FileAccessMonitor&) = delete;
  FileAccessMonitor& operator=(const FileAccessMonitor&) = delete;

  // Opens the notification group; `unlimited_queue` lifts the kernel's queue limit (16384 notices
  // by default). Returns 0 or an errno value.
  int Open(bool unlimited_queue);
  // A filesystem that refused its mark.
  struct RefusedMark {
    std::string mount;  // where it is mounted ("/" for the root folder's)
    std::string type;   // its type ("root" for the root folder's)
    int error;          // errno of the refusal
  };

  // Marks every mounted local filesystem (each once). Returns how many were marked; the ones that
  // refuse a mark are skipped and listed in refused_marks() until the next call.
  int MarkLocalFilesystems();
  const std::vector<RefusedMark>& refused_marks() const { return refused_marks_; }
  void Close() { group_.Reset(); }
  int fd() const { return group_.get(); }

  // Appends the notices queued now, without blocking. An overflow ends the call: it is reported
  // once, with the notices read in the same call (they come before it). A notice whose file the
  // kernel could not open is appended as unreadable (kernels before 6.13 tell of it only when it
  // comes first in a read, without its pid, and drop it silently otherwise); the reading goes
  // on.
  Status Read(std::vector<FileAccessNotice>& out, size_t max_notices, int* error);

  // True for filesystem types this monitor watches (ext4, xfs, btrfs, tmpfs, ...).
  static bool IsLocalFilesystem(const std::string& type);

 private:
  UniqueFd group_;                          // owner thread only
  std::vector<RefusedMark> refused_marks_;  // owner thread only
};

}  // namespace platform
