// The eBPF tracer's cost, each configuration run in turn in every round (5 by default) so that
// a drift of the machine's load hits all alike; medians and spreads are printed:
// - a workload of short processes that read and write files, untraced and traced (wall time, the
//   workload's CPU, the tracer's own CPU, events lost), and a burst of starts;
// - what an untraced process pays per trivial system call (getppid, a one-byte write to
//   /dev/null) with nothing loaded, with empty programs on the hooks the tracer uses (the floor
//   any tracer on these hooks pays), and with the tracer loaded;
// - execs of programs the tracer does not follow: the kernel's time in the exec program (the
//   kernel's own statistics) and the tracer's CPU per exec;
// - an untraced process doing many small writes while the tracer runs (the tracer's CPU against
//   the writer's).
// Then a tree of many processes alive at once, each reading a file: how many of them the tracer
// followed (the kernel's pid limit is raised for it and put back).
//
//   bpf_bench [--rounds R] [--processes N] [--files F] [--parallel P] [--writes W] [--calls C]
//             [--execs E] [--live L]
//
// Needs root (or CAP_BPF and CAP_PERFMON); prints why not and exits 0 where eBPF cannot load.
// The workloads are driven by processes of their own, so this program's CPU time is the tracer's.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BenchStats.h"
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

// An untraced process's trivial calls: `n` getppid and `n` one-byte writes to /dev/null.
int Calls(long n) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  for (long i = 0; i < n; ++i) {
    ::getppid();
    if (::write(fd, "x", 1) != 1) return 1;
  }
  ::close(fd);
  return 0;
}

// `n` execs, one after another, of a program the tracer does not follow.
int Execs(long n) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  for (long i = 0; i < n; ++i) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) return 1;
    if (WaitExit(pid) != 0) return 1;
  }
  return 0;
}

// Programs that do nothing, attached where the tracer attaches its own: what any tracer on these
// hooks costs the machine before it does any work.
class EmptyPrograms {
 public:
  EmptyPrograms(const std::vector<std::string>& raw_tracepoints, BpfTracer::FileHook hook) {
    for (const auto& name : raw_tracepoints) Attach(BPF_PROG_TYPE_RAW_TRACEPOINT, name.c_str());
    if (hook == BpfTracer::FileHook::kFentry)
      Attach(BPF_PROG_TYPE_TRACING, "security_file_permission", BPF_TRACE_FENTRY);
    if (hook == BpfTracer::FileHook::kLsm)
      Attach(BPF_PROG_TYPE_LSM, "file_permission", BPF_LSM_MAC);
  }
  ~EmptyPrograms() {
    for (int fd : fds_) ::close(fd);
  }
  EmptyPrograms(const EmptyPrograms&) = delete;
  EmptyPrograms& operator=(const EmptyPrograms&) = delete;

  // Empty when every hook took its program, else the hooks that did not.
  const std::string& failed() const { return failed_; }

 private:
  void Attach(bpf_prog_type type, const char* hook, int attach_type = -1) {
    // r0 = 0; exit
    const struct bpf_insn insns[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    LIBBPF_OPTS(bpf_prog_load_opts, opts);
    if (attach_type >= 0) {
      opts.expected_attach_type = static_cast<bpf_attach_type>(attach_type);
      const int id = libbpf_find_vmlinux_btf_id(hook, static_cast<bpf_attach_type>(attach_type));
      if (id < 0) {
        failed_ += std::string(failed_.empty() ? "" : ", ") + hook;
        return;
      }
      opts.attach_btf_id = static_cast<__u32>(id);
    }
    const int prog = bpf_prog_load(type, "qm_empty", "GPL", insns, 2, &opts);
    const int link =
        prog < 0 ? -1 : bpf_raw_tracepoint_open(attach_type >= 0 ? nullptr : hook, prog);
    if (prog >= 0) fds_.push_back(prog);
    if (link >= 0) {
      fds_.push_back(link);
    } else {
      failed_ += std::string(failed_.empty() ? "" : ", ") + hook;
    }
  }

  std::vector<int> fds_;
  std::string failed_;
};

// The kernel's run time and run count of programs, while statistics are switched on (they cost
// the hooks a clock read each, so only while measuring).
class ProgramStats {
 public:
  struct Figures {
    uint64_t run_ns = 0, runs = 0;
  };

  ProgramStats() : stats_fd_(bpf_enable_stats(BPF_STATS_RUN_TIME)) {}
  ~ProgramStats() {
    if (stats_fd_ >= 0) ::close(stats_fd_);
  }
  ProgramStats(const ProgramStats&) = delete;
  ProgramStats& operator=(const ProgramStats&) = delete;

  bool on() const { return stats_fd_ >= 0; }

