#include "platform/linux/bpf/BpfTracer.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TrackRecord.h"
#include "common/JsonEscape.h"
#include "track.skel.h"

namespace platform {

namespace {

// How long records may wait in the ring before the consumer takes them, when the programs do not
// wake it (they do once the ring is filling).
constexpr int kPollMs = 20;

int64_t ClockNs(clockid_t clock) {
  struct timespec ts;
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ErrnoText(int err) {
  char buf[128];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// libbpf reports through one process-wide print hook. While a tracer loads, its warnings (the
// verifier's log among them) are kept for the error text; otherwise they are dropped, since
// this layer does not log.
std::mutex g_load_mutex;     // serialises loads, so that one capture is active at a time
std::mutex g_capture_mutex;  // guards g_capture
std::string* g_capture = nullptr;
constexpr size_t kMaxCapture = 4096;

int CapturePrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n <= 0) return 0;
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, args);
  line.pop_back();
  std::lock_guard<std::mutex> lock(g_capture_mutex);
  if (g_capture) {
    g_capture->append(line);
    // The end of the verifier's log says why; keep the tail.
    if (g_capture->size() > kMaxCapture) g_capture->erase(0, g_capture->size() - kMaxCapture);
  }
  return 0;
}

class CaptureLibbpf {
 public:
  explicit CaptureLibbpf(std::string* out) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    libbpf_set_print(CapturePrint);
    g_capture = out;
  }
  ~CaptureLibbpf() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = nullptr;
  }
  CaptureLibbpf(const CaptureLibbpf&) = delete;
  CaptureLibbpf& operator=(const CaptureLibbpf&) = delete;
};

std::string PermissionHint(int err) {
  if (err == EPERM || err == EACCES)
    return " (loading eBPF programs needs root, or CAP_BPF with CAP_PERFMON)";
  return "";
}

// The io_uring completion tracepoint's arguments changed over the kernel's versions; the program
// reads (ctx, req, cqe).
bool IoUringCompletionUsable() {
  struct btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return false;
  std::unique_ptr<struct btf, void (*)(struct btf*)> owner(vmlinux, btf__free);
  int id = btf__find_by_name_kind(vmlinux, "btf_trace_io_uring_complete", BTF_KIND_TYPEDEF);
  if (id < 0) return false;
  const struct btf_type* t = btf__type_by_id(vmlinux, id);
  t = t ? btf__type_by_id(vmlinux, t->type) : nullptr;  // pointer
  t = t && btf_is_ptr(t) ? btf__type_by_id(vmlinux, t->type) : nullptr;
  return t && btf_is_func_proto(t) && btf_vlen(t) == 4;
}

// Whether the kernel's type information names `function`: a hook on it can only attach if so.
bool KernelHasFunction(const char* function) {
  struct btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return false;
  std::unique_ptr<struct btf, void (*)(struct btf*)> owner(vmlinux, btf__free);
  return btf__find_by_name_kind(vmlinux, function, BTF_KIND_FUNC) >= 0;
}

// Whether tracing programs may add to a table whose entries are allocated as it fills: the kernel
// has had the allocator that makes this safe since Linux 6.1 (before, such programs were warned
// about, or refused on real-time kernels).
bool KernelAllocatesForTracing() {
  struct btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return false;
  std::unique_ptr<struct btf, void (*)(struct btf*)> owner(vmlinux, btf__free);
  return btf__find_by_name_kind(vmlinux, "bpf_mem_alloc", BTF_KIND_STRUCT) >= 0;
}

bool KernelHasBpfLsm() {
  std::ifstream in("/sys/kernel/security/lsm");
  std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ("," + list + ",").find(",bpf,") != std::string::npos;
}

// Read/write-family calls and which argument holds the descriptor read from / written to.
struct SyscallKind {
  long number;
  uint32_t read_arg;   // argument index + 1, 0 for none
  uint32_t write_arg;  // the same for the descriptor written to
};
constexpr SyscallKind kSyscalls[] = {
    {SYS_read, 1, 0},    {SYS_pread64, 1, 0},  {SYS_readv, 1, 0},    {SYS_preadv, 1, 0},
    {SYS_preadv2, 1, 0}, {SYS_write, 0, 1},    {SYS_pwrite64, 0, 1}, {SYS_writev, 0, 1},
    {SYS_pwritev, 0, 1}, {SYS_pwritev2, 0, 1}, {SYS_sendfile, 2, 1}, {SYS_copy_file_range, 1, 3},
    {SYS_splice, 1, 3},
};

// The mark the kernel puts after the path of a file that has no name any more (unlinked, or made
// with O_TMPFILE and not linked), as /proc shows its descriptors.
constexpr char kDeletedMark[] = " (deleted)";

