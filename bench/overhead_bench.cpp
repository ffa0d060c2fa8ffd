// Tracing overhead on a workload of short processes that read and write files: wall time
// untraced, traced by quillmark on each of its live sources (the headless tracker on the eBPF
// source and on the fanotify source, records printed), and traced by Linux audit (auditd with an
// execve rule and a read/write watch on the workload's folder), each once a round over several
// rounds, with the events each tracer lost. Then the cost of what is not traced (the eBPF
// source's CPU seconds while an untraced process does many small writes), what the headless
// tracker costs on its own (wake-ups while idle, CPU per exec of a program it does not follow,
// memory per live traced process), and a C project built with make, untraced and traced in
// turn. The summary lines come last:
//
//   overhead ratio quillmark/audit: X.XX   (eBPF source against audit, wall time; "n/a" when
//                                           audit's overhead is within the untraced spread)
//   quillmark overhead: X.X %              (eBPF source, wall time)
//   lost events: N                         (eBPF source: processes and file records)
//   untraced load: tracer CPU X.XX % of the workload's
//   log lines per 1000 records: N          (the default log level, over the traced workload)
//   idle wake-ups: N/s
//   tracker cpu per foreign exec: X ms
//   tracker bytes per process: N
//   realbuild cpu ratio: X.XX              (medians of the build's CPU with the tracker's own)
//
//   overhead_bench [--rounds R] [--processes N] [--files F] [--parallel P] [--writes W]
//                  [--execs E] [--live L] [--units U] [--build-rounds B]
//
// Needs root. Where auditd cannot run, or a source cannot trace here, the output says so and
// still gives the other figures.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "platform/Platform.h"
#include "support/SpawnProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kChildName[] = "overhead_bench";

std::string g_self;  // path of this program

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The work of one short process: writes half of its files, then reads them back.
int Child(const std::string& dir, int index, int files) {
  char buf[512];
  std::memset(buf, 'x', sizeof buf);
  const int writes = files / 2;
  for (int k = 0; k < writes; ++k) {
    std::string path = dir + "/p" + std::to_string(index) + "_" + std::to_string(k);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 1;
    ::close(fd);
  }
  for (int k = 0; k < files - writes; ++k) {
    std::string path = dir + "/p" + std::to_string(index) + "_" + std::to_string(k % writes);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, buf, sizeof buf) <= 0) return 1;
    ::close(fd);
  }
  return 0;
}

// `n` execs, one after another, of a program the tracker does not follow.
int Execs(long n) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  for (long i = 0; i < n; ++i) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 1;
  }
  return 0;
}

// `count` processes alive at once, each having written `files` files of its own: they wait
// until this program is told to end (SIGTERM), then end together.
int LiveWriters(long count, int files, const std::string& dir) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  int hold[2];
  if (::pipe(hold) != 0) return 1;
  for (long i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::close(hold[1]);
      for (int k = 0; k < files; ++k) {
        const std::string path = dir + "/w" + std::to_string(i) + "_" + std::to_string(k);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) ::_exit(1);
        ::close(fd);
      }
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
  }
  ::close(hold[0]);
  int signal = 0;
  ::sigwait(&term, &signal);
  ::close(hold[1]);
  int failed = 0, status = 0;
  while (::wait(&status) > 0) failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return failed ? 1 : 0;
}

