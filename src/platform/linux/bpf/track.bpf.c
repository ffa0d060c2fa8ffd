// Kernel side of the tracer: follows process trees and their file reads and writes, and writes
// what user space needs to the `events` ring buffer (record layouts in TrackRecord.h).
//
// Processes: sched_process_fork/exec/exit. Every exec leaves the kernel (user space judges by name
// whether it starts a traced tree); a fork of a process in the `tracked` table joins the table at
// once, so no child escapes while user space is still judging; the last thread's exit removes it.
// Files: reads and writes of regular files that moved data (the call returned > 0), at the
// generic syscall tracepoints and at io_uring completions, with the path resolved here from the
// descriptor at that moment. The first access of each kind to each file by each program is sent;
// later ones only update the `seen` entry. Mappings of files (mmap) count as reads or writes, and
// a file written without a name (O_TMPFILE) that a link names is written under that name.
//
// Raw tracepoints are used because they need no tracefs mount (it is often absent) and one
// program covers the whole read/write family; the syscall kinds come from user space
// (`syscall_kinds`), which knows the system's call numbers.
// clang-format off: the kernel's types come first, the helpers build on them.
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "TrackRecord.h"

char LICENSE[] SEC("license") = "GPL";

#define S_IFMT 00170000
#define S_IFREG 0100000
#define TS_COMPAT 0x0002  // x86: a 32-bit system call is running
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define MAP_SHARED 0x01
#define MAP_SHARED_VALIDATE 0x03
#define MAP_TYPE 0x0f
#define MAP_ANONYMOUS 0x20
#define MAX_ERRNO 4095

// The tracker's own root folder (its mount's id and the folder's inode number), set by the loader:
// paths are named from there, as the tracker sees them, whatever root the acting process has.
const volatile __s32 tracker_root_mnt_id = -1;
const volatile __u64 tracker_root_ino = 0;

// Room for the biggest record (exec: header, file name, image, arguments) with slack for the
// masked offsets the verifier wants to see.
#define SCRATCH_BYTES 24832
#define SCRATCH_MASK 16383
#define NAME_PART 256
// Buffers per CPU: the programs on the file permission check (fentry, LSM) run preemptibly, so
// two of them can be building records on one CPU at once.
#define SCRATCH_SLOTS 4

struct scratch {
  __u32 busy;
  __u32 pad;
  char buf[SCRATCH_BYTES];
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 24);  // set by the loader
} events SEC(".maps");

// Entries are allocated as processes join (the loader clears the flag on kernels that cannot
// allocate in tracing programs, and the table is then made whole at load); its size is a setting.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 262144);  // set by the loader
  __type(key, __u32);
  __type(value, struct TrackProcess);
} tracked SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct TrackFileKey);
  __type(value, struct TrackFileSeen);
} seen SEC(".maps");

// Files without a name (O_TMPFILE, or unlinked) that traced processes wrote: their dentry and the
// mount they were written through, so that a link giving one a name is reported as a write of it.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 4096);
  __type(key, __u64);
  __type(value, __u64);
} unnamed_written SEC(".maps");

// A read or write call in progress by a thread of a tracked process: its descriptors.
struct pending_io {
  __s32 read_fd;
  __s32 write_fd;
  __u32 flags;  // TRACK_FLAG_MAPPED for a mapping
};

// Not an LRU: an entry pushed out by others would be a read or write silently not followed. A
// thread's entry goes at the end of its call, or at its exit when the call never returns.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 262144);  // set by the loader
  __type(key, __u64);
  __type(value, struct pending_io);
} pending SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, TRACK_SYSCALL_SLOTS);
  __type(key, __u32);
  __type(value, __u32);
} syscall_kinds SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, TRACK_DROP_KINDS);
  __type(key, __u32);
  __type(value, __u64);
} drops SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, SCRATCH_SLOTS);
  __type(key, __u32);
  __type(value, struct scratch);
} scratch_map SEC(".maps");