// The tracker's root folder: its mount's id and its inode number, where the kernel's path walks
// end. False when the kernel cannot say (the walks then go up to the top of each mount tree).
bool RootFolder(int32_t* mount_id, uint64_t* ino) {
  struct statx st;
  std::memset(&st, 0, sizeof st);
  if (::statx(AT_FDCWD, "/", 0, STATX_INO | STATX_MNT_ID, &st) != 0 ||
      !(st.stx_mask & STATX_MNT_ID))
    return false;
  *mount_id = static_cast<int32_t>(st.stx_mnt_id);
  *ino = st.stx_ino;
  return true;
}

constexpr char kLoaderCache[] = "/ld.so.cache";

bool EndsWith(const std::string& text, const char* end) {
  const size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Components written leaf first, each NUL-terminated, joined root first. A path the walk could
// not finish starts with the cut mark in place of what is missing.
std::string JoinPath(const char* data, size_t len, bool cut) {
  std::vector<std::pair<const char*, size_t>> parts;
  size_t at = 0;
  while (at < len) {
    size_t n = ::strnlen(data + at, len - at);
    parts.emplace_back(data + at, n);
    at += n + 1;
  }
  std::string path = cut ? kCutMark : "";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    path.push_back('/');
    path.append(it->first, it->second);
  }
  if (path.empty()) path = "/";
  return path;
}

std::vector<std::string> SplitArgs(const char* data, size_t len) {
  std::vector<std::string> args;
  size_t at = 0;
  while (at < len) {
    size_t n = ::strnlen(data + at, len - at);
    args.emplace_back(data + at, n);
    at += n + 1;
  }
  return args;
}

}  // namespace

// ---- the consumer: owns the loaded programs, the ring buffer and the view of traced processes.

class BpfTracer::Consumer {
 public:
  Consumer(BpfTracer& owner, Judge judge, Sink sink, RunningLister running)
      : owner_(owner),
        judge_(std::move(judge)),
        sink_(std::move(sink)),
        running_(std::move(running)) {}

  bool Load(const Options& options, FileHook hook, std::string* error);
  // Adopts the running processes, tells `adopted`, then hands over records until the stop.
  void Run(int stop_fd, std::promise<void>* adopted);
  void Detach();

 private:
  struct WrittenFile {
    TrackFileKey key;
    std::string path;
  };
  // A traced process as reported to the sink.
  struct Known {
    int32_t root = 0;
    int32_t parent = -1;
    uint32_t uid = 0;
    uint64_t gen = 0;
    bool by_exec = false;
    // Adopted from the listing of running processes while its exec waited in the ring, which
    // then says the kernel did not know it.
    bool listed = false;
    std::string image, started_as;
    std::vector<std::string> args;
    std::vector<WrittenFile> written;
  };

  void AdoptRunning();
  bool Adopt(const RunningProcess& p, bool in_tree, int32_t root);
  static int OnRecord(void* ctx, void* data, size_t size);
  void Handle(const uint8_t* data, size_t size);
  void OnFork(const TrackProcessRecord& r);
  void OnExec(const TrackExecRecord& r, size_t size);
  void OnExit(const TrackProcessRecord& r);
  void OnFile(const TrackFileRecord& r, size_t size);
  void EndProcess(int32_t pid, Known& k, int64_t time_ns, uint32_t status, bool by_exec);
  void ReportRepeatedWrites(int32_t pid, Known& k);
  void ForgetInKernel(int32_t pid, uint64_t gen);
  void ReportDrops();
  void ReportLoss(TraceEvent::LostKind kind, uint64_t count);
  void Deliver(const TraceEvent& e);
  int64_t Utc(uint64_t mono_ns) const { return static_cast<int64_t>(mono_ns) + utc_offset_ns_; }

  BpfTracer& owner_;
  Judge judge_;
  Sink sink_;
  RunningLister running_;
  std::unique_ptr<track, void (*)(track*)> skel_{nullptr, track__destroy};
  std::unique_ptr<ring_buffer, void (*)(ring_buffer*)> ring_{nullptr, ring_buffer__free};
  int64_t utc_offset_ns_ = 0;
  int ncpus_ = 1;
  std::array<uint64_t, TRACK_DROP_KINDS> drops_reported_{};
  // Counted here, reported with the kernel's drops.
  uint64_t malformed_ = 0, malformed_reported_ = 0;
  uint64_t table_refused_ = 0, table_refused_reported_ = 0;
  uint64_t skipped_reported_ = 0;
  std::unordered_map<int32_t, Known> known_;
};

