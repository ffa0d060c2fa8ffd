// The live source against real processes and real files: a workload program forks, execs itself
// and /bin/sh, reads and writes files; the events rendered for it must carry the right ids,
// parent links, images, command lines, masks and escapes, in causal order. Needs root
// (CAP_SYS_ADMIN and CAP_NET_ADMIN), as the tracker does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "eventlog/LiveEventSource.h"
#include "eventlog/TextConvert.h"
#include "platform/Platform.h"
#include "platform/ProcessInfo.h"
#include "support/FunctionIntake.h"
#include "support/LiveSourceProbe.h"
#include "tracking/EventRouter.h"
#include "tracking/TrackedValues.h"

extern char** environ;

namespace {

const char kQuery[] =
    "Event/System[EventID=4688 or EventID=4689 or EventID=4663 or EventID=4656 or EventID=4658]";
const std::string kSharedName = "a & b \xc3\xa9.txt";
// The source delivers every file access on the machine in order; on a busy machine under a
// sanitizer that backlog takes a while, so the waits are generous (they end as soon as met).
constexpr auto kDeadline = std::chrono::seconds(90);

// Whether `text` has the shape of `pattern`, where '9' stands for any digit, 'h' for any
// lower-case hexadecimal digit and '+' repeats the previous class once or more.
bool Shaped(const std::string& text, const std::string& pattern) {
  auto fits = [](char c, char cls) {
    if (cls == '9') return c >= '0' && c <= '9';
    if (cls == 'h') return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    return c == cls;
  };
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '+') {
      while (t < text.size() && fits(text[t], pattern[p - 1])) ++t;
      continue;
    }
    if (t >= text.size() || !fits(text[t], pattern[p])) return false;
    ++t;
  }
  return t == text.size();
}

// One delivered event, read back with an XML parser (entities decoded).
struct Event {
  int id = 0;
  std::string time;
  std::map<std::string, std::string> data;
  std::string raw;  // the text as delivered, in UTF-8
  int32_t Pid(const char* name) const {
    auto it = data.find(name);
    return it == data.end() ? -1 : static_cast<int32_t>(std::stoul(it->second, nullptr, 16));
  }
  std::string Get(const char* name) const {
    auto it = data.find(name);
    return it == data.end() ? std::string("<missing>") : it->second;
  }
};

std::string Hex(int64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string TextOf(const TrackedEvent& event, TrackedText which) {
  std::vector<char> out(16384);
  bool cut = false;
  event.text->Copy(which, out.data(), out.size(), &cut);
  return out.data();
}

// The event under the names the Security log gives its values, so that the checks read alike
// for every source.
Event Describe(const TrackedEvent& t) {
  Event e;
  e.id = static_cast<int>(TrackedEventId(t.kind));
  e.time = TextOf(t, TrackedText::kTime);
  const std::string user = TextOf(t, TrackedText::kUserName);
  const std::string image = TextOf(t, TrackedText::kImage);
  const uint32_t pid = static_cast<uint32_t>(t.pid);
  e.data["SubjectUserName"] = user;
  if (t.kind == TrackedEventKind::kProcessCreated) {
    e.data["NewProcessId"] = Hex(pid);
    e.data["NewProcessName"] = image;
    e.data["ProcessId"] = Hex(static_cast<uint32_t>(t.ppid));
    e.data["CommandLine"] = TextOf(t, TrackedText::kCommandLine);
  } else {
    e.data["ProcessId"] = Hex(pid);
    e.data["ProcessName"] = image;
  }
  if (t.kind == TrackedEventKind::kFileAccessed) {
    e.data["ObjectName"] = TextOf(t, TrackedText::kPath);
    e.data["AccessMask"] = Hex(t.access_mask);
  }
  e.raw = "event[" + std::to_string(e.id) + "] at " + e.time;
  for (const auto& [key, value] : e.data) e.raw += " " + key + "[" + value + "]";
  return e;
}

// What a sink has received so far, with the pids created and exited for cheap waits.
struct Received {
  std::vector<Event> events;
  std::vector<uint32_t> errors;
  std::set<int32_t> created, exited;
};

// The sink: keeps every process event and the file events under one folder, counts errors, and
// can hold the delivery thread (to stall the reader) until released.
class Recorder {
 public:
  explicit Recorder(std::string folder) : folder_(std::move(folder)) {}

  EventIntake& intake() { return intake_; }

  TrackedSink Sink() {
    return [this](const TrackedEvent& event) {
      std::unique_lock<std::mutex> lock(mutex_);
      gate_.wait(lock, [&] { return !held_; });
      if (event.kind == TrackedEventKind::kEventsLost) {
        got_.errors.push_back(event.error);
      } else {
        if (event.kind == TrackedEventKind::kFileAccessed &&
            TextOf(event, TrackedText::kPath).find(folder_) == std::string::npos)
          return;
        Event e = Describe(event);
        if (e.id == 4688) got_.created.insert(e.Pid("NewProcessId"));
        if (e.id == 4689) got_.exited.insert(e.Pid("ProcessId"));
        got_.events.push_back(std::move(e));
      }
      changed_.notify_all();
    };
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }

  // Waits until `done` holds over what was received so far, or the deadline passes. `done` runs
  // under the sink's lock at every delivery: keep it cheap.
  bool WaitFor(const std::function<bool(const Received&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return done(got_); });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.events;
  }
  std::vector<uint32_t> Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.errors;
  }

 private:
  const std::string folder_;
  std::mutex mutex_;
  std::condition_variable changed_, gate_;
  bool held_ = false;  // under mutex_
  Received got_;       // under mutex_
  FunctionIntake intake_{Sink()};
};