static __always_inline void count_drop(__u32 kind) {
  __u64* n = bpf_map_lookup_elem(&drops, &kind);
  if (n) __sync_fetch_and_add(n, 1);  // programs on one CPU may interleave
}

// A free buffer of this CPU, marked busy; null when all are in use.
static __always_inline struct scratch* take_scratch(__u32* slot) {
  for (__u32 i = 0; i < SCRATCH_SLOTS; i++) {
    __u32 key = i;
    struct scratch* s = bpf_map_lookup_elem(&scratch_map, &key);
    if (s && __sync_lock_test_and_set(&s->busy, 1) == 0) {
      *slot = i;
      return s;
    }
  }
  return 0;
}

static __always_inline void give_scratch(struct scratch* s) {
  __sync_lock_test_and_set(&s->busy, 0);
}

// Flags for a record's submit. Waking the reader costs an interrupt and a context switch per
// record when it keeps up; so it is woken only once the ring is filling, and otherwise takes the
// records on its own at its next short poll timeout (or at once at a stop).
static __always_inline __u64 wake_flags(void) {
  __u64 used = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
  __u64 size = bpf_ringbuf_query(&events, BPF_RB_RING_SIZE);
  return used >= size / 8 ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
}

static __always_inline void fill_header(struct TrackHeader* h, __u32 kind, __u32 pid,
                                        struct task_struct* task, __u64 now) {
  h->kind = kind;
  h->pid = pid;
  h->ppid = BPF_CORE_READ(task, real_parent, tgid);
  h->uid = BPF_CORE_READ(task, real_cred, uid.val);
  h->flags = 0;
  h->pad = 0;
  h->time_ns = now;
}

// ---- path of a (dentry, vfsmount): components from the leaf up, across mounts.

struct walk {
  __u32 slot;  // the scratch buffer written
  __u32 at;    // where the text starts in it
  __u32 used;  // bytes written
  __u32 depth;
  __u32 done;  // reached the root of the mount tree
  struct dentry* d;
  struct dentry* mnt_root;
  struct mount* m;
  __u32 at_root_mount;  // m is the mount of the tracker's root folder
};

static __always_inline __u32 is_root_mount(struct mount* m) {
  return BPF_CORE_READ(m, mnt_id) == tracker_root_mnt_id;
}

static long walk_step(__u32 i, void* arg) {
  struct walk* w = arg;
  __u32 slot = w->slot;
  struct scratch* s = bpf_map_lookup_elem(&scratch_map, &slot);
  if (!s) return 1;
  // Local copies: CO-RE reads must not go through the fields of this program's own struct.
  struct dentry* d = w->d;
  struct mount* m = w->m;
  // The tracker's root: a path ends there (a process in a chroot is named from it too).
  if (w->at_root_mount && BPF_CORE_READ(d, d_inode, i_ino) == tracker_root_ino) {
    w->done = 1;
    return 1;
  }
  if (d == w->mnt_root) {
    struct mount* up = BPF_CORE_READ(m, mnt_parent);
    if (up == m) {
      w->done = 1;
      return 1;
    }
    // The root of a mounted filesystem: go on from the folder it is mounted on.
    w->d = BPF_CORE_READ(m, mnt_mountpoint);
    w->m = up;
    w->mnt_root = BPF_CORE_READ(up, mnt.mnt_root);
    w->at_root_mount = is_root_mount(up);
    return 0;
  }
  struct dentry* parent = BPF_CORE_READ(d, d_parent);
  if (parent == d) {
    w->done = 1;
    return 1;
  }
  if (w->used > TRACK_PATH_MAX - NAME_PART) return 1;
  const unsigned char* name = BPF_CORE_READ(d, d_name.name);
  __u32 at = (w->at + w->used) & SCRATCH_MASK;
  long n = bpf_probe_read_kernel_str(&s->buf[at], NAME_PART, name);
  if (n <= 0) return 1;
  w->used += n;
  w->depth++;
  w->d = parent;
  return 0;
}