bool BpfTracer::Consumer::Load(const Options& options, FileHook hook, std::string* error) {
  std::lock_guard<std::mutex> serial(g_load_mutex);
  std::string log;
  CaptureLibbpf capture(&log);
  auto fail = [&](const std::string& what, int err) {
    *error = what + ": " + ErrnoText(err) + PermissionHint(err);
    if (!log.empty()) *error += "\nlibbpf: " + log;
    ring_.reset();
    skel_.reset();
    return false;
  };

  skel_.reset(track__open());
  if (!skel_) return fail("eBPF tracer: cannot open the programs", errno);
  bpf_map__set_max_entries(skel_->maps.events, options.ring_bytes);
  bpf_map__set_max_entries(skel_->maps.tracked, options.max_processes);
  bpf_map__set_max_entries(skel_->maps.pending, options.max_processes);
  if (!KernelAllocatesForTracing()) {
    bpf_map__set_map_flags(skel_->maps.tracked, 0);
    bpf_map__set_map_flags(skel_->maps.pending, 0);
  }
  bpf_map__set_max_entries(skel_->maps.seen, options.max_seen_files);
  int32_t root_mount = -1;
  uint64_t root_ino = 0;
  if (RootFolder(&root_mount, &root_ino)) {
    skel_->rodata->tracker_root_mnt_id = root_mount;
    skel_->rodata->tracker_root_ino = root_ino;
  }
  // One way of seeing file data move; the others are not loaded.
  const bool syscalls = hook == FileHook::kSyscallTracepoints;
  bpf_program__set_autoload(skel_->progs.on_sys_enter, syscalls);
  bpf_program__set_autoload(skel_->progs.on_sys_exit, syscalls);
  bpf_program__set_autoload(skel_->progs.on_io_uring_complete,
                            syscalls && IoUringCompletionUsable());
  bpf_program__set_autoload(skel_->progs.on_fentry_file_permission, hook == FileHook::kFentry);
  bpf_program__set_autoload(skel_->progs.on_lsm_file_permission, hook == FileHook::kLsm);
  // Mappings and links through function hooks, where the permission hooks are used (the
  // system-call tracepoints see mmap themselves; links are not seen there).
  bpf_program__set_autoload(skel_->progs.on_fexit_mmap,
                            !syscalls && KernelHasFunction("ksys_mmap_pgoff"));
  bpf_program__set_autoload(skel_->progs.on_fexit_link, !syscalls && KernelHasFunction("vfs_link"));
  int err = track__load(skel_.get());
  if (err) return fail("eBPF tracer: the kernel refused the programs", -err);

  for (const SyscallKind& s : kSyscalls) {
    uint32_t slot = static_cast<uint32_t>(s.number);
    uint32_t value = s.read_arg | (s.write_arg << 4);
    if (slot >= TRACK_SYSCALL_SLOTS) continue;
    if (bpf_map__update_elem(skel_->maps.syscall_kinds, &slot, sizeof slot, &value, sizeof value,
                             BPF_ANY) != 0)
      return fail("eBPF tracer: cannot fill the system-call table", errno);
  }
  {
    uint32_t slot = SYS_mmap;
    uint32_t value = TRACK_SYSCALL_MMAP;
    if (bpf_map__update_elem(skel_->maps.syscall_kinds, &slot, sizeof slot, &value, sizeof value,
                             BPF_ANY) != 0)
      return fail("eBPF tracer: cannot fill the system-call table", errno);
  }
  ncpus_ = libbpf_num_possible_cpus();
  if (ncpus_ <= 0) return fail("eBPF tracer: cannot count the CPUs", -ncpus_);

  ring_.reset(
      ring_buffer__new(bpf_map__fd(skel_->maps.events), &Consumer::OnRecord, this, nullptr));
  if (!ring_) return fail("eBPF tracer: cannot map the ring buffer", errno);

  // The process programs first: a file event is never seen before its process's exec.
  struct {
    bpf_program* prog;
    bpf_link** link;
  } attach[] = {
      {skel_->progs.on_fork, &skel_->links.on_fork},
      {skel_->progs.on_exec, &skel_->links.on_exec},
      {skel_->progs.on_exit, &skel_->links.on_exit},
      {skel_->progs.on_sys_enter, &skel_->links.on_sys_enter},
      {skel_->progs.on_sys_exit, &skel_->links.on_sys_exit},
      {skel_->progs.on_io_uring_complete, &skel_->links.on_io_uring_complete},
      {skel_->progs.on_fentry_file_permission, &skel_->links.on_fentry_file_permission},
      {skel_->progs.on_lsm_file_permission, &skel_->links.on_lsm_file_permission},
      {skel_->progs.on_fexit_mmap, &skel_->links.on_fexit_mmap},
      {skel_->progs.on_fexit_link, &skel_->links.on_fexit_link},
  };
  for (auto& a : attach) {
    if (!bpf_program__autoload(a.prog)) continue;
    *a.link = bpf_program__attach(a.prog);
    // Mappings and links are seen where their hooks attach; without them the rest goes on.
    const bool optional =
        a.prog == skel_->progs.on_fexit_mmap || a.prog == skel_->progs.on_fexit_link;
    if (!*a.link && !optional)
      return fail(std::string("eBPF tracer: cannot attach ") + bpf_program__name(a.prog), errno);
  }
  utc_offset_ns_ = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC);
  return true;
}