  // The programs loaded now, by id.
  static std::set<uint32_t> Ids() {
    std::set<uint32_t> ids;
    for (uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) ids.insert(id);
    return ids;
  }

  // Run time and count of each program loaded now and not in `before`, by its name.
  static std::map<std::string, Figures> Read(const std::set<uint32_t>& before) {
    std::map<std::string, Figures> figures;
    for (uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
      if (before.count(id)) continue;
      const int fd = bpf_prog_get_fd_by_id(id);
      if (fd < 0) continue;
      struct bpf_prog_info info = {};
      __u32 len = sizeof info;
      if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
        Figures& f = figures[info.name];
        f.run_ns += info.run_time_ns;
        f.runs += info.run_cnt;
      }
      ::close(fd);
    }
    return figures;
  }

 private:
  int stats_fd_;
};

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

// The raw tracepoints the tracer attaches to with `hook` for file data.
std::vector<std::string> TracerTracepoints(BpfTracer::FileHook hook, bool io_uring) {
  std::vector<std::string> names = {"sched_process_fork", "sched_process_exec",
                                    "sched_process_exit"};
  if (hook == BpfTracer::FileHook::kSyscallTracepoints) {
    names.insert(names.end(), {"sys_enter", "sys_exit"});
    if (io_uring) names.push_back("io_uring_complete");
  }
  return names;
}