// Writes the path at `at`; returns the bytes written and sets *depth and *cut.
static __always_inline __u32 put_path(__u32 slot, __u32 at, struct dentry* d, struct vfsmount* vm,
                                      __u16* depth, int* cut) {
  struct walk w = {};
  w.slot = slot;
  w.at = at;
  w.d = d;
  w.m = (struct mount*)((char*)vm - bpf_core_field_offset(struct mount, mnt));
  w.mnt_root = BPF_CORE_READ(vm, mnt_root);
  w.at_root_mount = is_root_mount(w.m);
  bpf_loop(TRACK_PATH_DEPTH, walk_step, &w, 0);
  *depth = (__u16)w.depth;
  *cut = !w.done;
  return w.used & (TRACK_PATH_MAX - 1);
}

// ---- processes

SEC("raw_tp/sched_process_fork")
int on_fork(struct bpf_raw_tracepoint_args* ctx) {
  struct task_struct* parent = (struct task_struct*)ctx->args[0];
  struct task_struct* child = (struct task_struct*)ctx->args[1];
  __u32 child_tgid = BPF_CORE_READ(child, tgid);
  if (BPF_CORE_READ(child, pid) != child_tgid) return 0;  // a thread, not a process
  __u32 parent_tgid = BPF_CORE_READ(parent, tgid);
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &parent_tgid);
  if (!p) return 0;
  __u64 now = bpf_ktime_get_ns();
  struct TrackProcess c = {.root = p->root, .state = p->state, .gen = now};
  if (bpf_map_update_elem(&tracked, &child_tgid, &c, BPF_ANY) != 0) count_drop(TRACK_DROP_TABLE);

  struct TrackProcessRecord* r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    count_drop(TRACK_DROP_FORK);
    return 0;
  }
  fill_header(&r->h, TRACK_FORK, child_tgid, child, now);
  r->h.ppid = parent_tgid;  // the forking process, whose tree the child joins
  r->h.root = c.root;
  r->h.state = c.state;
  r->h.gen = now;
  r->exit_code = 0;
  r->pad = 0;
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}

SEC("raw_tp/sched_process_exec")
int on_exec(struct bpf_raw_tracepoint_args* ctx) {
  struct task_struct* task = (struct task_struct*)ctx->args[0];
  struct linux_binprm* bprm = (struct linux_binprm*)ctx->args[2];
  __u32 tgid = BPF_CORE_READ(task, tgid);
  __u64 now = bpf_ktime_get_ns();

  __u32 state = TRACK_STATE_NONE;
  __u32 root = tgid;
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (p) {
    state = p->state;
    root = p->root;
    p->gen = now;  // a new program: its file accesses are new ones
  } else {
    struct TrackProcess np = {.root = tgid, .state = TRACK_STATE_UNDECIDED, .gen = now};
    if (bpf_map_update_elem(&tracked, &tgid, &np, BPF_NOEXIST) != 0) count_drop(TRACK_DROP_TABLE);
  }

  __u32 slot = 0;
  struct scratch* s = take_scratch(&slot);
  if (!s) {
    count_drop(TRACK_DROP_EXEC);
    return 0;
  }
  struct TrackExecRecord* r = (struct TrackExecRecord*)s->buf;
  fill_header(&r->h, TRACK_EXEC, tgid, task, now);
  r->h.root = root;
  r->h.state = state;
  r->h.gen = now;
  const __u32 base = sizeof(struct TrackExecRecord);

  __u32 flags = 0;
  const char* filename = BPF_CORE_READ(bprm, filename);
  long n = bpf_probe_read_kernel_str(&s->buf[base], TRACK_NAME_MAX, filename);
  __u32 filename_len = n > 0 ? (__u32)n : 0;
  if (filename_len >= TRACK_NAME_MAX) flags |= TRACK_FLAG_FILENAME_CUT;
  filename_len &= (TRACK_NAME_MAX - 1) | TRACK_NAME_MAX;

  __u16 depth = 0;
  int cut = 0;
  struct file* file = BPF_CORE_READ(bprm, file);
  __u32 image_len = put_path(slot, base + filename_len, BPF_CORE_READ(file, f_path.dentry),
                             BPF_CORE_READ(file, f_path.mnt), &depth, &cut);
  if (cut) flags |= TRACK_FLAG_IMAGE_CUT;

  // The new program's arguments, as its stack holds them now.
  struct mm_struct* mm = BPF_CORE_READ(task, mm);
  unsigned long arg_start = BPF_CORE_READ(mm, arg_start);
  unsigned long arg_end = BPF_CORE_READ(mm, arg_end);
  __u32 args_len = 0;
  if (arg_end > arg_start) {
    __u32 size = TRACK_ARGS_MAX;
    if (arg_end - arg_start > TRACK_ARGS_MAX)
      flags |= TRACK_FLAG_ARGS_CUT;
    else
      size = (__u32)(arg_end - arg_start);
    // Bounded where the verifier sees it, not where the compiler would like to move it.
    barrier_var(size);
    size &= TRACK_ARGS_MAX;
    __u32 at = (base + filename_len + image_len) & SCRATCH_MASK;
    if (bpf_probe_read_user(&s->buf[at], size, (const void*)arg_start) == 0) args_len = size;
  }

  r->h.flags = flags;
  r->filename_len = filename_len;
  r->image_len = image_len;
  r->args_len = args_len;
  r->image_depth = depth;
  __u64 total = base + filename_len + image_len + args_len;
  if (total > SCRATCH_BYTES || bpf_ringbuf_output(&events, s->buf, total, wake_flags()) != 0)
    count_drop(TRACK_DROP_EXEC);
  give_scratch(s);
  return 0;
}

