// The eBPF tracer's cost: a workload of short processes that read and write files, run untraced
// and then traced (wall time, the workload's CPU, the tracer's own CPU, events lost), and an
// untraced process doing many small writes while the tracer runs (the tracer's CPU against the
// writer's). Then a tree of many processes alive at once, each reading a file: how many of them
// the tracer followed (the kernel's pid limit is raised for it and put back).
//
//   bpf_bench [--processes N] [--files F] [--parallel P] [--writes W] [--live L]
//
// Needs root (or CAP_BPF and CAP_PERFMON); prints why not and exits 0 where eBPF cannot load.
// The workload is driven by a process of its own, so this program's CPU time is the tracer's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/bpf/BpfTracer.h"
#include "support/LiveTree.h"
#include "support/SpawnProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::BpfTracer;
using platform::TraceEvent;

std::string g_self;

double CpuSeconds(int who) {
  struct rusage ru;
  ::getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One short process: writes half of its files, then reads them back.
int Child(const std::string& dir, const std::string& index, int files) {
  char buf[512];
  std::memset(buf, 'x', sizeof buf);
  const int writes = std::max(files / 2, 1);
  for (int k = 0; k < writes; ++k) {
    std::string path = dir + "/p" + index + "_" + std::to_string(k);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 1;
    ::close(fd);
  }
  for (int k = 0; k < files - writes; ++k) {
    std::string path = dir + "/p" + index + "_" + std::to_string(k % writes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf, sizeof buf) < 0) return 1;
    ::close(fd);
  }
  return 0;
}

// Starts the short processes, `parallel` at a time, and waits for them all.
int Driver(const std::string& dir, int processes, int files, int parallel, const std::string& tag) {
  int running = 0, failed = 0;
  for (int i = 0; i < processes; ++i) {
    if (running == parallel) {
      int status = 0;
      if (::wait(&status) > 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) ++failed;
      --running;
    }
    if (SpawnProcess({g_self, "--child", dir, std::to_string(i), std::to_string(files), tag}) < 0)
      return 1;
    ++running;
  }
  int status = 0;
  while (::wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  return failed ? 1 : 0;
}

int Writes(const char* file, long n) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  for (long i = 0; i < n; ++i)
    if (::write(fd, "x", 1) != 1) return 1;
  ::close(fd);
  return 0;
}

struct Run {
  double wall = 0;
  double workload_cpu = 0;
  double tracer_cpu = 0;
};

// Runs `args` (a process of this program) and measures it.
Run Measure(const std::vector<std::string>& args) {
  Run r;
  const double children = CpuSeconds(RUSAGE_CHILDREN), self = CpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  if (WaitExit(SpawnProcess(args)) != 0) std::fprintf(stderr, "workload failed\n");
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.workload_cpu = CpuSeconds(RUSAGE_CHILDREN) - children;
  r.tracer_cpu = CpuSeconds(RUSAGE_SELF) - self;
  return r;
}

long ReadLong(const char* path) {
  long value = -1;
  if (FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%ld", &value) != 1) value = -1;
    std::fclose(f);
  }
  return value;
}

bool WriteLong(const char* path, long value) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  const bool ok = std::fprintf(f, "%ld", value) > 0;
  return std::fclose(f) == 0 && ok;
}