// The untraced load: `writes` one-byte writes to one file.
int Writer(const std::string& dir, int writes) {
  int fd = ::open((dir + "/untraced").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  for (int i = 0; i < writes; ++i) {
    if (::write(fd, "x", 1) != 1) return 1;
  }
  ::close(fd);
  return 0;
}

std::string MakeFolder(const char* tag) {
  std::string tmpl = std::string("/tmp/qm-overhead-") + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? buf.data() : "";
}

void RemoveFolder(const std::string& dir) {
  if (dir.rfind("/tmp/qm-overhead-", 0) == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

int Run(const std::vector<std::string>& args) {
  int devnull = ::open("/dev/null", O_WRONLY);
  pid_t pid = SpawnProcess(args, devnull, devnull);
  ::close(devnull);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// CPU seconds (user and system) of this process and of its reaped children.
double CpuSeconds(int who) {
  struct rusage ru;
  ::getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process so far, 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of another process's live threads so far, to the nanosecond (the scheduler's own
// account), 0 when it cannot be read. Finer than the clock ticks of /proc/PID/stat, which a
// tracer that idles most of the time would show as 0 or one tick.
double ThreadsCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return 0;
  double ns = 0;
  while (const struct dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1e9;
}

struct WorkloadResult {
  double seconds = 0;
  double cpu = 0;  // of the workload, this program (spawners, in-process tracer) and `tracer`
  int failed = 0;
  std::set<int> pids;  // the workload's processes
};

// `processes` short processes, `parallel` at a time, each started as a child of this program.
WorkloadResult RunWorkload(const std::string& dir, int processes, int files, int parallel,
                           pid_t tracer = -1) {
  const double cpu_before =
      CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) + ProcessCpuSeconds(tracer);
  std::atomic<int> next{0}, failed{0};
  std::mutex mutex;
  WorkloadResult result;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < processes; i = next++) {
        pid_t pid =
            SpawnProcess({g_self, "--child", dir, std::to_string(i), std::to_string(files)});
        {
          std::lock_guard<std::mutex> lock(mutex);
          result.pids.insert(pid);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
          ++failed;
      }
    });
  }
  for (auto& t : workers) t.join();
  result.seconds = Seconds(Clock::now() - start);
  result.failed = failed.load();
  result.cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) + ProcessCpuSeconds(tracer) -
               cpu_before;
  return result;
}

// What a tracer saw of one workload: the workload's processes and its file records.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> pids;                  // processes reported as created
  std::set<std::string> file_records;  // "pid type path"
  void AddProcess(int pid) {
    std::lock_guard<std::mutex> lock(mutex);
    pids.insert(pid);
    changed.notify_all();
  }
  void AddFile(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    file_records.insert(key);
    changed.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    pids.clear();
    file_records.clear();
  }
  // Waits until the counts reach what is expected or stop growing for `quiet`.
  void Settle(size_t want_pids, size_t want_files, std::chrono::seconds quiet) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t last = 0;
    for (;;) {
      if (pids.size() >= want_pids && file_records.size() >= want_files) return;
      size_t now = pids.size() + file_records.size();
      if (!changed.wait_for(lock, quiet,
                            [&] { return pids.size() + file_records.size() != now; }) &&
          now == last)
        return;
      last = now;
    }
  }
};

// quillmark traces the workload: the headless tracker on one of its live sources.
class QuillmarkTracer {
 public:
  QuillmarkTracer(Seen& seen, std::string source, std::string pattern = kChildName)
      : seen_(seen), source_(std::move(source)), pattern_(std::move(pattern)) {}
  ~QuillmarkTracer() { Stop(); }

  // Starts tracing and proves it with one probe process. False when that fails.
  bool Start(const std::string& probe_dir) {
#ifdef QM_EXECUTABLE
    // Only the workload's own pattern can be proven with a probe of this program.
    if (StartHeadless() && (pattern_ != kChildName || Probe(probe_dir))) return true;
    Stop();
    return false;
#else
    (void)probe_dir;
    log_tail_ = "the quillmark executable is not built in this tree";
    return false;
#endif
  }
  void Stop() {
    if (tracker_ > 0) {
      ::kill(tracker_, SIGINT);
      ::waitpid(tracker_, nullptr, 0);
      tracker_ = -1;
      std::ifstream err(work_dir_ + "/stderr.log");
      std::stringstream text;
      text << err.rdbuf();
      std::string s = text.str();
      log_tail_ = s.size() > 600 ? s.substr(s.size() - 600) : s;
      log_lines_ = static_cast<long>(std::count(s.begin(), s.end(), '\n'));
    }
    if (reader_.joinable()) reader_.join();
    if (!work_dir_.empty()) RemoveFolder(work_dir_);
    work_dir_.clear();
  }
  pid_t pid() const {
    return tracker_;
  }
  std::string log_tail() const {
    return log_tail_;
  }
  // After Stop: the lines the tracker logged, and the records it printed.
  long log_lines() const {
    return log_lines_;
  }
  long records() const {
    return records_.load();
  }

