// The records the kernel programs (track.bpf.c) write to the ring buffer, and the maps' keys and
// values that user space reads or writes. Shared by the kernel programs (built with
// -target bpf against the generated vmlinux.h) and by BpfTracer.cpp, so it uses only fixed-width
// types: __u32/__u64 from vmlinux.h in the kernel build, <linux/types.h> in user space.
//
// Every record starts with TrackHeader. Records with text carry it packed after the fixed part,
// with the lengths in the fixed part; lengths count the bytes written, NULs included.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// Record kinds.
#define TRACK_FORK 1
#define TRACK_EXEC 2
#define TRACK_EXIT 3
#define TRACK_FILE 4

// What the kernel's table knew about a process when it wrote the record.
#define TRACK_STATE_NONE 0
#define TRACK_STATE_WATCHED 1
// Started a program (exec) and not yet judged by user space, or descended from such a process:
// its events leave the kernel until user space says whether it belongs to a traced tree.
#define TRACK_STATE_UNDECIDED 2

// Record flags.
#define TRACK_FLAG_ARGS_CUT 0x1      // exec: the argument area was longer than the limit
#define TRACK_FLAG_IMAGE_CUT 0x2     // exec: the image path was deeper or longer than the limit
#define TRACK_FLAG_FILENAME_CUT 0x4  // exec: the file name given to exec was cut
#define TRACK_FLAG_PATH_CUT 0x8      // file: the path was deeper or longer than the limit
#define TRACK_FLAG_WRITE 0x10        // file: data written (else data read)
#define TRACK_FLAG_IO_URING 0x20     // file: completed through io_uring
#define TRACK_FLAG_DELETED 0x40  // file: no longer has a name (unlinked, or O_TMPFILE not linked)
#define TRACK_FLAG_MAPPED 0x80   // file: mapped into memory (mmap), not read or written by a call
#define TRACK_FLAG_LINKED 0x100  // file: a file written without a name was linked under this one

// Limits of the texts carried, each including its NUL.
#define TRACK_ARGS_MAX 8191
#define TRACK_NAME_MAX 4096
#define TRACK_PATH_MAX 4096
// Directory levels a path walk climbs before it gives up (the path is then cut); a path of more
// levels than this is longer than TRACK_PATH_MAX but for one-letter folder names.
#define TRACK_PATH_DEPTH 1024

// Kinds of drop counted per CPU in the `drops` map (its index).
#define TRACK_DROP_FORK 0
#define TRACK_DROP_EXEC 1
#define TRACK_DROP_EXIT 2
#define TRACK_DROP_FILE 3
#define TRACK_DROP_TABLE 4  // the table of processes was full: a process could not be followed
#define TRACK_DROP_MAP 5    // another table refused an entry: an access may go unseen
#define TRACK_DROP_KINDS 6

// Bits of a `syscall_kinds` value: which argument holds the descriptor read from (bits 0-3) and
// which the one written to (bits 4-7), each as argument index + 1; 0 for none.
#define TRACK_SYSCALL_READ_ARG(v) ((v)&0xf)
#define TRACK_SYSCALL_WRITE_ARG(v) (((v) >> 4) & 0xf)
#define TRACK_SYSCALL_MMAP 0x100  // mmap: (addr, len, prot, flags, fd, offset)
#define TRACK_SYSCALL_SLOTS 512

struct TrackHeader {
  __u32 kind;  // TRACK_FORK ...
  __u32 pid;   // thread-group id of the process the record is about
  __u32 ppid;  // fork, exec: the real parent's thread-group id
  __u32 root;  // the root of its tree in the kernel's table (for UNDECIDED: the undecided ancestor)
  __u32 state;  // TRACK_STATE_* of the process before this record
  __u32 uid;    // real user id
  __u32 flags;  // TRACK_FLAG_*
  __u32 pad;
  __u64 time_ns;  // CLOCK_MONOTONIC
  __u64 gen;      // the kernel table's generation of this process (changes at every fork and exec)
};

// TRACK_FORK and TRACK_EXIT: the header alone, plus the exit code for an exit.
struct TrackProcessRecord {
  struct TrackHeader h;
  __u32 exit_code;  // exit: the wait status
  __u32 pad;
};

// TRACK_EXEC: followed by the file name given to exec, the image path (components from the leaf
// up, each NUL-terminated) and the argument area (NUL-separated, as the process has it).
struct TrackExecRecord {
  struct TrackHeader h;
  __u16 filename_len;
  __u16 image_len;
  __u16 args_len;
  __u16 image_depth;
  char data[];
};

// Identifies one file of one process for the kernel's de-duplication: the same name in the same
// folder on the same mount, by the same program of the same process, for the same kind of access.
struct TrackFileKey {
  __u32 pid;
  __u32 write;  // 0 read, 1 write
  __u64 gen;
  __u64 dentry;
  __u64 parent;
  __u64 mnt;
  __u64 name_hash_len;
};

// Value of the de-duplication map: the accesses seen of one key.
struct TrackFileSeen {
  __u64 first_ns;
  __u64 last_ns;
  __u64 count;
};

// TRACK_FILE: followed by the path components from the leaf up, each NUL-terminated.
struct TrackFileRecord {
  struct TrackHeader h;
  struct TrackFileKey key;
  __u16 path_len;
  __u16 path_depth;
  __u32 pad;
  char data[];
};

// Value of the `tracked` map (key: thread-group id).
struct TrackProcess {
  __u32 root;
  __u32 state;
  __u64 gen;
};