// A tree of `count` live processes, each reading one file, under a tracer of its own: prints how
// many of them it followed.
void LiveTree(long count, const std::string& dir) {
  static const char kPidMax[] = "/proc/sys/kernel/pid_max";
  static const char kThreadsMax[] = "/proc/sys/kernel/threads-max";
  const long pid_max = ReadLong(kPidMax), threads_max = ReadLong(kThreadsMax);
  const long room = count + 50000;
  const bool raise_pids = pid_max < room, raise_threads = threads_max < room;
  if ((raise_pids && !WriteLong(kPidMax, 4194304)) ||
      (raise_threads && !WriteLong(kThreadsMax, room))) {
    std::printf("live processes: cannot raise pid_max / threads-max for %ld processes\n", count);
    return;
  }
  const std::string file = dir + "/live";
  if (Writes(file.c_str(), 1) != 0) return;
  char real[4096];
  if (!::realpath(file.c_str(), real)) return;
  const std::string path = real;
  const std::string tag = "--tag=qm-bpf-bench-live-" + std::to_string(::getpid());
  std::atomic<uint64_t> followed{0}, lost{0};
  BpfTracer::Options options;
  options.ring_bytes = 64u << 20;
  BpfTracer tracer(options);
  std::string error;
  const bool started = tracer.Start(
      [&tag](const TraceEvent& e, bool in_tree) {
        return in_tree || (!e.args.empty() && e.args.back() == tag);
      },
      [&](const TraceEvent& e) {
        if (e.kind == TraceEvent::Kind::kFileAccess && e.path == path) ++followed;
        if (e.kind == TraceEvent::Kind::kLost) lost += e.lost_count;
      },
      &error);
  if (started) {
    const auto start = Clock::now();
    const int status =
        WaitExit(SpawnProcess({g_self, "--live-child", std::to_string(count), path, tag}));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    tracer.Stop();
    if (status != 0) std::printf("live processes: the tree failed (status %d)\n", status);
    std::printf(
        "live processes followed: %llu of %ld (%.1f s to make and end them; lost "
        "events: %llu)\n",
        static_cast<unsigned long long>(followed.load()), count, wall,
        static_cast<unsigned long long>(lost.load()));
  } else {
    std::printf("live processes: the tracer did not start: %s\n", error.c_str());
  }
  if (raise_threads) WriteLong(kThreadsMax, threads_max);
  if (raise_pids) WriteLong(kPidMax, pid_max);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0 && argc >= 5)
    return Child(argv[2], argv[3], std::atoi(argv[4]));
  if (argc > 1 && std::strcmp(argv[1], "--driver") == 0 && argc >= 7)
    return Driver(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  if (argc > 1 && std::strcmp(argv[1], "--writes") == 0 && argc >= 4)
    return Writes(argv[2], std::atol(argv[3]));
  if (argc > 1 && std::strcmp(argv[1], "--live-child") == 0 && argc >= 4)
    return live_tree::Run(std::atol(argv[2]), argv[3]);

  int processes = 3000, files = 10, parallel = 8;
  long writes = 300000;
  long live = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--processes") processes = std::atoi(argv[i + 1]);
    if (opt == "--files") files = std::atoi(argv[i + 1]);
    if (opt == "--parallel") parallel = std::atoi(argv[i + 1]);
    if (opt == "--writes") writes = std::atol(argv[i + 1]);
    if (opt == "--live") live = std::atol(argv[i + 1]);
  }

  const BpfTracer::Support support = BpfTracer::Probe();
  if (!support.usable) {
    std::printf("eBPF tracer cannot run here: %s\n", support.reason.c_str());
    return 0;
  }
  char dir_template[] = "/tmp/qm-bpf-bench.XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  const std::string tag = "--tag=qm-bpf-bench-" + std::to_string(::getpid());
  const std::vector<std::string> workload = {g_self,
                                             "--driver",
                                             dir,
                                             std::to_string(processes),
                                             std::to_string(files),
                                             std::to_string(parallel),
                                             tag};

  std::printf("workload: %d short processes, %d file operations each, %d at a time\n", processes,
              files, parallel);
  const Run untraced = Measure(workload);

  std::atomic<uint64_t> created{0}, accesses{0}, lost{0};
  BpfTracer tracer;
  std::string error;
  const bool started = tracer.Start(
      [&tag](const TraceEvent& e, bool in_tree) {
        return in_tree || (!e.args.empty() && e.args.back() == tag);
      },
      [&](const TraceEvent& e) {
        if (e.kind == TraceEvent::Kind::kProcessCreated) ++created;
        if (e.kind == TraceEvent::Kind::kFileAccess) ++accesses;
        if (e.kind == TraceEvent::Kind::kLost) lost += e.lost_count;
      },
      &error);
  if (!started) {
    std::printf("eBPF tracer did not start: %s\n", error.c_str());
    return 1;
  }
  const Run traced = Measure(workload);
  const uint64_t lost_workload = lost.load(), created_workload = created.load(),
                 accesses_workload = accesses.load();
  // The highest start rate: many short processes at once, almost no work each.
  const int burst = processes;
  std::vector<std::string> burst_workload = workload;
  burst_workload[3] = std::to_string(burst);
  burst_workload[4] = "0";
  burst_workload[5] = "64";
  const Run fast = Measure(burst_workload);
  const uint64_t lost_burst = lost.load() - lost_workload;
  const std::string file = dir + "/untraced";
  const Run load = Measure({g_self, "--writes", file, std::to_string(writes)});
  const double before_stop = CpuSeconds(RUSAGE_SELF);
  tracer.Stop();
  const double stop_cpu = CpuSeconds(RUSAGE_SELF) - before_stop;

  std::printf("short processes: untraced %.3f s, traced %.3f s (%+.1f %%)\n", untraced.wall,
              traced.wall, 100.0 * (traced.wall / untraced.wall - 1));
  std::printf("workload CPU: untraced %.2f s, traced %.2f s (%+.1f %%)\n", untraced.workload_cpu,
              traced.workload_cpu, 100.0 * (traced.workload_cpu / untraced.workload_cpu - 1));
  std::printf("tracer CPU seconds: %.3f over the traced workload, %.3f at stop\n",
              traced.tracer_cpu, stop_cpu);
  std::printf("file hook: %s\n", tracer.file_hook() == BpfTracer::FileHook::kLsm ? "BPF LSM"
                                 : tracer.file_hook() == BpfTracer::FileHook::kFentry
                                     ? "fentry"
                                     : "system-call tracepoints");
  std::printf("workload events: %llu processes created, %llu file accesses, lost events: %llu\n",
              static_cast<unsigned long long>(created_workload),
              static_cast<unsigned long long>(accesses_workload),
              static_cast<unsigned long long>(lost_workload));
  std::printf("burst: %d processes, 64 at a time, %.0f starts/s, lost events: %llu\n", burst,
              burst / fast.wall, static_cast<unsigned long long>(lost_burst));
  std::printf("untraced load: %ld writes, writer CPU %.3f s, tracer CPU %.4f s\n", writes,
              load.workload_cpu, load.tracer_cpu);
  std::printf("untraced load: tracer CPU %.2f %% of the workload's\n",
              100.0 * load.tracer_cpu / std::max(load.workload_cpu, 1e-9));
  std::fflush(stdout);
  if (live > 0) LiveTree(live, dir);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "%s failed\n", cleanup.c_str());
  return 0;
}