uint32_t OpenWith(LiveEventSource& source, const std::string& query, Recorder& recorder) {
  return source.Start(query, recorder.intake());
}

// A temporary folder on a watched filesystem, removed with its files.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/qm-live-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The workload program running as a child of the test, with pipes on stdin and stdout.
class Workload {
 public:
  explicit Workload(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QM_LIVE_WORKLOAD));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, QM_LIVE_WORKLOAD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Workload() {
    CloseStdin();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(stdout_);
  }
  pid_t pid() const { return pid_; }

  // The next line of output; empty at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? buf : path;
}

// Whether the case can run: as root (a failure otherwise), on a kernel with what the source reads
// (a skip with the reason otherwise).
bool HasPrivileges() {
  if (!platform::IsUserAnAdmin()) {
    ADD_FAILURE() << "the live source needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
    return false;
  }
  const std::string lacks = LiveSourceKernelLacks();
  if (lacks.empty()) return true;
  [&lacks] { GTEST_SKIP() << lacks; }();  // marks the case skipped; the caller returns
  return false;
}

// Index of the first event matching, or -1.
int Find(const std::vector<Event>& events, const std::function<bool(const Event&)>& match,
         int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < events.size(); ++i)
    if (match(events[i])) return static_cast<int>(i);
  return -1;
}

auto Created(int32_t pid) {
  return [pid](const Event& e) { return e.id == 4688 && e.Pid("NewProcessId") == pid; };
}
auto Exited(int32_t pid) {
  return [pid](const Event& e) { return e.id == 4689 && e.Pid("ProcessId") == pid; };
}
auto Accessed(int32_t pid, const std::string& path, uint32_t mask) {
  return [=](const Event& e) {
    return e.id == 4663 && e.Pid("ProcessId") == pid && e.Get("ObjectName") == path &&
           e.Pid("AccessMask") == static_cast<int32_t>(mask);
  };
}

}  // namespace