 private:
  bool Probe(const std::string& dir) {
    pid_t pid = SpawnProcess({g_self, "--child", dir, "0", "2"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::unique_lock<std::mutex> lock(seen_.mutex);
    bool ok = seen_.changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return seen_.pids.count(pid) != 0; });
    lock.unlock();
    seen_.Clear();
    return ok;
  }

#ifdef QM_EXECUTABLE
  bool StartHeadless() {
    work_dir_ = MakeFolder("tracker");
    std::ofstream(work_dir_ + "/tracker.conf").close();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::string err_path = work_dir_ + "/stderr.log";
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    tracker_ = SpawnProcess({QM_EXECUTABLE, "--headless", "--process", pattern_, "--print-records",
                             "--source", source_},
                            out[1], err, work_dir_.c_str());
    ::close(out[1]);
    ::close(err);
    if (tracker_ < 0) {
      ::close(out[0]);
      return false;
    }
    reader_ = std::thread([this, fd = out[0]] { ReadRecords(fd); });
    // The source logs once it listens; a process started before that would be missed. A run
    // that asked for eBPF and fell back to fanotify does not count as the eBPF source.
    const std::string listening = source_ == "ebpf" ? "BpfEventSource::Open() listening"
                                                    : "LiveEventSource::Open() listening";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::ifstream log(err_path);
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.find(listening) != std::string::npos) return true;
      if (text.find("live source: fanotify, because") != std::string::npos) return false;
      if (::waitpid(tracker_, nullptr, WNOHANG) == tracker_) {
        tracker_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void ReadRecords(int fd) {
    std::string pending;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        Record(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    ::close(fd);
  }
  void Record(const std::string& line) {
    ++records_;
    nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
    if (!r.is_object()) return;
    std::string mode = r.value("mode", ""), type = r.value("type", "");
    int pid = std::atoi(r.value("pid", "0").c_str());
    if (mode == "P" && type == "EXEC") seen_.AddProcess(pid);
    // Only the workload's own files count (the loader's reads of libraries do not), so that the
    // wait for the tracker to catch up ends on the right figure.
    const std::string path = r.value("filepath", "");
    if (mode == "FA" && r.value("update", "0") == "0" &&
        path.find("/qm-overhead-") != std::string::npos)
      seen_.AddFile(std::to_string(pid) + " " + type + " " + path);
  }
#endif

  Seen& seen_;
  const std::string source_, pattern_;
  std::string log_tail_;
  long log_lines_ = 0;
  std::atomic<long> records_{0};
  pid_t tracker_ = -1;
  std::string work_dir_;
  std::thread reader_;
};

// auditd in a folder of its own, with rules for the workload; everything restored afterwards.
class AuditTracer {
 public:
  ~AuditTracer() { Stop(); }

  // Empty on success, else why audit cannot run here.
  std::string Start(const std::string& dir) {
    if (::access("/usr/sbin/auditd", X_OK) != 0 || ::access("/usr/sbin/auditctl", X_OK) != 0)
      return "auditd is not installed";
    std::string status = Capture("/usr/sbin/auditctl -s 2>&1");
    if (status.find("enabled") == std::string::npos) return "auditctl -s: " + status;
    if (Field(status, "pid") != 0) return "another audit daemon is running";
    was_enabled_ = Field(status, "enabled");
    was_backlog_ = Field(status, "backlog_limit");
    conf_dir_ = MakeFolder("audit");
    std::ofstream conf(conf_dir_ + "/auditd.conf");
    conf << "log_file = " << conf_dir_
         << "/audit.log\nlog_format = RAW\nflush = INCREMENTAL_ASYNC\n"
         << "freq = 50\nmax_log_file = 1024\nmax_log_file_action = IGNORE\nnum_logs = 1\n"
         << "space_left = 2\nadmin_space_left = 1\ndisk_full_action = IGNORE\n"
         << "disk_error_action = IGNORE\nspace_left_action = IGNORE\n"
         << "admin_space_left_action = IGNORE\n";
    conf.close();
    ::chmod((conf_dir_ + "/auditd.conf").c_str(), 0640);
    int err = ::open((conf_dir_ + "/auditd.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    daemon_ = SpawnProcess({"/usr/sbin/auditd", "-n", "-c", conf_dir_}, err, err);
    ::close(err);
    if (daemon_ < 0) return "auditd did not start";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Field(Capture("/usr/sbin/auditctl -s 2>&1"), "pid") != daemon_) {
      if (Clock::now() > deadline || ::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;
        std::ifstream e(conf_dir_ + "/auditd.err");
        std::stringstream t;
        t << e.rdbuf();
        return "auditd did not register with the kernel: " + t.str();
      }
      ::usleep(20000);
    }
    // A larger backlog than the default 64, as any audit set-up for a busy machine has.
    Run({"/usr/sbin/auditctl", "-b", "8192"});
    Run({"/usr/sbin/auditctl", "-e", "1"});
    exec_rule_ = {"-F", "arch=b64", "-S", "execve", "-k", "qm_overhead"};
    std::vector<std::string> add = {"/usr/sbin/auditctl", "-a", "always,exit"};
    add.insert(add.end(), exec_rule_.begin(), exec_rule_.end());
    if (Run(add) != 0) return "auditctl refused the execve rule";
    watch_ = dir;
    if (Run({"/usr/sbin/auditctl", "-w", dir, "-p", "rw", "-k", "qm_overhead"}) != 0)
      return "auditctl refused the watch";
    lost_before_ = Field(Capture("/usr/sbin/auditctl -s 2>&1"), "lost");
    return "";
  }

  pid_t pid() const { return daemon_; }
  long Lost() { return Field(Capture("/usr/sbin/auditctl -s 2>&1"), "lost") - lost_before_; }

  void Stop() {
    if (!watch_.empty()) Run({"/usr/sbin/auditctl", "-W", watch_, "-p", "rw", "-k", "qm_overhead"});
    watch_.clear();
    if (!exec_rule_.empty()) {
      std::vector<std::string> del = {"/usr/sbin/auditctl", "-d", "always,exit"};
      del.insert(del.end(), exec_rule_.begin(), exec_rule_.end());
      Run(del);
      exec_rule_.clear();
    }
    if (daemon_ > 0) {
      Run({"/usr/sbin/auditctl", "-e", std::to_string(was_enabled_)});
      Run({"/usr/sbin/auditctl", "-b", std::to_string(was_backlog_)});
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
    if (!conf_dir_.empty()) RemoveFolder(conf_dir_);
    conf_dir_.clear();
  }

 private:
  static long Field(const std::string& status, const char* name) {
    std::istringstream in(status);
    std::string key;
    long value;
    while (in >> key) {
      if (key == name && in >> value) return value;
    }
    return -1;
  }

  pid_t daemon_ = -1;
  std::string conf_dir_, watch_;
  std::vector<std::string> exec_rule_;
  long was_enabled_ = 0, was_backlog_ = 64, lost_before_ = 0;
};

int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

// One quillmark source's figures over the rounds.
struct SourceFigures {
  explicit SourceFigures(const char* source) : name(source) {}
  const char* name;
  bench::Samples seconds, cpu, log_per_1000;
  long lost_procs = 0, lost_files = 0;
  std::string problem;  // why it could not trace, when it could not
};

// One round of the workload traced by quillmark on `figures.name`.
void TraceRound(SourceFigures& figures, int processes, int files, int parallel) {
  Seen seen;
  QuillmarkTracer tracer(seen, figures.name);
  std::string probe = MakeFolder("probe");
  bool started = tracer.Start(probe);
  RemoveFolder(probe);
  if (!started) {
    figures.problem = "could not trace here: " + tracer.log_tail();
    return;
  }
  std::string dir = MakeFolder("traced");
  WorkloadResult r = RunWorkload(dir, processes, files, parallel, tracer.pid());
  figures.cpu.Add(r.cpu);
  figures.seconds.Add(r.seconds);
  seen.Settle(static_cast<size_t>(processes), static_cast<size_t>(processes) * files,
              std::chrono::seconds(3));
  tracer.Stop();
  if (tracer.records() > 0)
    figures.log_per_1000.Add(1000.0 * static_cast<double>(tracer.log_lines()) /
                             static_cast<double>(tracer.records()));
  std::lock_guard<std::mutex> lock(seen.mutex);
  long procs = 0, records = 0;
  for (int pid : r.pids) procs += seen.pids.count(pid);
  for (const auto& key : seen.file_records)
    records += r.pids.count(std::atoi(key.c_str())) && key.find(dir) != std::string::npos;
  figures.lost_procs += processes - procs;
  figures.lost_files += static_cast<long>(processes) * files - records;
  RemoveFolder(dir);
}

// The eBPF source's CPU seconds against an untraced writer's, as a percentage; negative when the
// source could not trace here.
double UntracedLoad(int writes, double* writer_cpu, double* tracer_cpu, double* idle_cpu) {
  Seen seen;
  QuillmarkTracer tracer(seen, "ebpf");
  std::string probe = MakeFolder("probe");
  bool started = tracer.Start(probe);
  RemoveFolder(probe);
  if (!started) return -1;
  std::string dir = MakeFolder("untraced");
  const double children_before = CpuSeconds(RUSAGE_CHILDREN);
  const double tracer_before = ThreadsCpuSeconds(tracer.pid());
  const auto start = Clock::now();
  pid_t writer = SpawnProcess({g_self, "--writer", dir, std::to_string(writes)});
  int status = 0;
  ::waitpid(writer, &status, 0);
  const auto took = Clock::now() - start;
  *tracer_cpu = ThreadsCpuSeconds(tracer.pid()) - tracer_before;
  *writer_cpu = CpuSeconds(RUSAGE_CHILDREN) - children_before;
  // For comparison: the tracer over as long a time with no writer (judging the machine's other
  // execs, the headless tracker's own rounds).
  const double idle_before = ThreadsCpuSeconds(tracer.pid());
  std::this_thread::sleep_for(took);
  *idle_cpu = ThreadsCpuSeconds(tracer.pid()) - idle_before;
  tracer.Stop();
  RemoveFolder(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || *writer_cpu <= 0) return -1;
  return *tracer_cpu / *writer_cpu * 100.0;
}

// A number from each of a process's threads' /proc status, summed over `names`.
long ThreadsStatusSum(pid_t pid, const std::vector<std::string>& names) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return -1;
  long sum = 0;
  while (const struct dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      key.pop_back();  // the colon
      if (std::find(names.begin(), names.end(), key) != names.end() && in >> value) sum += value;
    }
  }
  return sum;
}

// Resident bytes of a process, -1 when it cannot be read.
long ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key)
    if (key == "VmRSS:" && in >> kb) return kb * 1024;
  return -1;
}