SEC("raw_tp/sched_process_exit")
int on_exit(struct bpf_raw_tracepoint_args* ctx) {
  struct task_struct* task = (struct task_struct*)ctx->args[0];
  // A thread that ends inside a read or write (another thread's exit_group) leaves no call.
  __u64 thread_key = ((__u64)BPF_CORE_READ(task, tgid) << 32) | BPF_CORE_READ(task, pid);
  bpf_map_delete_elem(&pending, &thread_key);
  // Every thread passes here; the process ends with the last one.
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  __u32 tgid = BPF_CORE_READ(task, tgid);
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (!p) return 0;
  struct TrackProcess was = *p;
  bpf_map_delete_elem(&tracked, &tgid);

  struct TrackProcessRecord* r = bpf_ringbuf_reserve(&events, sizeof(*r), 0);
  if (!r) {
    count_drop(TRACK_DROP_EXIT);
    return 0;
  }
  fill_header(&r->h, TRACK_EXIT, tgid, task, bpf_ktime_get_ns());
  r->h.root = was.root;
  r->h.state = was.state;
  r->h.gen = was.gen;
  r->exit_code = BPF_CORE_READ(task, exit_code);
  r->pad = 0;
  bpf_ringbuf_submit(r, wake_flags());
  return 0;
}

// ---- files

static __always_inline struct file* file_of(struct task_struct* task, int fd) {
  if (fd < 0) return 0;
  struct fdtable* fdt = BPF_CORE_READ(task, files, fdt);
  if ((unsigned int)fd >= BPF_CORE_READ(fdt, max_fds)) return 0;
  struct file** fds = BPF_CORE_READ(fdt, fd);
  struct file* f = 0;
  bpf_probe_read_kernel(&f, sizeof(f), &fds[fd]);
  return f;
}

static __always_inline int unhashed(struct dentry* d) {
  return BPF_CORE_READ(d, d_hash.pprev) == 0;
}