void BpfTracer::Consumer::Detach() {
  // Destroying a link waits until every run of its program has finished, so afterwards the ring
  // buffer holds all that the programs will ever write.
  bpf_link** links[] = {&skel_->links.on_fork,
                        &skel_->links.on_exec,
                        &skel_->links.on_exit,
                        &skel_->links.on_sys_enter,
                        &skel_->links.on_sys_exit,
                        &skel_->links.on_io_uring_complete,
                        &skel_->links.on_fentry_file_permission,
                        &skel_->links.on_lsm_file_permission,
                        &skel_->links.on_fexit_mmap,
                        &skel_->links.on_fexit_link};
  for (bpf_link** link : links) {
    bpf_link__destroy(*link);
    *link = nullptr;
  }
}

void BpfTracer::Consumer::Run(int stop_fd, std::promise<void>* adopted) {
  if (running_) AdoptRunning();
  adopted->set_value();
  struct pollfd fds[2] = {{ring_buffer__epoll_fd(ring_.get()), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    // The programs wake this thread only when the ring is filling: the timeout takes the rest.
    if (::poll(fds, 2, kPollMs) < 0 && errno != EINTR) break;
    ring_buffer__consume(ring_.get());
    ReportDrops();
    if (fds[1].revents & POLLIN) break;
  }
  // Stop() has detached the programs: what is left in the ring buffer is all there is.
  while (ring_buffer__consume(ring_.get()) > 0) {
  }
  ReportDrops();
  for (auto& [pid, k] : known_) ReportRepeatedWrites(pid, k);
  known_.clear();
}

// The programs are attached, so from here on every fork of an adopted process joins the table in
// the kernel. What may slip between: children forked before their parent was adopted, found by
// listing again until a listing adds no one.
void BpfTracer::Consumer::AdoptRunning() {
  const int32_t self = static_cast<int32_t>(::getpid());
  for (int round = 0; round < 8; ++round) {
    std::vector<RunningProcess> running;
    try {
      running = running_();
    } catch (const std::exception& ex) {
      std::lock_guard<std::mutex> lock(owner_.error_mutex_);
      owner_.callback_error_ = ex.what();
      return;
    }
    // Parents first: a child starts after its parent.
    std::sort(running.begin(), running.end(), [](const RunningProcess& a, const RunningProcess& b) {
      return a.start_ns != b.start_ns ? a.start_ns < b.start_ns : a.pid < b.pid;
    });
    size_t adopted = 0;
    for (const RunningProcess& p : running) {
      if (p.pid == self || p.pid <= 0 || known_.count(p.pid)) continue;
      auto parent = known_.find(p.parent);
      const bool in_tree = parent != known_.end();
      // After the first listing only processes that slipped out of an adopted tree are new.
      if (round > 0 && !in_tree) continue;
      if (Adopt(p, in_tree, in_tree ? parent->second.root : p.pid)) ++adopted;
    }
    if (round > 0 && adopted == 0) break;
  }
}

bool BpfTracer::Consumer::Adopt(const RunningProcess& p, bool in_tree, int32_t root) {
  TraceEvent e;
  e.kind = TraceEvent::Kind::kProcessCreated;
  e.by_exec = true;
  e.pid = p.pid;
  e.parent = p.parent;
  e.root = root;
  e.uid = p.uid;
  e.time_ns = p.start_ns;
  e.image = p.image;
  // What it was started under is gone; argv[0] is the nearest (a symlink's own name).
  if (!p.args.empty()) e.started_as = p.args[0];
  e.args = p.args;
  bool trace = false;
  try {
    trace = judge_(e, in_tree);
  } catch (const std::exception& ex) {
    std::lock_guard<std::mutex> lock(owner_.error_mutex_);
    owner_.callback_error_ = ex.what();
  }
  if (!trace) return false;
  const uint64_t gen = static_cast<uint64_t>(ClockNs(CLOCK_MONOTONIC));
  Known k;
  k.root = root;
  k.parent = p.parent;
  k.uid = p.uid;
  k.gen = gen;
  k.image = p.image;
  k.started_as = e.started_as;
  k.args = p.args;
  TrackProcess v{static_cast<uint32_t>(root), TRACK_STATE_WATCHED, gen};
  if (bpf_map__update_elem(skel_->maps.tracked, &p.pid, sizeof p.pid, &v, sizeof v, BPF_NOEXIST) !=
      0) {
    if (errno != EEXIST) {
      ++table_refused_;
      return false;
    }
    // The kernel has it already: forked by an adopted process (its record waits in the ring and
    // says so), or it exec'd since the programs were attached. Such a member is remembered as
    // one that has not exec'd yet, so that its exec stays in its tree.
    TrackProcess now{};
    if (in_tree &&
        bpf_map__lookup_elem(skel_->maps.tracked, &p.pid, sizeof p.pid, &now, sizeof now, 0) == 0 &&
        now.state == TRACK_STATE_UNDECIDED && now.root == static_cast<uint32_t>(p.pid)) {
      k.by_exec = false;
      k.listed = true;
      known_[p.pid] = std::move(k);
    }
    return false;
  }
  // Gone between the listing and now: its exit was not seen in the table.
  if (::kill(p.pid, 0) != 0 && errno == ESRCH) {
    ForgetInKernel(p.pid, gen);
    return false;
  }
  k.by_exec = true;
  known_[p.pid] = std::move(k);
  Deliver(e);
  return true;
}

int BpfTracer::Consumer::OnRecord(void* ctx, void* data, size_t size) {
  auto* self = static_cast<Consumer*>(ctx);
  // No exception may cross libbpf's C frames.
  try {
    self->Handle(static_cast<const uint8_t*>(data), size);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(self->owner_.error_mutex_);
    self->owner_.callback_error_ = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> lock(self->owner_.error_mutex_);
    self->owner_.callback_error_ = "unknown exception";
  }
  return 0;
}

void BpfTracer::Consumer::Handle(const uint8_t* data, size_t size) {
  owner_.records_.fetch_add(1, std::memory_order_relaxed);
  if (size < sizeof(TrackHeader)) {
    ++malformed_;
    return;
  }
  TrackHeader h;
  std::memcpy(&h, data, sizeof h);
  // Between the stop instant and the detach: not part of the run.
  if (static_cast<int64_t>(h.time_ns) > owner_.stop_mono_ns_.load()) return;
  switch (h.kind) {
    case TRACK_FORK:
    case TRACK_EXIT: {
      if (size < sizeof(TrackProcessRecord)) {
        ++malformed_;
        return;
      }
      TrackProcessRecord r;
      std::memcpy(&r, data, sizeof r);
      if (h.kind == TRACK_FORK)
        OnFork(r);
      else
        OnExit(r);
      break;
    }
    case TRACK_EXEC:
      if (size >= sizeof(TrackExecRecord))
        OnExec(*reinterpret_cast<const TrackExecRecord*>(data), size);
      else
        ++malformed_;
      break;
    case TRACK_FILE:
      if (size >= sizeof(TrackFileRecord))
        OnFile(*reinterpret_cast<const TrackFileRecord*>(data), size);
      else
        ++malformed_;
      break;
    default:
      ++malformed_;
      break;
  }
}

void BpfTracer::Consumer::OnFork(const TrackProcessRecord& r) {
  const int32_t pid = static_cast<int32_t>(r.h.pid);
  auto stale = known_.find(pid);
  if (stale != known_.end()) {
    // The pid's former process ended without a record (lost): end it now.
    EndProcess(pid, stale->second, Utc(r.h.time_ns), 0, false);
    known_.erase(stale);
  }
  auto parent = known_.find(static_cast<int32_t>(r.h.ppid));
  if (parent == known_.end()) {
    // The kernel followed it while its parent was still to be judged, and the parent was not
    // traced.
    ForgetInKernel(pid, r.h.gen);
    return;
  }
  Known k;
  k.root = parent->second.root;
  k.parent = static_cast<int32_t>(r.h.ppid);
  k.uid = r.h.uid;
  k.gen = r.h.gen;
  k.image = parent->second.image;
  k.started_as = parent->second.started_as;
  k.args = parent->second.args;
  TraceEvent e;
  e.kind = TraceEvent::Kind::kProcessCreated;
  e.pid = pid;
  e.parent = k.parent;
  e.root = k.root;
  e.uid = k.uid;
  e.time_ns = Utc(r.h.time_ns);
  e.image = k.image;
  e.started_as = k.started_as;
  e.args = k.args;
  known_[pid] = std::move(k);
  Deliver(e);
}

void BpfTracer::Consumer::OnExec(const TrackExecRecord& r, size_t size) {
  const int32_t pid = static_cast<int32_t>(r.h.pid);
  const size_t text = size - sizeof(TrackExecRecord);
  if (static_cast<size_t>(r.filename_len) + r.image_len + r.args_len > text) {
    ++malformed_;
    return;
  }
  const char* data = r.data;
  TraceEvent e;
  e.kind = TraceEvent::Kind::kProcessCreated;
  e.by_exec = true;
  e.pid = pid;
  e.parent = static_cast<int32_t>(r.h.ppid);
  e.uid = r.h.uid;
  e.time_ns = Utc(r.h.time_ns);
  e.started_as.assign(data, ::strnlen(data, r.filename_len));
  e.image_cut = (r.h.flags & TRACK_FLAG_IMAGE_CUT) != 0;
  e.image = JoinPath(data + r.filename_len, r.image_len, e.image_cut);
  e.args = SplitArgs(data + r.filename_len + r.image_len, r.args_len);
  e.args_cut = (r.h.flags & TRACK_FLAG_ARGS_CUT) != 0;

  auto it = known_.find(pid);
  if (it != known_.end() && r.h.state == TRACK_STATE_NONE && !it->second.listed) {
    // The kernel did not know the pid: the process reported under it ended without a record.
    EndProcess(pid, it->second, e.time_ns, 0, false);
    known_.erase(it);
    it = known_.end();
  }
  const bool in_tree = it != known_.end();
  e.root = in_tree ? it->second.root : pid;
  bool trace = false;
  try {
    trace = judge_(e, in_tree);
  } catch (const std::exception& ex) {
    std::lock_guard<std::mutex> lock(owner_.error_mutex_);
    owner_.callback_error_ = ex.what();
  }
  if (in_tree) {
    Known& k = it->second;
    // The program it ran ends here: an exec in place, or a traced process leaving its tree.
    if (k.by_exec || !trace) EndProcess(pid, k, e.time_ns, 0, true);
    if (!trace) {
      known_.erase(it);
      ForgetInKernel(pid, r.h.gen);
      return;
    }
    if (!k.by_exec) ReportRepeatedWrites(pid, k);
    e.exec_in_place = k.by_exec;
    k.listed = false;
    k.gen = r.h.gen;
    k.by_exec = true;
    k.parent = e.parent;
    k.uid = e.uid;
    k.image = e.image;
    k.started_as = e.started_as;
    k.args = e.args;
  } else {
    if (!trace) {
      ForgetInKernel(pid, r.h.gen);
      return;
    }
    if (r.h.state == TRACK_STATE_NONE) {
      // The kernel could not add it when it exec'd (its table was full): try again.
      TrackProcess v{static_cast<uint32_t>(pid), TRACK_STATE_WATCHED, r.h.gen};
      if (bpf_map__update_elem(skel_->maps.tracked, &pid, sizeof pid, &v, sizeof v, BPF_NOEXIST) !=
              0 &&
          errno != EEXIST)
        ++table_refused_;
    }
    Known k;
    k.root = pid;
    k.parent = e.parent;
    k.uid = e.uid;
    k.gen = r.h.gen;
    k.by_exec = true;
    k.image = e.image;
    k.started_as = e.started_as;
    k.args = e.args;
    known_[pid] = std::move(k);
  }
  Deliver(e);
}

void BpfTracer::Consumer::OnExit(const TrackProcessRecord& r) {
  const int32_t pid = static_cast<int32_t>(r.h.pid);
  auto it = known_.find(pid);
  if (it == known_.end()) return;
  EndProcess(pid, it->second, Utc(r.h.time_ns), r.exit_code, false);
  known_.erase(it);
}

void BpfTracer::Consumer::OnFile(const TrackFileRecord& r, size_t size) {
  const int32_t pid = static_cast<int32_t>(r.h.pid);
  auto it = known_.find(pid);
  if (it == known_.end()) return;  // of a process judged not traced
  if (r.path_len > size - sizeof(TrackFileRecord)) {
    ++malformed_;
    return;
  }
  TraceEvent e;
  e.kind = TraceEvent::Kind::kFileAccess;
  e.pid = pid;
  e.parent = it->second.parent;
  e.root = it->second.root;
  e.uid = r.h.uid;
  e.time_ns = Utc(r.h.time_ns);
  e.write = (r.h.flags & TRACK_FLAG_WRITE) != 0;
  e.path_cut = (r.h.flags & TRACK_FLAG_PATH_CUT) != 0;
  e.io_uring = (r.h.flags & TRACK_FLAG_IO_URING) != 0;
  e.path = JoinPath(r.data, r.path_len, e.path_cut);
  e.mapped = (r.h.flags & TRACK_FLAG_MAPPED) != 0;
  // The loader maps its cache of library places at every program's start, as it reads the
  // libraries (which are reported): a file of the loader's, not of the program's.
  if (e.mapped && !e.write && EndsWith(e.path, kLoaderCache)) return;
  e.linked = (r.h.flags & TRACK_FLAG_LINKED) != 0;
  if (r.h.flags & TRACK_FLAG_DELETED) e.path += kDeletedMark;
  if (e.write) it->second.written.push_back({r.key, e.path});
  Deliver(e);
}

void BpfTracer::Consumer::EndProcess(int32_t pid, Known& k, int64_t time_ns, uint32_t status,
                                     bool by_exec) {
  ReportRepeatedWrites(pid, k);
  TraceEvent e;
  e.kind = TraceEvent::Kind::kProcessExited;
  e.pid = pid;
  e.parent = k.parent;
  e.root = k.root;
  e.uid = k.uid;
  e.time_ns = time_ns;
  e.by_exec = k.by_exec;
  e.image = k.image;
  e.started_as = k.started_as;
  e.args = k.args;
  e.exit_status = status;
  e.ended_by_exec = by_exec;
  Deliver(e);
}

void BpfTracer::Consumer::ReportRepeatedWrites(int32_t pid, Known& k) {
  for (const WrittenFile& w : k.written) {
    TrackFileSeen seen;
    if (bpf_map__lookup_elem(skel_->maps.seen, &w.key, sizeof w.key, &seen, sizeof seen, 0) != 0)
      continue;  // forgotten by the kernel: a later write was reported afresh
    bpf_map__delete_elem(skel_->maps.seen, &w.key, sizeof w.key, 0);
    if (seen.count < 2) continue;
    TraceEvent e;
    e.kind = TraceEvent::Kind::kFileAccess;
    e.pid = pid;
    e.parent = k.parent;
    e.root = k.root;
    e.uid = k.uid;
    e.time_ns = Utc(seen.last_ns);
    e.path = w.path;
    e.write = true;
    e.repeated = true;
    Deliver(e);
  }
  k.written.clear();
}

void BpfTracer::Consumer::ForgetInKernel(int32_t pid, uint64_t gen) {
  // Only the process the record was about: the pid may already belong to another one.
  TrackProcess v;
  if (bpf_map__lookup_elem(skel_->maps.tracked, &pid, sizeof pid, &v, sizeof v, 0) == 0 &&
      v.gen == gen)
    bpf_map__delete_elem(skel_->maps.tracked, &pid, sizeof pid, 0);
}

void BpfTracer::Consumer::ReportLoss(TraceEvent::LostKind kind, uint64_t count) {
  TraceEvent e;
  e.kind = TraceEvent::Kind::kLost;
  e.time_ns = ClockNs(CLOCK_REALTIME);
  e.lost_kind = kind;
  e.lost_count = count;
  owner_.lost_total_.fetch_add(count);
  Deliver(e);
}

void BpfTracer::Consumer::ReportDrops() {
  static constexpr TraceEvent::LostKind kKinds[TRACK_DROP_KINDS] = {
      TraceEvent::LostKind::kFork,         TraceEvent::LostKind::kExec,
      TraceEvent::LostKind::kExit,         TraceEvent::LostKind::kFile,
      TraceEvent::LostKind::kProcessTable, TraceEvent::LostKind::kMapUpdate};
  if (malformed_ > malformed_reported_) {
    ReportLoss(TraceEvent::LostKind::kMalformed, malformed_ - malformed_reported_);
    malformed_reported_ = malformed_;
  }
  // A program that fires while the same program runs on that CPU (preempted there) is skipped by
  // the kernel, which only counts it: a fork, exec, exit or access unseen.
  uint64_t skipped = 0;
  for (bpf_program* prog :
       {skel_->progs.on_fork, skel_->progs.on_exec, skel_->progs.on_exit, skel_->progs.on_sys_enter,
        skel_->progs.on_sys_exit, skel_->progs.on_io_uring_complete,
        skel_->progs.on_fentry_file_permission, skel_->progs.on_lsm_file_permission,
        skel_->progs.on_fexit_mmap, skel_->progs.on_fexit_link}) {
    const int fd = bpf_program__fd(prog);
    if (fd < 0) continue;
    bpf_prog_info info;
    std::memset(&info, 0, sizeof info);
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) skipped += info.recursion_misses;
  }
  if (skipped > skipped_reported_) {
    ReportLoss(TraceEvent::LostKind::kSkipped, skipped - skipped_reported_);
    skipped_reported_ = skipped;
  }
  if (table_refused_ > table_refused_reported_) {
    ReportLoss(TraceEvent::LostKind::kProcessTable, table_refused_ - table_refused_reported_);
    table_refused_reported_ = table_refused_;
  }
  std::vector<uint64_t> per_cpu(static_cast<size_t>(ncpus_));
  for (uint32_t kind = 0; kind < TRACK_DROP_KINDS; ++kind) {
    if (bpf_map__lookup_elem(skel_->maps.drops, &kind, sizeof kind, per_cpu.data(),
                             per_cpu.size() * sizeof(uint64_t), 0) != 0)
      continue;
    uint64_t total = 0;
    for (uint64_t n : per_cpu) total += n;
    if (total <= drops_reported_[kind]) continue;
    const uint64_t count = total - drops_reported_[kind];
    drops_reported_[kind] = total;
    ReportLoss(kKinds[kind], count);
  }
}

