// One event of the eBPF tracer (BpfTracer.h), as its sink receives it: a process of a traced tree
// was created or ended, one of them read or wrote a file, or the kernel lost records.
//
// A plain value: the sink may copy or move it. Which fields mean something depends on `kind`;
// the others keep their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TraceEvent {
  enum class Kind : uint8_t {
    // A process joined a traced tree or started a new program in one.
    // - by_exec false: a fork of a traced process, still running its parent's program (image,
    //   started_as, args are the parent's). If it execs later, a second kProcessCreated with
    //   by_exec true follows for the same pid, with no kProcessExited in between.
    // - by_exec true: a new program. When the pid had already run a program reported by exec
    //   (an exec in place, e.g. `sh -c 'exec prog'`), a kProcessExited with ended_by_exec true
    //   for the old program comes just before, with the same time.
    kProcessCreated,
    // A traced process ended (its last thread), or its program was replaced (ended_by_exec).
    kProcessExited,
    // A traced process moved data from or to a regular file (read/write/pread/readv/sendfile/
    // copy_file_range/splice and their kin, or io_uring), or mapped it into memory (`mapped`), or
    // gave a file it wrote without a name one (`linked`). Only the first read and the first write
    // of each file by each program are reported as they happen; when the process ends, replaces
    // its program, or the tracer stops, one more write event with `repeated` true and the time
    // of the last write is reported for each file written more than once.
    kFileAccess,
    // The kernel could not hand over `lost_count` records of `lost_kind` (the ring buffer was
    // full, or its table of processes was, or another of its tables refused an entry), or the
    // tracer could not read records it was handed: they are gone.
    kLost,
  };
  enum class LostKind : uint8_t {
    kFork,          // the ring buffer was full: fork records
    kExec,          // ... exec records
    kExit,          // ... exit records
    kFile,          // ... file records
    kProcessTable,  // the table of followed processes was full: a process was not followed
    kMapUpdate,     // another kernel table refused an entry: a read or write may be unseen
    kMalformed,     // a record too short, inconsistent or of an unknown kind: skipped
    kSkipped,       // the kernel skipped a program (it was running already on that CPU)
  };

  Kind kind = Kind::kProcessCreated;
  int32_t pid = 0;      // the process (thread-group id)
  int32_t parent = -1;  // created: the forking process (fork) or the real parent (exec)
  int32_t root = 0;     // the pid of the process that roots its traced tree
  uint32_t uid = 0;     // real user id
  int64_t time_ns = 0;  // when it happened, UTC ns since 1970

  // kProcessCreated, and kProcessExited (the program that ended).
  bool by_exec = false;
  // kProcessCreated by exec: the pid had run a program reported by exec, which this one replaces
  // (the kProcessExited with ended_by_exec came just before).
  bool exec_in_place = false;
  std::string image;       // the executable's absolute path (a script: its interpreter)
  std::string started_as;  // the file name given to exec: a script, a symlink's own name; may be
                           // relative to the caller's working folder. Empty for a fork.
  std::vector<std::string> args;  // the argument vector, argv[0] first
  bool args_cut = false;          // the argument area was longer than 8,191 bytes: args end early
  bool image_cut = false;  // the image path was too deep or long: only its tail is known, after
                           // the cut mark "[…]"

  // kProcessExited.
  uint32_t exit_status = 0;  // the wait status (0 when ended_by_exec)
  // The pid goes on with a new program: a kProcessCreated follows when the new program is
  // traced; when the judge turned it down, the process has left its tree.
  bool ended_by_exec = false;

  // kFileAccess.
  // Absolute, across mounts, from the tracker's own root (a process in a chroot is no exception);
  // when path_cut, its deepest part only, after the cut mark "[…]". A file that had no name when it
  // was accessed (unlinked, or made with O_TMPFILE and not linked yet) ends with " (deleted)",
  // as /proc names its descriptors; once linked, it is named by its newest link.
  std::string path;
  bool write = false;     // data written (else read)
  bool path_cut = false;  // the path was deeper or longer than the tracer follows
  bool io_uring = false;  // the access completed through io_uring
  bool repeated = false;  // the closing report of later writes: time_ns is the last write's
  // Through a mapping: mmap of the file, shared and writable (a write) or readable and not as
  // code (a read), reported when the mapping is made.
  bool mapped = false;
  // A write of a file that had no name (O_TMPFILE) reported at the link that gave it `path`.
  bool linked = false;

  // kLost.
  LostKind lost_kind = LostKind::kFile;
  uint64_t lost_count = 0;
};

}  // namespace platform