// Reports the first access of each kind to the file (d, vm) by the process's program.
static __always_inline void path_access(struct task_struct* task, __u32 tgid,
                                        const struct TrackProcess* p, struct dentry* d,
                                        struct vfsmount* vm, __u32 write, __u32 flags) {
  struct TrackFileKey key = {};
  key.pid = tgid;
  key.write = write;
  key.gen = p->gen;
  key.dentry = (__u64)d;
  key.parent = (__u64)BPF_CORE_READ(d, d_parent);
  key.mnt = (__u64)vm;
  key.name_hash_len = BPF_CORE_READ(d, d_name.hash_len);
  __u64 now = bpf_ktime_get_ns();
  struct TrackFileSeen* known = bpf_map_lookup_elem(&seen, &key);
  if (known) {
    known->last_ns = now;
    __sync_fetch_and_add(&known->count, 1);
    return;
  }
  struct TrackFileSeen first = {.first_ns = now, .last_ns = now, .count = 1};
  // Not remembered: the record still goes out, and a later access is reported again.
  if (bpf_map_update_elem(&seen, &key, &first, BPF_ANY) != 0) count_drop(TRACK_DROP_MAP);

  __u32 slot = 0;
  struct scratch* s = take_scratch(&slot);
  if (!s) {
    count_drop(TRACK_DROP_FILE);
    bpf_map_delete_elem(&seen, &key);
    return;
  }
  struct TrackFileRecord* r = (struct TrackFileRecord*)s->buf;
  fill_header(&r->h, TRACK_FILE, tgid, task, now);
  r->h.root = p->root;
  r->h.state = p->state;
  r->h.gen = p->gen;
  r->key = key;
  r->pad = 0;
  const __u32 base = sizeof(struct TrackFileRecord);
  __u16 depth = 0;
  int cut = 0;
  __u32 len = put_path(slot, base, d, vm, &depth, &cut);
  r->h.flags = flags | (write ? TRACK_FLAG_WRITE : 0) | (cut ? TRACK_FLAG_PATH_CUT : 0);
  r->path_len = len;
  r->path_depth = depth;
  __u64 total = base + len;
  if (total > SCRATCH_BYTES || bpf_ringbuf_output(&events, s->buf, total, wake_flags()) != 0) {
    count_drop(TRACK_DROP_FILE);
    // Not sent: the next access of the same kind tries again.
    bpf_map_delete_elem(&seen, &key);
  }
  give_scratch(s);
}

static __always_inline void file_access(struct task_struct* task, __u32 tgid,
                                        const struct TrackProcess* p, struct file* f, __u32 write,
                                        __u32 flags) {
  if (!f) return;
  umode_t mode = BPF_CORE_READ(f, f_inode, i_mode);
  if ((mode & S_IFMT) != S_IFREG) return;
  struct dentry* d = BPF_CORE_READ(f, f_path.dentry);
  struct vfsmount* vm = BPF_CORE_READ(f, f_path.mnt);
  if (unhashed(d)) {
    // No name through this descriptor (O_TMPFILE, or unlinked): the name a link gave it since,
    // the newest of its names; else the file is reported as deleted.
    struct hlist_node* first = BPF_CORE_READ(f, f_inode, i_dentry.first);
    struct dentry* alias =
        first ? (struct dentry*)((char*)first - bpf_core_field_offset(struct dentry, d_u.d_alias))
              : 0;
    if (alias && !unhashed(alias)) {
      d = alias;
    } else {
      flags |= TRACK_FLAG_DELETED;
      if (write) {
        __u64 key = (__u64)d, value = (__u64)vm;
        if (bpf_map_update_elem(&unnamed_written, &key, &value, BPF_ANY) != 0)
          count_drop(TRACK_DROP_MAP);
      }
    }
  }
  path_access(task, tgid, p, d, vm, write, flags);
}

// A mapping of a file into memory: shared and writable, a write of the file; readable (not as
// code: a program's own and its libraries' code are the loader's business), a read.
static __always_inline void file_mapped(struct task_struct* task, __u32 tgid,
                                        const struct TrackProcess* p, int fd, unsigned long prot,
                                        unsigned long flags) {
  if (flags & MAP_ANONYMOUS) return;
  const unsigned long type = flags & MAP_TYPE;
  const int shared = type == MAP_SHARED || type == MAP_SHARED_VALIDATE;
  if (shared && (prot & PROT_WRITE))
    file_access(task, tgid, p, file_of(task, fd), 1, TRACK_FLAG_MAPPED);
  else if ((prot & PROT_READ) && !(prot & PROT_EXEC))
    file_access(task, tgid, p, file_of(task, fd), 0, TRACK_FLAG_MAPPED);
}