TEST(LiveEventSource, ReportsTreeOfRealProcessesAndFiles) {
  if (!HasPrivileges()) return;
  TempFolder dir;
  Recorder recorder(dir.path());
  LiveEventSource source;
  ASSERT_EQ(OpenWith(source, kQuery, recorder), 0u);

  Workload work({"tree", dir.path()});
  const int32_t spawned = work.pid();
  std::map<std::string, int32_t> pid;
  for (std::string line = work.ReadLine(); !line.empty(); line = work.ReadLine()) {
    size_t blank = line.find(' ');
    pid[line.substr(0, blank)] = std::stoi(line.substr(blank + 1));
  }
  ASSERT_EQ(work.Wait(), 0);
  ASSERT_EQ(pid.size(), 4u) << "root, fork, exec and sh each say who they are";
  ASSERT_EQ(pid["root"], spawned);
  // Our own file accesses are never reported.
  std::ofstream(dir.path() + "/own.txt") << "own";

  const std::string shared = dir.path() + "/" + kSharedName;
  const std::string sh_out = dir.path() + "/sh.txt";
  // Exits come after the process's file accesses: once every process has ended, all is in.
  ASSERT_TRUE(recorder.WaitFor([&](const Received& got) {
    for (const char* who : {"root", "fork", "exec", "sh"})
      if (!got.exited.count(pid[who])) return false;
    return true;
  })) << "every process of the tree ends within the deadline";
  source.Close();
  std::vector<Event> ev = recorder.Events();
  const std::string workload = RealPath(QM_LIVE_WORKLOAD);
  const std::string root_cmdline = std::string(QM_LIVE_WORKLOAD) + " tree " + dir.path();

  for (const auto& e : ev) {
    ASSERT_NE(e.id, 0) << "every event is a creation, an exit or an access";
    EXPECT_TRUE(Shaped(e.time, "9999-99-99T99:99:99.9999999Z")) << e.time;
  }
  // Process creations: a fork comes with its parent's image and command line, its exec
  // as a second creation for the same pid with the new ones.
  const std::string test_image = RealPath("/proc/self/exe");
  const std::string leaf_cmdline =
      std::string(QM_LIVE_WORKLOAD) + " leaf " + dir.path() + " \"arg with blank\"";
  struct Creation {
    const char* who;
    int nth;  // 0: the fork, 1: the exec
    int32_t parent;
    std::string image;
    std::string cmdline;  // empty: not compared
  } creations[] = {
      {"root", 0, static_cast<int32_t>(::getpid()), test_image, ""},
      {"root", 1, static_cast<int32_t>(::getpid()), workload, root_cmdline},
      {"fork", 0, pid["root"], workload, root_cmdline},
      {"exec", 0, pid["root"], workload, root_cmdline},
      {"exec", 1, pid["root"], workload, leaf_cmdline},
      {"sh", 0, pid["exec"], workload, leaf_cmdline},
      {"sh", 1, pid["exec"], RealPath("/bin/sh"), ""},
  };
  // /bin/sh ends within a millisecond or so. Should it end before the source could read /proc (a
  // busy machine), its image still comes from the file it opened for execution; its command line
  // is then unknown and the process is counted as gone.
  const uint64_t gone = source.gone_count();
  const std::string user = platform::UserName(::getuid());
  std::map<std::string, int> last_creation;
  for (const auto& c : creations) {
    SCOPED_TRACE(std::string(c.who) + " creation " + std::to_string(c.nth));
    int at = -1;
    for (int k = 0; k <= c.nth; ++k) at = Find(ev, Created(pid[c.who]), at + 1);
    ASSERT_GE(at, 0);
    last_creation[c.who] = at;
    const Event& e = ev[static_cast<size_t>(at)];
    EXPECT_EQ(e.Pid("ProcessId"), c.parent);
    EXPECT_EQ(e.Get("NewProcessName"), c.image);
    // A process that ended before /proc could be read has no command line (counted as gone).
    if (!c.cmdline.empty() && !(gone > 0 && e.Get("CommandLine").empty())) {
      EXPECT_EQ(e.Get("CommandLine"), c.cmdline);
    }
    EXPECT_EQ(e.Get("SubjectUserName"), user);
    EXPECT_TRUE(Shaped(e.Get("NewProcessId"), "0xh+")) << e.Get("NewProcessId");
  }
  EXPECT_EQ(Find(ev, Created(pid["fork"]), last_creation["fork"] + 1), -1) << "no exec, no more";
  const int sh_at = last_creation["sh"];
  if (gone == 0 || !ev[sh_at].Get("CommandLine").empty()) {
    EXPECT_EQ(ev[sh_at].Get("CommandLine").rfind("/bin/sh -c \"echo ", 0), 0u)
        << ev[sh_at].Get("CommandLine");
  }

  // File accesses: masks, paths, accessors; each after its process's last creation and before
  // its exit.
  struct Access {
    const char* who;
    std::string path;
    uint32_t mask;
  } accesses[] = {
      {"root", shared, 0x2},
      {"root", shared, 0x1},
      {"fork", shared, 0x1},
      {"fork", dir.path() + "/fork.txt", 0x2},
      {"exec", shared, 0x1},
      {"exec", dir.path() + "/leaf.txt", 0x2},
      {"sh", dir.path() + "/leaf.txt", 0x1},
      {"sh", sh_out, 0x2},
  };
  for (const auto& a : accesses) {
    SCOPED_TRACE(std::string(a.who) + " " + a.path + " mask " + std::to_string(a.mask));
    int at = Find(ev, Accessed(pid[a.who], a.path, a.mask));
    if (at < 0) {
      for (const auto& e : ev)
        if (e.id == 4663 || e.Pid("NewProcessId") == pid[a.who] || e.Pid("ProcessId") == pid[a.who])
          ADD_FAILURE() << e.raw;
    }
    ASSERT_GE(at, 0);
    EXPECT_GT(at, last_creation[a.who]);
    EXPECT_LT(at, Find(ev, Exited(pid[a.who])));
    EXPECT_EQ(ev[at].Get("ProcessName"),
              a.who == std::string("sh") ? RealPath("/bin/sh") : workload);
  }
  // The file name with an ampersand, a blank and a non-ASCII letter comes as it is.
  EXPECT_GE(Find(ev, Accessed(pid["root"], dir.path() + "/a & b \xc3\xa9.txt", 0x2)), 0);
  EXPECT_EQ(
      Find(ev, [&](const Event& e) { return e.Get("ObjectName") == dir.path() + "/own.txt"; }), -1);
  EXPECT_EQ(
      Find(ev, [&](const Event& e) { return e.id == 4663 && e.Pid("ProcessId") == getpid(); }), -1);
  EXPECT_TRUE(recorder.Errors().empty());
}