// What the headless tracker on the eBPF source costs while it follows nothing and while it
// holds many live processes.
struct TrackerCosts {
  std::string problem;  // why not measured, when not
  double wakeups_per_s = 0;
  double cpu_ms_per_foreign_exec = 0;
  double bytes_per_process = 0;
};

TrackerCosts MeasureTrackerCosts(long execs, long live, int files) {
  TrackerCosts c;
  Seen seen;
  QuillmarkTracer tracer(seen, "ebpf");
  std::string probe = MakeFolder("probe");
  const bool started = tracer.Start(probe);
  RemoveFolder(probe);
  if (!started) {
    c.problem = "could not trace here: " + tracer.log_tail();
    return c;
  }
  const pid_t pid = tracer.pid();
  // Idle: nothing traced, whatever else the machine runs.
  const std::vector<std::string> switches = {"voluntary_ctxt_switches",
                                             "nonvoluntary_ctxt_switches"};
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long switches0 = ThreadsStatusSum(pid, switches);
  const double idle_cpu0 = ThreadsCpuSeconds(pid);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle_seconds = Seconds(Clock::now() - idle_start);
  c.wakeups_per_s = (ThreadsStatusSum(pid, switches) - switches0) / idle_seconds;
  const double idle_rate = (ThreadsCpuSeconds(pid) - idle_cpu0) / idle_seconds;

  // Execs of a program it does not follow: its CPU beyond its idle rate, per exec.
  const double exec_cpu0 = ThreadsCpuSeconds(pid);
  const auto exec_start = Clock::now();
  if (Run({g_self, "--execs", std::to_string(execs)}) != 0) c.problem = "the execs failed";
  const double exec_seconds = Seconds(Clock::now() - exec_start);
  c.cpu_ms_per_foreign_exec =
      (ThreadsCpuSeconds(pid) - exec_cpu0 - idle_rate * exec_seconds) * 1e3 / execs;

  // Many live traced processes, each having written its files.
  std::string dir = MakeFolder("live");
  const long rss0 = ResidentBytes(pid);
  const pid_t writers =
      SpawnProcess({g_self, "--live-writers", std::to_string(live), std::to_string(files), dir});
  seen.Settle(0, static_cast<size_t>(live) * files, std::chrono::seconds(5));
  const long rss1 = ResidentBytes(pid);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    if (seen.file_records.size() < static_cast<size_t>(live) * files)
      c.problem = "the tracker saw " + std::to_string(seen.file_records.size()) + " of " +
                  std::to_string(live * files) + " writes of the live processes";
  }
  if (writers > 0) {
    ::kill(writers, SIGTERM);
    ::waitpid(writers, nullptr, 0);
  }
  c.bytes_per_process = static_cast<double>(rss1 - rss0) / live;
  tracer.Stop();
  RemoveFolder(dir);
  return c;
}