static __always_inline long syscall_arg(struct pt_regs* regs, __u32 index) {
  switch (index) {
    case 0:
      return PT_REGS_PARM1_CORE_SYSCALL(regs);
    case 1:
      return PT_REGS_PARM2_CORE_SYSCALL(regs);
    case 2:
      return PT_REGS_PARM3_CORE_SYSCALL(regs);
    case 3:
      return PT_REGS_PARM4_CORE_SYSCALL(regs);
    case 4:
      return PT_REGS_PARM5_CORE_SYSCALL(regs);
    default:
      return -1;
  }
}

static __always_inline __u32 syscall_kind(long id) {
  if (id < 0 || id >= TRACK_SYSCALL_SLOTS) return 0;
  __u32 slot = (__u32)id;
  __u32* kind = bpf_map_lookup_elem(&syscall_kinds, &slot);
  return kind ? *kind : 0;
}

SEC("raw_tp/sys_enter")
int on_sys_enter(struct bpf_raw_tracepoint_args* ctx) {
  __u32 kind = syscall_kind((long)ctx->args[1]);
  if (!kind) return 0;
  __u64 pid_tgid = bpf_get_current_pid_tgid();
  __u32 tgid = pid_tgid >> 32;
  if (!bpf_map_lookup_elem(&tracked, &tgid)) return 0;
#if defined(__TARGET_ARCH_x86)
  // A 32-bit call numbers its calls otherwise (its 19 is lseek, not readv): not followed.
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  if (bpf_core_field_exists(task->thread_info.status) &&
      (BPF_CORE_READ(task, thread_info.status) & TS_COMPAT))
    return 0;
#endif
  struct pt_regs* regs = (struct pt_regs*)ctx->args[0];
  __u32 ra = TRACK_SYSCALL_READ_ARG(kind), wa = TRACK_SYSCALL_WRITE_ARG(kind);
  struct pending_io io = {.read_fd = -1, .write_fd = -1, .flags = 0};
  if (kind & TRACK_SYSCALL_MMAP) {
    // mmap(addr, len, prot, flags, fd, offset): which way the mapping goes, settled here.
    const unsigned long prot = syscall_arg(regs, 2), flags = syscall_arg(regs, 3);
    const unsigned long type = flags & MAP_TYPE;
    if (flags & MAP_ANONYMOUS) return 0;
    const __s32 fd = (__s32)syscall_arg(regs, 4);
    io.flags = TRACK_FLAG_MAPPED;
    if ((type == MAP_SHARED || type == MAP_SHARED_VALIDATE) && (prot & PROT_WRITE))
      io.write_fd = fd;
    else if ((prot & PROT_READ) && !(prot & PROT_EXEC))
      io.read_fd = fd;
    else
      return 0;
    ra = wa = 0;
  }
  if (ra) io.read_fd = (__s32)syscall_arg(regs, ra - 1);
  if (wa) io.write_fd = (__s32)syscall_arg(regs, wa - 1);
  if (bpf_map_update_elem(&pending, &pid_tgid, &io, BPF_ANY) != 0) count_drop(TRACK_DROP_MAP);
  return 0;
}