TEST(LiveEventSource, QueryChoosesEventsAndBadQueriesFail) {
  if (!HasPrivileges()) return;
  TempFolder dir;
  {
    LiveEventSource source;
    Recorder recorder(dir.path());
    EXPECT_EQ(OpenWith(source, "*", recorder), kErrorQueryInvalid);
  }
  Recorder recorder(dir.path());
  LiveEventSource source;
  ASSERT_EQ(OpenWith(source, "Event/System[EventID=4689]", recorder), 0u);
  Workload work({"tree", dir.path()});
  std::vector<int32_t> pids;
  for (std::string line = work.ReadLine(); !line.empty(); line = work.ReadLine())
    pids.push_back(std::stoi(line.substr(line.find(' ') + 1)));
  ASSERT_EQ(work.Wait(), 0);
  ASSERT_TRUE(recorder.WaitFor([&](const Received& got) {
    for (int32_t p : pids)
      if (!got.exited.count(p)) return false;
    return true;
  }));
  source.Close();
  for (const auto& e : recorder.Events()) EXPECT_EQ(e.id, 4689);
}

TEST(LiveEventSource, OpenWithoutCapabilitiesIsAccessDenied) {
  if (!HasPrivileges()) return;
  // In a child: drop the two capabilities from the effective set, then open.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) std::_Exit(10);
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (::syscall(SYS_capset, &header, data) != 0) std::_Exit(11);
    LiveEventSource source;
    FunctionIntake intake(nullptr);
    uint32_t code = source.Start(kQuery, intake);
    std::_Exit(code == 5 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: capability calls failed; 12: Open did not answer 5";
}

TEST(LiveEventSource, LostProcessNoticesAreReportedAndTheRescanRecoversTheTree) {
  if (!HasPrivileges()) return;
  TempFolder dir;
  Recorder recorder(dir.path());
  LiveEventSourceOptions small;
  small.process_receive_buffer_bytes = 4096;  // the kernel's minimum is a few notices
  small.max_waiting_process_events = 16;
  LiveEventSource source(small);
  ASSERT_EQ(OpenWith(source, kQuery, recorder), 0u);
  recorder.Hold();  // the first delivery stalls the reader

  // 1 + 20 + 20 * 10 processes that stay alive until their stdin ends.
  Workload work({"hold", "20", "10"});
  std::map<int32_t, int32_t> parent_of;
  for (std::string line = work.ReadLine(); line != "ready"; line = work.ReadLine()) {
    ASSERT_FALSE(line.empty()) << "the workload ended early";
    size_t blank = line.find(' ');
    parent_of[std::stoi(line.substr(0, blank))] = std::stoi(line.substr(blank + 1));
  }
  ASSERT_EQ(parent_of.size(), 221u);
  recorder.Release();

  EXPECT_TRUE(recorder.WaitFor([&](const Received& got) {
    if (got.errors.empty()) return false;
    for (const auto& p : parent_of)
      if (!got.created.count(p.first)) return false;
    return true;
  })) << "a loss is reported and every live process of the tree is created";
  std::vector<Event> ev = recorder.Events();
  for (uint32_t e : recorder.Errors()) EXPECT_EQ(e, kErrorEventsMissed);
  EXPECT_GE(source.missed_count(), 1u);

  // Parents before children, with the right parent links.
  for (const auto& p : parent_of) {
    int at = Find(ev, Created(p.first));
    if (at < 0) continue;
    EXPECT_EQ(ev[at].Pid("ProcessId"), p.second) << "pid " << p.first;
    if (parent_of.count(p.second)) {
      EXPECT_LT(Find(ev, Created(p.second)), at) << "pid " << p.first;
    }
  }
  work.CloseStdin();
  EXPECT_EQ(work.Wait(), 0);
  source.Close();
}

TEST(LiveEventSource, FileQueueOverflowIsReported) {
  if (!HasPrivileges()) return;
  TempFolder dir;
  // Only the error matters here: the file events (of a folder no one writes) are not kept.
  Recorder recorder("/nonexistent/" + dir.path());
  LiveEventSourceOptions bounded;
  bounded.unlimited_file_queue = false;  // the kernel's 16384 notices
  LiveEventSource source(bounded);
  ASSERT_EQ(OpenWith(source, kQuery, recorder), 0u);
  recorder.Hold();
  Workload work({"files", "30000", dir.path()});
  EXPECT_EQ(work.ReadLine(), "done");
  EXPECT_EQ(work.Wait(), 0);
  recorder.Release();
  EXPECT_TRUE(recorder.WaitFor([&](const Received& got) { return !got.errors.empty(); }))
      << "the overflow is reported";
  source.Close();
  for (uint32_t e : recorder.Errors()) EXPECT_EQ(e, kErrorEventsMissed);
}

TEST(LiveEventSource, CloseStopsDeliveryAtOnce) {
  if (!HasPrivileges()) return;
  TempFolder dir;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  LiveEventSource source;
  FunctionIntake intake([&](const TrackedEvent&) {
    if (closed) ++after_close;
  });
  ASSERT_EQ(source.Start(kQuery, intake), 0u);
  Workload work({"files", "2000", dir.path()});
  EXPECT_EQ(work.ReadLine(), "done");
  source.Close();
  closed = true;
  EXPECT_EQ(work.Wait(), 0);
  source.Close();  // a second close is harmless
  EXPECT_EQ(after_close, 0);
}

TEST(LiveEventSource, CommandLinesTimesAndTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"plain", {"/bin/ls", "-l"}, "/bin/ls -l"},
      {"blank", {"/bin/cat", "a b.txt"}, "/bin/cat \"a b.txt\""},
      {"tab", {"x", "a\tb"}, "x \"a\tb\""},
      {"empty argument", {"x", ""}, "x \"\""},
      {"no arguments", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LiveProcessTable::FormatCommandLine(c.args), c.line);
  }
  EXPECT_EQ(TrackedValues::FormatTime(1772442902471532800LL), "2026-03-02T09:15:02.4715328Z");
  // Texts as the system hands them over: made well-formed, cut at whole characters.
  struct Text {
    std::string in;
    size_t size;
    std::string out;
    bool cut;
  } texts[] = {
      {"a & b <c>", 64, "a & b <c>", false},
      {"abcdef", 4, "abc", true},
      // Bytes that are not UTF-8 take the reversible escape: U+FFFD and their hexadecimal digits.
      {"a\xff"
       "b",
       64,
       "a\xef\xbf\xbd"
       "FFb",
       false},
      {"\xc3\xa9\xc3\xa9", 4, "\xc3\xa9", true},
      {"", 1, "", false},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.in);
    std::vector<char> out(t.size);
    bool cut = !t.cut;
    TrackedValues::CopyText(t.in, out.data(), out.size(), &cut);
    EXPECT_EQ(std::string(out.data()), t.out);
    EXPECT_EQ(cut, t.cut);
  }
  EXPECT_EQ(Utf8ToUtf16Replacing("\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
  EXPECT_EQ(Utf8ToUtf16Replacing("a\xff"
                                 "b\xc3"),
            u"a\uFFFDb\uFFFD");
}