// A C project shaped like a real one: units each including many of a pool of shared headers.
std::string MakeBuildProject(int units, int headers) {
  std::string dir = MakeFolder("build");
  for (int h = 0; h < headers; ++h) {
    std::ofstream out(dir + "/h" + std::to_string(h) + ".h");
    out << "#pragma once\n#include <stdio.h>\n#include <string.h>\n";
    out << "struct s" << h << " { int a; double b; char name[32]; };\n";
    for (int f = 0; f < 20; ++f) out << "int h" << h << "_f" << f << "(struct s" << h << "*);\n";
    out << "static inline int h" << h << "_sum(const struct s" << h
        << "* s) { return s->a + (int)s->b + (int)strlen(s->name); }\n";
  }
  std::ofstream make(dir + "/Makefile");
  make << "OBJS =";
  for (int u = 0; u < units; ++u) {
    std::ofstream out(dir + "/u" + std::to_string(u) + ".c");
    for (int k = 0; k < 40; ++k) out << "#include \"h" << (u * 7 + k * 13) % headers << ".h\"\n";
    for (int f = 0; f < 12; ++f) {
      out << "int u" << u << "_f" << f << "(int x) {\n  int acc = x;\n"
          << "  for (int i = 0; i < x; ++i) acc = acc * 31 + i % (" << f + 3 << ");\n"
          << "  char text[64];\n  snprintf(text, sizeof text, \"%d\", acc);\n"
          << "  return acc + (int)strlen(text);\n}\n";
    }
    make << " u" << u << ".o";
  }
  {
    std::ofstream out(dir + "/main.c");
    out << "int main(void) { return 0; }\n";
  }
  make << " main.o\nprog: $(OBJS)\n\tcc -o $@ $(OBJS)\n%.o: %.c\n\tcc -O2 -c $< -o $@\n"
       << "clean:\n\trm -f *.o prog\n";
  return dir;
}