SEC("raw_tp/sys_exit")
int on_sys_exit(struct bpf_raw_tracepoint_args* ctx) {
  struct pt_regs* regs = (struct pt_regs*)ctx->args[0];
#if defined(__TARGET_ARCH_x86)
  // Most calls are none of ours: skip the table lookup for them.
  if (!syscall_kind(BPF_CORE_READ(regs, orig_ax))) return 0;
#endif
  __u64 pid_tgid = bpf_get_current_pid_tgid();
  struct pending_io* pending_call = bpf_map_lookup_elem(&pending, &pid_tgid);
  if (!pending_call) return 0;
  struct pending_io io = *pending_call;
  bpf_map_delete_elem(&pending, &pid_tgid);
  // No data moved, or (mmap) an error.
  if ((long)ctx->args[1] <= 0 || (unsigned long)ctx->args[1] >= (unsigned long)-MAX_ERRNO) return 0;
  __u32 tgid = pid_tgid >> 32;
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (!p) return 0;
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  if (io.read_fd >= 0) file_access(task, tgid, p, file_of(task, io.read_fd), 0, io.flags);
  if (io.write_fd >= 0) file_access(task, tgid, p, file_of(task, io.write_fd), 1, io.flags);
  return 0;
}

SEC("raw_tp/io_uring_complete")
int on_io_uring_complete(struct bpf_raw_tracepoint_args* ctx) {
  struct io_kiocb* req = (struct io_kiocb*)ctx->args[1];
  struct io_uring_cqe* cqe = (struct io_uring_cqe*)ctx->args[2];
  if (BPF_CORE_READ(cqe, res) <= 0) return 0;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (!p) return 0;
  __u32 write;
  switch (BPF_CORE_READ(req, opcode)) {
    case IORING_OP_READV:
    case IORING_OP_READ_FIXED:
    case IORING_OP_READ:
      write = 0;
      break;
    case IORING_OP_WRITEV:
    case IORING_OP_WRITE_FIXED:
    case IORING_OP_WRITE:
      write = 1;
      break;
    default:
      return 0;
  }
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  file_access(task, tgid, p, BPF_CORE_READ(req, file), write, TRACK_FLAG_IO_URING);
  return 0;
}

// ---- files, where the kernel lets programs hook its file permission check: every read and
// write (of every call above, io_uring's included) passes it once, before data moves. The loader
// picks one of these two, or the tracepoints above.

#define MAY_WRITE 0x2
#define MAY_READ 0x4

static __always_inline void file_permission(struct file* file, int mask) {
  if (!(mask & (MAY_READ | MAY_WRITE))) return;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (!p) return;
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  file_access(task, tgid, p, file, (mask & MAY_WRITE) ? 1 : 0, 0);
}

SEC("fentry/security_file_permission")
int BPF_PROG(on_fentry_file_permission, struct file* file, int mask) {
  file_permission(file, mask);
  return 0;
}

SEC("lsm/file_permission")
int BPF_PROG(on_lsm_file_permission, struct file* file, int mask, int ret) {
  if (ret != 0) return ret;  // refused already: no data will move
  file_permission(file, mask);
  return 0;
}

// ---- mappings and links, where the kernel lets programs hook its functions (with the file
// permission hooks above; with the system-call tracepoints mmap comes through them).

SEC("fexit/ksys_mmap_pgoff")
int BPF_PROG(on_fexit_mmap, unsigned long addr, unsigned long len, unsigned long prot,
             unsigned long flags, unsigned long fd, unsigned long pgoff, long ret) {
  if ((unsigned long)ret >= (unsigned long)-MAX_ERRNO) return 0;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (!p) return 0;
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  file_mapped(task, tgid, p, (int)fd, prot, flags);
  return 0;
}

// A file written without a name (O_TMPFILE) that gets one: a write of the file under that name.
SEC("fexit/vfs_link")
int BPF_PROG(on_fexit_link, struct dentry* old_dentry, void* idmap, struct inode* dir,
             struct dentry* new_dentry, struct inode** delegated, int ret) {
  if (ret != 0) return 0;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  struct TrackProcess* p = bpf_map_lookup_elem(&tracked, &tgid);
  if (!p) return 0;
  __u64 key = (__u64)old_dentry;
  __u64* mnt = bpf_map_lookup_elem(&unnamed_written, &key);
  if (!mnt) return 0;
  struct vfsmount* vm = (struct vfsmount*)*mnt;
  bpf_map_delete_elem(&unnamed_written, &key);
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  path_access(task, tgid, p, new_dentry, vm, 1, TRACK_FLAG_LINKED);
  return 0;
}
