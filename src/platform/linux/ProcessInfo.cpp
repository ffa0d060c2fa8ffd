#include "platform/ProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/UniqueFd.h"

namespace platform {

namespace {

// Command lines beyond this are cut; the decoder keeps far less of them anyway.
constexpr size_t kMaxCmdlineBytes = 64 * 1024;

bool ReadWholeFile(const char* path, size_t limit, std::string& out) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) out.resize(limit);
  return true;
}

bool ReadLink(const char* path, std::string& out) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// /proc/PID/stat: the command name in parentheses may hold blanks and parentheses, so the fields
// are counted from the last ')'.
bool ParseStat(const std::string& stat, int32_t& parent, uint64_t& start_ticks) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  // Fields after the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime.
  for (int field = 0; field <= 19; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 1) parent = static_cast<int32_t>(std::strtol(p, nullptr, 10));
    if (field == 19) start_ticks = std::strtoull(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  return true;
}

int64_t ParseRealUid(const std::string& status) {
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  const char* p = status.c_str() + at + 5;
  char* end = nullptr;
  long long uid = std::strtoll(p, &end, 10);
  return end == p ? -1 : uid;
}

}  // namespace

ProcessDetails ReadProcessDetails(int32_t pid, unsigned parts) {
  ProcessDetails d;
  std::string base = "/proc/" + std::to_string(pid);
  std::string text;
  // The image and the arguments first: a short-lived process may be gone a moment later, and a
  // zombie has neither. Every program has at least argv[0]'s terminator: arguments read empty
  // mean the process let go of its memory (it was ending) between the two reads.
  if ((parts & kProcessImage) && ReadLink((base + "/exe").c_str(), d.image) &&
      ReadWholeFile((base + "/cmdline").c_str(), kMaxCmdlineBytes, text) && !text.empty()) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      d.args.emplace_back(text, start, end - start);
      start = end + 1;
    }
    d.has_image = true;
  }
  d.found = d.has_image;
  if ((parts & kProcessStat) && ReadWholeFile((base + "/stat").c_str(), 4096, text) &&
      ParseStat(text, d.parent, d.start_ticks)) {
    size_t open = text.find('('), close = text.rfind(')');
    if (open != std::string::npos && close > open) d.name = text.substr(open + 1, close - open - 1);
    d.found = true;
  }
  if ((parts & kProcessUser) && ReadWholeFile((base + "/status").c_str(), 16384, text)) {
    d.uid = ParseRealUid(text);
    d.found = d.found || d.uid >= 0;
  }
  return d;
}

std::vector<int32_t> ListProcesses() {
  std::vector<int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return pids;
  while (struct dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int32_t>(pid));
  }
  return pids;
}

uint64_t CurrentBootTicks() {
  // The kernel reports start times in clock ticks of the boot-time clock.
  struct timespec ts;
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<uint64_t>(ts.tv_sec) * static_cast<uint64_t>(hz) +
         static_cast<uint64_t>(ts.tv_nsec) / (1000000000ull / static_cast<uint64_t>(hz));
}

int64_t BootTicksToNs(uint64_t ticks) {
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<int64_t>(ticks / static_cast<uint64_t>(hz)) * 1000000000 +
         static_cast<int64_t>(ticks % static_cast<uint64_t>(hz)) * (1000000000 / hz);
}

int64_t BootTimeUtcNs() {
  struct timespec real, boot;
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
         (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
}

std::string UserName(int64_t uid) {
  static std::mutex mutex;  // guards cache
  static std::unordered_map<int64_t, std::string> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(uid);
  if (it != cache.end()) return it->second;
  std::string name = std::to_string(uid);
  if (uid >= 0) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &result) == 0 && result)
      name = result->pw_name;
  }
  cache.emplace(uid, name);
  return name;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool BoostCurrentThread(int boost) {
  // On Linux the nice value is per thread when set on the thread id.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -boost) == 0;
}

bool RunCurrentThreadFirst() {
  struct sched_param param = {};
  param.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

int32_t CurrentProcessId() {
  return static_cast<int32_t>(::getpid());
}

}  // namespace platform