// CPU seconds of one build of `dir` (make and everything under it), and of `tracer` meanwhile
// once it has caught up.
double BuildCpu(const std::string& dir, int jobs, QuillmarkTracer* tracer, Seen* seen) {
  if (Run({"/usr/bin/make", "-s", "-C", dir, "clean"}) != 0) return -1;
  const double children0 = CpuSeconds(RUSAGE_CHILDREN);
  const double tracer0 = tracer ? ThreadsCpuSeconds(tracer->pid()) : 0;
  if (Run({"/usr/bin/make", "-s", "-C", dir, "-j", std::to_string(jobs), "prog"}) != 0) return -1;
  const double build = CpuSeconds(RUSAGE_CHILDREN) - children0;
  if (!tracer) return build;
  seen->Settle(SIZE_MAX, SIZE_MAX, std::chrono::seconds(1));
  return build + ThreadsCpuSeconds(tracer->pid()) - tracer0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return Child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0)
    return Writer(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--execs") == 0) return Execs(std::atol(argv[2]));
  if (argc == 5 && std::strcmp(argv[1], "--live-writers") == 0)
    return LiveWriters(std::atol(argv[2]), std::atoi(argv[3]), argv[4]);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  g_self.assign(self, static_cast<size_t>(n));
  const int processes = Arg(argc, argv, "--processes", 3000);
  const int files = std::max(2, Arg(argc, argv, "--files", 10));
  const int parallel = std::max(1, Arg(argc, argv, "--parallel", 4));
  const int writes = std::max(1, Arg(argc, argv, "--writes", 300000));
  const int rounds = std::max(1, Arg(argc, argv, "--rounds", 5));
  const long execs = std::max(1, Arg(argc, argv, "--execs", 2000));
  const long live = std::max(1, Arg(argc, argv, "--live", 10000));
  const int units = std::max(1, Arg(argc, argv, "--units", 100));
  const int build_rounds = std::max(0, Arg(argc, argv, "--build-rounds", 5));
  if (!platform::IsUserAnAdmin()) {
    std::printf("overhead benchmark: needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)\n");
    return 1;
  }
  std::printf(
      "overhead benchmark: %d short processes, %d file operations (%d each), %d at a time\n",
      processes, processes * files, files, parallel);

  // Each configuration once a round, interleaved, so that a drift of the machine's load hits
  // all alike; medians count, spreads are printed beside them.
  bench::Samples untraced, audit, untraced_cpu, audit_cpu;
  long a_lost = 0;
  SourceFigures sources[] = {SourceFigures("ebpf"), SourceFigures("fanotify")};
  std::string audit_problem;
  for (int round = 0; round < rounds; ++round) {
    {
      std::string dir = MakeFolder("plain");
      WorkloadResult r = RunWorkload(dir, processes, files, parallel);
      RemoveFolder(dir);
      if (r.failed) std::printf("untraced: %d processes failed\n", r.failed);
      untraced.Add(r.seconds);
      untraced_cpu.Add(r.cpu);
    }
    for (auto& source : sources) {
      if (source.problem.empty()) TraceRound(source, processes, files, parallel);
    }
    if (audit_problem.empty()) {
      AuditTracer tracer;
      std::string dir = MakeFolder("audit");
      audit_problem = tracer.Start(dir);
      if (audit_problem.empty()) {
        WorkloadResult r = RunWorkload(dir, processes, files, parallel, tracer.pid());
        audit_cpu.Add(r.cpu);
        audit.Add(r.seconds);
        a_lost += tracer.Lost();
      }
      tracer.Stop();
      RemoveFolder(dir);
    }
    std::printf("round %d of %d done\n", round + 1, rounds);
    std::fflush(stdout);
  }
  const bool audit_ran = !audit.empty();
  double writer_cpu = 0, tracer_cpu = 0, idle_cpu = 0;
  const double untraced_load = UntracedLoad(writes, &writer_cpu, &tracer_cpu, &idle_cpu);

  TrackerCosts costs = MeasureTrackerCosts(execs, live, 10);
  bench::Samples build_untraced, build_traced;
  std::string build_problem;
  if (build_rounds > 0) {
    const std::string project = MakeBuildProject(units, 300);
    const int jobs = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    for (int round = 0; round < build_rounds && build_problem.empty(); ++round) {
      const double plain = BuildCpu(project, jobs, nullptr, nullptr);
      Seen seen;
      QuillmarkTracer tracer(seen, "ebpf", "^make$");
      if (!tracer.Start("")) {
        build_problem = "could not trace here: " + tracer.log_tail();
        break;
      }
      const double traced = BuildCpu(project, jobs, &tracer, &seen);
      tracer.Stop();
      if (plain <= 0 || traced <= 0) build_problem = "the build failed";
      build_untraced.Add(plain);
      build_traced.Add(traced);
    }
    RemoveFolder(project);
  }

  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0)
    std::printf("machine load while measuring (1 min average): %.1f on %ld processors\n", load[0],
                ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("figures: median (lowest–highest) over %d rounds\n", rounds);
  const double base = untraced.Median();
  std::printf("untraced:                 %s s  (%.0f process starts/s)\n",
              untraced.Text("%.3f").c_str(), processes / base);
  for (const auto& source : sources) {
    if (!source.problem.empty()) {
      std::printf("traced by quillmark, %-8s not measured: %s\n", source.name,
                  source.problem.c_str());
      continue;
    }
    std::printf(
        "traced by quillmark, %-8s %s s  (%.0f process starts/s; %+.1f %%; headless, "
        "--print-records)\n",
        source.name, source.seconds.Text("%.3f").c_str(), processes / source.seconds.Median(),
        (source.seconds.Median() - base) / base * 100.0);
    std::printf("  lost: %ld process creations, %ld file records (over %d rounds)\n",
                source.lost_procs, source.lost_files, rounds);
  }
  if (audit_ran) {
    std::printf(
        "traced by audit:          %s s  (%.0f process starts/s; %+.1f %%; auditd, execve "
        "rule, rw watch)\n",
        audit.Text("%.3f").c_str(), processes / audit.Median(),
        (audit.Median() - base) / base * 100.0);
    std::printf("  lost: %ld records (kernel lost counter, over %d rounds)\n", a_lost, rounds);
  } else {
    std::printf("traced by audit:          not measured: audit cannot run on this machine (%s)\n",
                audit_problem.c_str());
  }
  // CPU time is less at the mercy of other load on the machine than wall time.
  const double base_cpu = untraced_cpu.Median();
  std::printf("CPU seconds (workload + tracer): untraced %s", untraced_cpu.Text("%.2f").c_str());
  for (const auto& source : sources) {
    if (source.problem.empty())
      std::printf(", %s %s (%+.1f %%)", source.name, source.cpu.Text("%.2f").c_str(),
                  (source.cpu.Median() - base_cpu) / base_cpu * 100.0);
  }
  if (audit_ran)
    std::printf(", audit %s (%+.1f %%; kauditd not counted)", audit_cpu.Text("%.2f").c_str(),
                (audit_cpu.Median() - base_cpu) / base_cpu * 100.0);
  std::printf("\n");
  if (untraced_load >= 0)
    std::printf(
        "untraced load: %d one-byte writes, writer CPU %.3f s, tracker CPU %.4f s meanwhile "
        "(%.4f s over as long without the writer)\n",
        writes, writer_cpu, tracer_cpu, idle_cpu);

  // The summary: quillmark is its default source, eBPF. A ratio over an overhead lost in the
  // untraced runs' own spread would read as a figure it is not: it is "n/a" then.
  const SourceFigures& q = sources[0];
  const bool q_ran = q.problem.empty();
  const double noise = untraced.Noise();
  const double q_over = q.seconds.Median() - base;
  if (q_ran && audit_ran) {
    std::printf("overhead ratio quillmark/audit: %s (untraced spread ±%.3f s)\n",
                bench::RatioOrNa(q_over, audit.Median() - base, noise).c_str(), noise);
  } else {
    std::printf("overhead ratio quillmark/audit: not measured\n");
  }
  if (q_ran) {
    std::printf("quillmark overhead: %.1f %%%s\n", q_over / base * 100.0,
                std::abs(q_over) <= noise ? " (within the untraced runs' spread)" : "");
    std::printf("lost events: %ld\n", q.lost_procs + q.lost_files);
  } else {
    std::printf("quillmark overhead: not measured\nlost events: not measured\n");
  }
  if (untraced_load >= 0) {
    std::printf("untraced load: tracer CPU %.2f %% of the workload's\n", untraced_load);
  } else {
    std::printf("untraced load: not measured\n");
  }
  if (q_ran && !q.log_per_1000.empty())
    std::printf("log lines per 1000 records: %.0f (rounds %.0f–%.0f)\n", q.log_per_1000.Median(),
                q.log_per_1000.Min(), q.log_per_1000.Max());
  if (costs.problem.empty() || costs.wakeups_per_s > 0) {
    std::printf("idle wake-ups: %.0f/s\n", costs.wakeups_per_s);
    std::printf("tracker cpu per foreign exec: %.3f ms\n", costs.cpu_ms_per_foreign_exec);
    std::printf("tracker bytes per process: %.0f (%ld live processes, 10 paths written each)\n",
                costs.bytes_per_process, live);
  }
  if (!costs.problem.empty()) std::printf("tracker costs: %s\n", costs.problem.c_str());
  if (!build_problem.empty()) {
    std::printf("realbuild cpu ratio: not measured: %s\n", build_problem.c_str());
  } else if (!build_untraced.empty()) {
    std::printf("real build: %d units of C, make -j%ld, CPU s untraced %s, traced %s\n", units,
                ::sysconf(_SC_NPROCESSORS_ONLN), build_untraced.Text("%.2f").c_str(),
                build_traced.Text("%.2f").c_str());
    std::printf("realbuild cpu ratio: %.2f\n", build_traced.Median() / build_untraced.Median());
  }
  return 0;
}