// Nanoseconds of an untraced process's own CPU per trivial call.
double CallCost(long calls) {
  const Run r = Measure({g_self, "--calls", std::to_string(calls)});
  return r.workload_cpu * 1e9 / (2.0 * calls);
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
  if (argc > 1 && std::strcmp(argv[1], "--calls") == 0 && argc >= 3)
    return Calls(std::atol(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--execs") == 0 && argc >= 3)
    return Execs(std::atol(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--live-child") == 0 && argc >= 4)
    return live_tree::Run(std::atol(argv[2]), argv[3]);

  int processes = 3000, files = 10, parallel = 8, rounds = 5;
  long writes = 300000, calls = 1000000, execs = 2000;
  long live = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--processes") processes = std::atoi(argv[i + 1]);
    if (opt == "--files") files = std::atoi(argv[i + 1]);
    if (opt == "--parallel") parallel = std::atoi(argv[i + 1]);
    if (opt == "--writes") writes = std::atol(argv[i + 1]);
    if (opt == "--calls") calls = std::max(1L, std::atol(argv[i + 1]));
    if (opt == "--execs") execs = std::max(1L, std::atol(argv[i + 1]));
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
  // The highest start rate: many short processes at once, almost no work each.
  std::vector<std::string> burst_workload = workload;
  burst_workload[4] = "0";
  burst_workload[5] = "64";
  const std::string untraced_file = dir + "/untraced";

  std::printf(
      "workload: %d short processes, %d file operations each, %d at a time; %d rounds, each "
      "configuration once a round\n",
      processes, files, parallel, rounds);
  std::fflush(stdout);

  std::atomic<uint64_t> created{0}, accesses{0}, lost{0};
  bench::Samples wall_untraced, wall_traced, cpu_untraced, cpu_traced, tracer_cpu, burst_rate;
  bench::Samples call_none, call_empty, call_tracer, exec_ns, exec_tracer_ms;
  bench::Samples load_writer, load_tracer;
  uint64_t lost_workload = 0, lost_burst = 0, created_workload = 0, accesses_workload = 0;
  BpfTracer::FileHook hook = support.best_hook;
  std::string empty_failed, error;
  bool stats = true;
  for (int round = 0; round < rounds; ++round) {
    const Run untraced = Measure(workload);
    wall_untraced.Add(untraced.wall);
    cpu_untraced.Add(untraced.workload_cpu);
    call_none.Add(CallCost(calls));
    {
      EmptyPrograms empty(TracerTracepoints(hook, support.io_uring), hook);
      empty_failed = empty.failed();
      call_empty.Add(CallCost(calls));
    }

    const std::set<uint32_t> before = ProgramStats::Ids();
    BpfTracer tracer;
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
    hook = tracer.file_hook();
    const uint64_t lost0 = lost.load(), created0 = created.load(), accesses0 = accesses.load();
    const Run traced = Measure(workload);
    wall_traced.Add(traced.wall);
    cpu_traced.Add(traced.workload_cpu);
    tracer_cpu.Add(traced.tracer_cpu);
    lost_workload += lost.load() - lost0;
    created_workload += created.load() - created0;
    accesses_workload += accesses.load() - accesses0;
    const uint64_t lost1 = lost.load();
    burst_rate.Add(processes / Measure(burst_workload).wall);
    lost_burst += lost.load() - lost1;
    call_tracer.Add(CallCost(calls));
    {
      // Statistics cost the hooks a clock read each: only while the foreign execs run.
      ProgramStats on;
      stats = stats && on.on();
      const auto stats0 = ProgramStats::Read(before);
      const Run foreign = Measure({g_self, "--execs", std::to_string(execs)});
      const auto stats1 = ProgramStats::Read(before);
      const auto e1 = stats1.find("on_exec");
      const auto e0 = stats0.find("on_exec");
      if (on.on() && e1 != stats1.end() && e0 != stats0.end() && e1->second.runs > e0->second.runs)
        exec_ns.Add(static_cast<double>(e1->second.run_ns - e0->second.run_ns) /
                    static_cast<double>(e1->second.runs - e0->second.runs));
      exec_tracer_ms.Add(foreign.tracer_cpu * 1e3 / static_cast<double>(execs));
    }
    const Run load = Measure({g_self, "--writes", untraced_file, std::to_string(writes)});
    load_writer.Add(load.workload_cpu);
    load_tracer.Add(load.tracer_cpu);
    tracer.Stop();
    std::printf("round %d of %d done\n", round + 1, rounds);
    std::fflush(stdout);
  }

  double load_avg[3] = {0, 0, 0};
  if (::getloadavg(load_avg, 3) > 0)
    std::printf("machine load while measuring (1 min average): %.1f on %ld processors\n",
                load_avg[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("file hook: %s\n", hook == BpfTracer::FileHook::kLsm ? "BPF LSM"
                                 : hook == BpfTracer::FileHook::kFentry
                                     ? "fentry"
                                     : "system-call tracepoints");
  std::printf("figures: median (lowest–highest) over %d rounds\n", rounds);
  const double wall_over = wall_traced.Median() - wall_untraced.Median();
  std::printf("short processes: untraced %s s, traced %s s (%+.1f %%)\n",
              wall_untraced.Text("%.3f").c_str(), wall_traced.Text("%.3f").c_str(),
              100.0 * wall_over / wall_untraced.Median());
  std::printf("workload CPU: untraced %s s, traced %s s (%+.1f %%)\n",
              cpu_untraced.Text("%.2f").c_str(), cpu_traced.Text("%.2f").c_str(),
              100.0 * (cpu_traced.Median() / cpu_untraced.Median() - 1));
  std::printf("tracer CPU seconds over the traced workload: %s\n", tracer_cpu.Text("%.3f").c_str());
  std::printf(
      "workload events: %llu processes created, %llu file accesses, lost events: %llu (all "
      "rounds)\n",
      static_cast<unsigned long long>(created_workload),
      static_cast<unsigned long long>(accesses_workload),
      static_cast<unsigned long long>(lost_workload));
  std::printf("burst: %d processes, 64 at a time, %s starts/s, lost events: %llu\n", processes,
              burst_rate.Text("%.0f").c_str(), static_cast<unsigned long long>(lost_burst));
  std::printf(
      "trivial calls of an untraced process (ns each): nothing loaded %s, empty programs %s, "
      "tracer %s\n",
      call_none.Text("%.0f").c_str(), call_empty.Text("%.0f").c_str(),
      call_tracer.Text("%.0f").c_str());
  if (!empty_failed.empty())
    std::printf("empty programs could not attach to: %s\n", empty_failed.c_str());
  const double cost = call_tracer.Median() - call_none.Median();
  const double floor = call_empty.Median() - call_none.Median();
  std::printf("untraced per-call cost: %.0f ns\n", cost);
  std::printf("empty-program floor: %.0f ns\n", floor);
  std::printf("per-call cost / floor: %s (noise %.0f ns)\n",
              bench::RatioOrNa(cost, floor, call_none.Noise()).c_str(), call_none.Noise());
  if (stats && !exec_ns.empty()) {
    std::printf("foreign exec cost: %.1f µs (rounds %.1f–%.1f)\n", exec_ns.Median() / 1e3,
                exec_ns.Min() / 1e3, exec_ns.Max() / 1e3);
  } else {
    std::printf("foreign exec cost: not measured (the kernel's program statistics are off)\n");
  }
  std::printf("tracer cpu per foreign exec: %.3f ms (rounds %.3f–%.3f)\n", exec_tracer_ms.Median(),
              exec_tracer_ms.Min(), exec_tracer_ms.Max());
  std::printf("untraced load: %ld writes, writer CPU %s s, tracer CPU %s s\n", writes,
              load_writer.Text("%.3f").c_str(), load_tracer.Text("%.4f").c_str());
  std::printf("untraced load: tracer CPU %.2f %% of the workload's\n",
              100.0 * load_tracer.Median() / std::max(load_writer.Median(), 1e-9));
  std::fflush(stdout);
  if (live > 0) LiveTree(live, dir);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "%s failed\n", cleanup.c_str());
  return 0;
}