void BpfTracer::Consumer::Deliver(const TraceEvent& e) {
  try {
    sink_(e);
  } catch (const std::exception& ex) {
    std::lock_guard<std::mutex> lock(owner_.error_mutex_);
    owner_.callback_error_ = ex.what();
  }
}

// ---- the tracer

BpfTracer::Support BpfTracer::Probe() {
  Support s;
  std::string log;
  std::lock_guard<std::mutex> serial(g_load_mutex);
  CaptureLibbpf capture(&log);
  // The program-type probes below read a refusal as "not supported": ask for the right first.
  int fd =
      bpf_map_create(BPF_MAP_TYPE_ARRAY, nullptr, sizeof(uint32_t), sizeof(uint32_t), 1, nullptr);
  if (fd < 0) {
    const int err = errno;
    s.reason = "cannot use eBPF: " + ErrnoText(err) + PermissionHint(err);
    return s;
  }
  ::close(fd);
  // Asked after the right, so that an unprivileged caller hears of the right it lacks.
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
    s.reason =
        "the kernel has no BTF type information (/sys/kernel/btf/vmlinux: " + ErrnoText(errno) +
        ")";
    return s;
  }
  int r = libbpf_probe_bpf_prog_type(BPF_PROG_TYPE_RAW_TRACEPOINT, nullptr);
  if (r < 0) {
    s.reason = "cannot load eBPF programs: " + ErrnoText(-r) + PermissionHint(-r);
    return s;
  }
  if (r == 0) {
    s.reason = "the kernel has no raw tracepoint programs";
    return s;
  }
  if (libbpf_probe_bpf_map_type(BPF_MAP_TYPE_RINGBUF, nullptr) != 1) {
    s.reason = "the kernel has no BPF ring buffer (Linux 5.8 or later needed)";
    return s;
  }
  if (libbpf_probe_bpf_helper(BPF_PROG_TYPE_RAW_TRACEPOINT, BPF_FUNC_loop, nullptr) != 1) {
    s.reason = "the kernel has no bpf_loop helper (Linux 5.17 or later needed)";
    return s;
  }
  // The hooks the kernel offers, by the program type and the hooked function in its BTF (the
  // programs are built for lsm/file_permission and fentry/security_file_permission).
  if (libbpf_probe_bpf_prog_type(BPF_PROG_TYPE_LSM, nullptr) == 1 && KernelHasBpfLsm() &&
      KernelHasFunction("bpf_lsm_file_permission"))
    s.best_hook = FileHook::kLsm;
  else if (libbpf_probe_bpf_prog_type(BPF_PROG_TYPE_TRACING, nullptr) == 1 &&
           KernelHasFunction("security_file_permission"))
    s.best_hook = FileHook::kFentry;
  s.io_uring = IoUringCompletionUsable();
  s.usable = true;
  return s;
}

BpfTracer::BpfTracer(Options options) : options_(options) {}

BpfTracer::~BpfTracer() {
  Stop();
}

bool BpfTracer::Start(Judge judge, Sink sink, std::string* error, RunningLister running) {
  std::string ignored;
  if (!error) error = &ignored;
  if (started_) {
    *error = "eBPF tracer: already started";
    return false;
  }
  if (!judge || !sink) {
    *error = "eBPF tracer: a judge and a sink are needed";
    return false;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint32_t ring = options_.ring_bytes;
  if ((ring & (ring - 1)) != 0 || page <= 0 || ring < static_cast<uint32_t>(page)) {
    *error = "eBPF tracer: the ring buffer size must be a power of 2 of at least one page";
    return false;
  }
  stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd_.valid()) {
    *error = "eBPF tracer: eventfd: " + ErrnoText(errno);
    return false;
  }
  // The best file hook the kernel offers; should its programs be refused, the system-call
  // tracepoints, which every kernel the tracer runs on has.
  const Support support = Probe();
  if (!support.usable) {
    *error = "eBPF tracer: " + support.reason;
    stop_fd_.Reset();
    return false;
  }
  std::vector<FileHook> hooks = {support.best_hook};
  if (support.best_hook != FileHook::kSyscallTracepoints)
    hooks.push_back(FileHook::kSyscallTracepoints);
  std::string refused;
  for (FileHook hook : hooks) {
    auto consumer = std::make_unique<Consumer>(*this, judge, sink, running);
    if (consumer->Load(options_, hook, error)) {
      consumer_ = std::move(consumer);
      hook_ = hook;
      break;
    }
    if (!refused.empty()) refused += "\n";
    refused += *error;
  }
  if (!consumer_) {
    *error = refused;
    stop_fd_.Reset();
    return false;
  }
  started_ = true;
  // Returns once the processes already running are adopted: whatever they do from then on is seen
  // as theirs.
  std::promise<void> adopted;
  std::future<void> adoption = adopted.get_future();
  // The promise goes with the thread: it is still being set when this wait may return.
  thread_ = std::thread(
      [this, promise = std::move(adopted)]() mutable { consumer_->Run(stop_fd_.get(), &promise); });
  adoption.wait();
  return true;
}

void BpfTracer::Stop() {
  if (!started_ || !thread_.joinable()) return;
  stop_mono_ns_ = ClockNs(CLOCK_MONOTONIC);
  consumer_->Detach();
  uint64_t one = 1;
  while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  consumer_.reset();
  stop_fd_.Reset();
}

std::string BpfTracer::last_callback_error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return callback_error_;
}

}  // namespace platform
