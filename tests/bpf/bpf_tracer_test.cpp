// The eBPF tracer against real processes and files: programs started through real execs, forks
// and shells, files written, renamed, read on a tmpfs mounted after the start, a pid used twice,
// a burst stopped at once, and a load the tracer must not see. Needs root (or CAP_BPF and
// CAP_PERFMON); every case skips with the reason where eBPF cannot load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/bpf/BpfTracer.h"
#include "support/SpawnProcess.h"
#include "support/TempFile.h"

using platform::BpfTracer;
using platform::TraceEvent;

namespace {

// Generous: the waits end as soon as met, and a sanitizer tree on a busy machine is slow.
constexpr auto kDeadline = std::chrono::seconds(60);
const std::string kWorkload = QM_BPF_WORKLOAD;

// Whether an argument starts with `prefix`.
bool HasArg(const TraceEvent& e, const std::string& prefix) {
  for (const auto& a : e.args)
    if (a.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// A folder of its own under the test temporary folder, with every symlink of its path resolved
// (the kernel reports resolved paths). Removed with what is in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = testing::TempDir() + "/qm-bpf.XXXXXX";
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = RealPath(templ);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Why 32-bit system calls (int $0x80) cannot be made here, or "" where they can. Tried in a
// child: a kernel without IA-32 emulation (or booted with ia32_emulation=0) kills the caller
// with SIGSEGV or answers -ENOSYS.
std::string NoThirtyTwoBitCalls() {
#if defined(__x86_64__)
  const pid_t child = ::fork();
  if (child < 0) return std::string("cannot fork to try them: ") + std::strerror(errno);
  if (child == 0) {
    long ret;
    __asm__ volatile("int $0x80" : "=a"(ret) : "a"(20) : "memory");  // getpid is 20 there
    ::_exit(ret == ::getpid() ? 0 : ret == -ENOSYS ? 3 : 4);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "cannot wait for the child that tried them";
  if (WIFSIGNALED(status))
    return "the kernel kills a 32-bit system call (signal " + std::to_string(WTERMSIG(status)) +
           ": no IA-32 emulation)";
  if (WEXITSTATUS(status) == 3) return "the kernel answers a 32-bit system call with ENOSYS";
  if (WEXITSTATUS(status) != 0) return "a 32-bit getpid gave a wrong answer";
  return "";
#else
  return "32-bit system calls are an x86-64 matter";
#endif
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class BpfTracerTest : public testing::Test {
 protected:
  void SetUp() override {
    static const BpfTracer::Support support = BpfTracer::Probe();
    if (!support.usable) GTEST_SKIP() << "eBPF cannot run here: " << support.reason;
    static int counter = 0;
    tag_ = "--tag=qm-bpf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }

  // The tracer's thread calls into the members below: it stops before they go.
  void TearDown() override { tracer_.reset(); }

  // Traces the trees rooted by an exec with an argument that starts with the case's tag.
  void StartTracer(BpfTracer::Options options = BpfTracer::Options()) {
    tracer_ = std::make_unique<BpfTracer>(options);
    std::string error;
    const std::string tag = tag_;
    ASSERT_TRUE(tracer_->Start(
        [this, tag](const TraceEvent& e, bool in_tree) {
          std::lock_guard<std::mutex> lock(mutex_);
          judged_.push_back(e.pid);
          changed_.notify_all();
          return in_tree || HasArg(e, tag);
        },
        [this](const TraceEvent& e) {
          std::unique_lock<std::mutex> lock(mutex_);
          events_.push_back(e);
          changed_.notify_all();
          changed_.wait(lock, [this] { return !held_; });
        },
        &error))
        << error;
  }

  std::vector<TraceEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  bool WaitFor(const std::function<bool(const std::vector<TraceEvent>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return done(events_); });
  }

  // Waits until the traced process `pid` has ended.
  bool WaitForExit(int32_t pid) {
    return WaitFor([pid](const std::vector<TraceEvent>& events) {
      for (const auto& e : events)
        if (e.kind == TraceEvent::Kind::kProcessExited && e.pid == pid && !e.ended_by_exec)
          return true;
      return false;
    });
  }

  std::vector<TraceEvent> Of(int32_t pid) {
    std::vector<TraceEvent> out;
    for (auto& e : Events())
      if (e.pid == pid && e.kind != TraceEvent::Kind::kLost) out.push_back(e);
    return out;
  }

  std::string tag_;
  std::unique_ptr<BpfTracer> tracer_;
  // Lets the sink go on or holds it (the tracer's thread then stops reading the ring buffer).
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards events_, judged_ and held_
  std::condition_variable changed_;
  std::vector<TraceEvent> events_;
  std::vector<int32_t> judged_;  // the pids of the execs judged, in order
  bool held_ = false;
};

TEST_F(BpfTracerTest, BurstOfShortProcessesEachWithItsCommandLine) {
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  constexpr int kCount = 300;
  const pid_t workload =
      SpawnProcess({kWorkload, "burst", std::to_string(kCount), "/bin/echo", "burst arg", tag_},
                   ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(WaitExit(workload), 0);
  ASSERT_TRUE(WaitForExit(workload));
  tracer_->Stop();

  std::map<std::string, int> seen;  // last argument -> exec events
  std::map<int32_t, int> exits;
  std::vector<int32_t> children;
  for (const auto& e : Events()) {
    if (e.kind == TraceEvent::Kind::kProcessExited && !e.ended_by_exec) ++exits[e.pid];
    if (e.kind != TraceEvent::Kind::kProcessCreated || !e.by_exec || e.image != "/usr/bin/echo")
      continue;
    EXPECT_EQ(e.started_as, "/bin/echo");
    EXPECT_EQ(e.parent, workload);
    EXPECT_EQ(e.root, workload);
    EXPECT_EQ(e.uid, ::getuid());
    // The workload drops the tag: the children are traced as members of its tree.
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_EQ(e.args[0], "/bin/echo");
    EXPECT_EQ(e.args[1], "burst arg");
    ++seen[e.args[2]];
    EXPECT_EQ(exits[e.pid], 0) << "exit before exec of " << e.pid;
    children.push_back(e.pid);
  }
  EXPECT_EQ(tracer_->lost_count(), 0u);
  const BpfTracer::Support support = BpfTracer::Probe();
  EXPECT_EQ(tracer_->file_hook(), support.best_hook);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[std::to_string(i)], 1) << i;
  for (int32_t pid : children) EXPECT_EQ(exits[pid], 1) << pid;
  EXPECT_EQ(exits[workload], 1);
}

// The name a program was started under: a symlink's own name, a script run by its interpreter.
TEST_F(BpfTracerTest, NamesAProgramWasStartedUnder) {
  TempDir dir;
  const std::string link = dir.path() + "/my-tool", script = dir.path() + "/build.sh";
  ASSERT_EQ(::symlink("/usr/bin/true", link.c_str()), 0);
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  struct Case {
    const char* name;
    std::string file;
    std::string image;
  } cases[] = {{"symlink", link, "/usr/bin/true"}, {"script", script, "/usr/bin/dash"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = SpawnProcess({c.file, tag_});
    ASSERT_EQ(WaitExit(pid), 0);
    ASSERT_TRUE(WaitForExit(pid));
    auto events = Of(pid);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].by_exec);
    EXPECT_EQ(events[0].started_as, c.file);
    EXPECT_EQ(events[0].image, c.image);
  }
}

// The argument area is read in the kernel up to 8,191 bytes; a longer one is cut and says so.
TEST_F(BpfTracerTest, LongCommandLinesAreCutAndSaySo) {
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  struct Case {
    const char* name;
    size_t length;
    bool cut;
  } cases[] = {{"over 4 KiB", 8000 - tag_.size(), false}, {"too long", 12000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string long_arg(c.length, 'x');
    const pid_t pid = SpawnProcess({"/bin/true", tag_, long_arg});
    ASSERT_EQ(WaitExit(pid), 0);
    ASSERT_TRUE(WaitForExit(pid));
    auto events = Of(pid);
    ASSERT_FALSE(events.empty());
    const TraceEvent& e = events[0];
    EXPECT_EQ(e.args_cut, c.cut);
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_EQ(e.args[1], tag_);
    if (c.cut) {
      EXPECT_EQ(e.args[0].size() + e.args[1].size() + e.args[2].size() + 2, 8191u);
      EXPECT_EQ(long_arg.compare(0, e.args[2].size(), e.args[2]), 0);
    } else {
      EXPECT_EQ(e.args[2], long_arg);
    }
  }
}

TEST_F(BpfTracerTest, WriteThenRenameKeepsTheNameWritten) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({kWorkload, "write-rename", dir.path(), tag_});
  ASSERT_EQ(WaitExit(pid), 0);
  ASSERT_TRUE(WaitForExit(pid));
  std::vector<std::string> written;
  // Only the folder's files: a sanitizer's runtime writes files of its own.
  for (const auto& e : Of(pid))
    if (e.kind == TraceEvent::Kind::kFileAccess && e.write &&
        e.path.compare(0, dir.path().size() + 1, dir.path() + "/") == 0)
      written.push_back(e.path);
  EXPECT_EQ(written, std::vector<std::string>{dir.path() + "/tmp.i"});
}

// Paths are walked up to the root, however deep, within the walk's bound of 1,024 levels: a
// deeper one is reported cut, by its tail after the cut mark.
TEST_F(BpfTracerTest, DeepPathsAreCutAndSaySo) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  struct Case {
    const char* name;
    int levels;
    bool cut;
  } cases[] = {{"shallow", 20, false}, {"deep", 200, false}, {"too deep", 1100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir.path() + "/" + c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < c.levels; ++i) {
      folder += "/d";
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    const pid_t pid = SpawnProcess({kWorkload, "write-rename", folder, tag_});
    ASSERT_EQ(WaitExit(pid), 0);
    ASSERT_TRUE(WaitForExit(pid));
    std::vector<TraceEvent> writes;
    for (const auto& e : Of(pid))
      if (e.kind == TraceEvent::Kind::kFileAccess && e.write && e.path.size() >= 8 &&
          e.path.compare(e.path.size() - 8, 8, "/d/tmp.i") == 0)
        writes.push_back(e);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].path_cut, c.cut);
    if (c.cut) {
      // The mark in place of the start the walk did not reach.
      const std::string mark = "[\xE2\x80\xA6]";
      ASSERT_EQ(writes[0].path.compare(0, mark.size(), mark), 0) << writes[0].path;
      const std::string tail = writes[0].path.substr(mark.size());
      const std::string full = folder + "/tmp.i";
      EXPECT_EQ(full.compare(full.size() - tail.size(), std::string::npos, tail), 0) << tail;
    } else {
      EXPECT_EQ(writes[0].path, folder + "/tmp.i");
    }
  }
}

TEST_F(BpfTracerTest, ExecInPlaceEndsTheShellAndStartsTheProgram) {
  TempFile file("qm-bpf-exec", "some data\n");
  const std::string path = RealPath(file.path());
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({"/bin/sh", "-c", "exec /bin/cat \"$1\" > /dev/null", tag_, path});
  ASSERT_EQ(WaitExit(pid), 0);
  ASSERT_TRUE(WaitForExit(pid));

  std::vector<std::string> story;
  for (const auto& e : Of(pid)) {
    switch (e.kind) {
      case TraceEvent::Kind::kProcessCreated:
        story.push_back((e.exec_in_place ? "in place " : "created ") + e.image);
        break;
      case TraceEvent::Kind::kProcessExited:
        story.push_back((e.ended_by_exec ? "replaced " : "exited ") + e.image);
        break;
      case TraceEvent::Kind::kFileAccess:
        if (e.path == path) story.push_back(std::string(e.write ? "wrote " : "read ") + "file");
        break;
      default:
        break;
    }
  }
  const std::vector<std::string> expected = {"created /usr/bin/dash", "replaced /usr/bin/dash",
                                             "in place /usr/bin/cat", "read file",
                                             "exited /usr/bin/cat"};
  EXPECT_EQ(story, expected);
  for (const auto& e : Of(pid)) {
    if (e.kind != TraceEvent::Kind::kProcessCreated || e.image != "/usr/bin/cat") continue;
    EXPECT_EQ(e.args, (std::vector<std::string>{"/bin/cat", path}));
    EXPECT_EQ(e.root, pid);
  }
}

// The workload forks and execs its child as its very first act, long before the tracer's thread
// can have judged the workload's own exec: the kernel must follow the child already.
// A process in a chroot is named from the tracker's root, not its own: the chroot's folder is part
// of its programs' and files' paths.
TEST_F(BpfTracerTest, PathsInAChrootAreThoseTheProcessSees) {
  TempFile file("qm-bpf-chroot", "some data\n");
  const std::string path = RealPath(file.path());
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  // The whole tree seen again under `root`, in a mount namespace of the shell's own.
  const pid_t pid = SpawnProcess(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount --make-rprivate / && mount --rbind / \"$1\" && exec chroot \"$1\" /bin/cat \"$2\"",
       tag_, root.path(), path},
      ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int status = WaitExit(pid);
  if (status != 0)
    GTEST_SKIP() << "no chroot with a bind mount here (exit status " << status << ")";
  ASSERT_TRUE(WaitForExit(pid));
  bool cat_seen = false, read_seen = false;
  for (const auto& e : Of(pid)) {
    if (e.kind == TraceEvent::Kind::kProcessCreated && e.args.size() == 2 &&
        e.args[0] == "/bin/cat") {
      cat_seen = true;
      EXPECT_EQ(e.image, root.path() + "/usr/bin/cat");
    }
    if (e.kind == TraceEvent::Kind::kFileAccess && !e.write &&
        e.path.find("qm-bpf-chroot") != std::string::npos) {
      read_seen = true;
      EXPECT_EQ(e.path, root.path() + path);
    }
  }
  EXPECT_TRUE(cat_seen);
  EXPECT_TRUE(read_seen);
}

// A file mapped readable is read, one mapped shared and writable written; the loader's mappings
// of the program's libraries add nothing to what their reads showed already.
TEST_F(BpfTracerTest, MappedFilesAreReadsAndWrites) {
  TempDir dir;
  std::ofstream(dir.path() + "/mapped-read.txt") << "some data\n";
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({kWorkload, "mmap", dir.path(), tag_});
  ASSERT_EQ(WaitExit(pid), 0);
  ASSERT_TRUE(WaitForExit(pid));
  std::vector<std::string> seen;
  for (const auto& e : Of(pid)) {
    if (e.kind != TraceEvent::Kind::kFileAccess) continue;
    if (e.path.compare(0, dir.path().size() + 1, dir.path() + "/") == 0)
      seen.push_back((e.write ? "write " : "read ") + e.path.substr(dir.path().size() + 1) +
                     (e.mapped ? " mapped" : ""));
    if (e.mapped) {
      EXPECT_EQ(e.path.find(".so"), std::string::npos) << e.path;
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"read mapped-read.txt mapped",
                                            "write mapped-write.txt mapped"}));
}

// A file made with O_TMPFILE is written under no name, then named by its link; a file written
// after its unlink is marked deleted, as /proc marks it.
TEST_F(BpfTracerTest, UnnamedFilesAreMarkedAndLinkedOnesNamed) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({kWorkload, "unnamed", dir.path(), tag_});
  const int status = WaitExit(pid);
  if (status == 3) GTEST_SKIP() << "no O_TMPFILE on the test folder's filesystem";
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(WaitForExit(pid));
  std::vector<std::string> writes;
  for (const auto& e : Of(pid))
    if (e.kind == TraceEvent::Kind::kFileAccess && e.write && !e.repeated &&
        e.path.compare(0, dir.path().size() + 1, dir.path() + "/") == 0)
      writes.push_back(e.path.substr(dir.path().size() + 1) + (e.linked ? " linked" : ""));
  std::sort(writes.begin(), writes.end());
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].compare(0, 1, "#"), 0) << writes[0];
  EXPECT_EQ(writes[0].substr(writes[0].size() - 10), " (deleted)") << writes[0];
  EXPECT_EQ(writes[1], "gone.txt (deleted)");
  // The link is seen where the kernel lets its function be hooked.
  if (tracer_->file_hook() != BpfTracer::FileHook::kSyscallTracepoints) {
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2], "linked.txt linked");
  }
}

TEST_F(BpfTracerTest, ChildForkedAndExecdAtOnceIsInTheTree) {
  TempFile file("qm-bpf-child", "child data\n");
  const std::string path = RealPath(file.path());
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t workload = SpawnProcess({kWorkload, "spawn-now", "/bin/cat", path, tag_},
                                      ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(WaitExit(workload), 0);
  ASSERT_TRUE(WaitForExit(workload));
  int32_t child = 0;
  for (const auto& e : Events())
    if (e.kind == TraceEvent::Kind::kProcessCreated && e.by_exec && e.image == "/usr/bin/cat" &&
        e.parent == workload)
      child = e.pid;
  ASSERT_NE(child, 0) << "the child's exec was not reported";
  bool forked = false, read = false;
  for (const auto& e : Of(child)) {
    EXPECT_EQ(e.root, workload);
    forked |= e.kind == TraceEvent::Kind::kProcessCreated && !e.by_exec;
    read |= e.kind == TraceEvent::Kind::kFileAccess && !e.write && e.path == path;
  }
  EXPECT_TRUE(forked);
  EXPECT_TRUE(read);
}

TEST_F(BpfTracerTest, FileOnTmpfsMountedAfterTheStart) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  if (::mount("qm-bpf-tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const pid_t pid = SpawnProcess({kWorkload, "write-rename", dir.path(), tag_});
  const int status = WaitExit(pid);
  const bool ended = WaitForExit(pid);
  ::umount2(dir.path().c_str(), MNT_DETACH);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(ended);
  bool written = false;
  for (const auto& e : Of(pid))
    written |=
        e.kind == TraceEvent::Kind::kFileAccess && e.write && e.path == dir.path() + "/tmp.i";
  EXPECT_TRUE(written);
}

// A 32-bit system call numbers its calls otherwise: its lseek (19) is not a 64-bit readv.
TEST_F(BpfTracerTest, ThirtyTwoBitCallsAreNotMistaken) {
  TempFile file("qm-bpf-lseek32", "0123456789\n");
  const std::string path = RealPath(file.path());
  static const std::string missing = NoThirtyTwoBitCalls();
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({kWorkload, "lseek32", path, tag_});
  ASSERT_EQ(WaitExit(pid), 0);
  ASSERT_TRUE(WaitForExit(pid));
  for (const auto& e : Of(pid))
    EXPECT_FALSE(e.kind == TraceEvent::Kind::kFileAccess && e.path == path) << e.path;
}

TEST_F(BpfTracerTest, IoUringReadsAndWrites) {
  TempFile in("qm-bpf-uring-in", "ring data\n");
  TempDir dir;
  const std::string in_path = RealPath(in.path()), out_path = dir.path() + "/out";
  const BpfTracer::Support support = BpfTracer::Probe();
  if (!support.io_uring && support.best_hook == BpfTracer::FileHook::kSyscallTracepoints)
    GTEST_SKIP() << "this kernel's io_uring completions cannot be followed";
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({kWorkload, "uring", in_path, out_path, tag_});
  const int status = WaitExit(pid);
  if (status == 3) GTEST_SKIP() << "the workload was built without liburing";
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(WaitForExit(pid));
  // The permission-check hooks see io_uring's accesses as any others.
  const bool flagged = tracer_->file_hook() == BpfTracer::FileHook::kSyscallTracepoints;
  bool read = false, written = false;
  for (const auto& e : Of(pid)) {
    if (e.kind != TraceEvent::Kind::kFileAccess || e.io_uring != flagged) continue;
    read |= !e.write && e.path == in_path;
    written |= e.write && e.path == out_path;
  }
  EXPECT_TRUE(read);
  EXPECT_TRUE(written);
}

// A pid used again (forced through ns_last_pid) is a new process: its creation, its own first
// read of the same file, its own exit.
TEST_F(BpfTracerTest, ReusedPidIsANewProcess) {
  TempFile file("qm-bpf-reuse", "again\n");
  const std::string path = RealPath(file.path());
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t first = SpawnProcess({kWorkload, "read", path, tag_ + "-first"});
  ASSERT_EQ(WaitExit(first), 0);
  pid_t second = -1;
  // Another process of the machine may take the pid first: try a few times.
  for (int attempt = 0; attempt < 50 && second != first; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!last) {
      GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid";
    }
    last << first - 1 << std::flush;
    last.close();
    second = SpawnProcess({kWorkload, "read", path, tag_ + "-second"});
    if (second != first) {
      ASSERT_EQ(WaitExit(second), 0);
    }
  }
  if (second != first) GTEST_SKIP() << "pid " << first << " was taken by another process";
  ASSERT_EQ(WaitExit(second), 0);
  ASSERT_TRUE(WaitFor([&](const std::vector<TraceEvent>& events) {
    int exits = 0;
    for (const auto& e : events)
      exits += e.kind == TraceEvent::Kind::kProcessExited && e.pid == first && !e.ended_by_exec;
    return exits == 2;
  }));
  std::vector<std::string> story;
  for (const auto& e : Of(first)) {
    if (e.kind == TraceEvent::Kind::kProcessCreated)
      story.push_back("created " + e.args.back());
    else if (e.kind == TraceEvent::Kind::kProcessExited)
      story.push_back("exited " + e.args.back());
    else if (e.kind == TraceEvent::Kind::kFileAccess && e.path == path)
      story.push_back("read");
  }
  const std::vector<std::string> expected = {
      "created " + tag_ + "-first",  "read", "exited " + tag_ + "-first",
      "created " + tag_ + "-second", "read", "exited " + tag_ + "-second"};
  EXPECT_EQ(story, expected);
}

// Stop at once after a burst: every exec of the burst is delivered or counted as lost, with a
// roomy ring buffer, and with a small one that fills up while the tracer's thread is held.
TEST_F(BpfTracerTest, StopRightAfterABurstDeliversOrCountsEverything) {
  struct Case {
    const char* name;
    uint32_t ring_bytes;
    bool hold;
  } cases[] = {{"roomy ring", 32u << 20, false}, {"full ring", 16u << 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.clear();
    }
    BpfTracer::Options options;
    options.ring_bytes = c.ring_bytes;
    Hold(c.hold);
    ASSERT_NO_FATAL_FAILURE(StartTracer(options));
    constexpr int kCount = 2000;
    const pid_t workload =
        SpawnProcess({kWorkload, "burst", std::to_string(kCount), "/bin/true", tag_});
    const int status = WaitExit(workload);
    Hold(false);
    ASSERT_EQ(status, 0);
    tracer_->Stop();
    uint64_t delivered = 0, lost = 0;
    for (const auto& e : Events()) {
      if (e.kind == TraceEvent::Kind::kProcessCreated && e.by_exec && e.image == "/usr/bin/true")
        ++delivered;
      if (e.kind == TraceEvent::Kind::kLost) lost += e.lost_count;
    }
    EXPECT_EQ(lost, tracer_->lost_count());
    EXPECT_LE(delivered, static_cast<uint64_t>(kCount));
    // Lost records of other kinds and of other processes count too: at least, not exactly.
    EXPECT_GE(delivered + lost, static_cast<uint64_t>(kCount));
    if (c.hold) {
      EXPECT_GT(lost, 0u);
    }
    std::printf("[ %s ] delivered %llu, lost %llu\n", c.name,
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost));
  }
}

// A process judged not traced writing many files: once judged, the kernel keeps its writes to
// itself (a traced one would send one record per file).
TEST_F(BpfTracerTest, UntracedLoadLeavesNoTrace) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  constexpr long kFiles = 5000;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::vector<std::string> args = {kWorkload, "files", std::to_string(kFiles), dir.path()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::dup2(go[0], STDIN_FILENO);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(go[0]);
  // The writer has been judged once a traced exec after its own has been judged too.
  auto judged = [this](int32_t pid) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      return std::find(judged_.begin(), judged_.end(), pid) != judged_.end();
    });
  };
  ASSERT_TRUE(judged(writer));
  const pid_t marker = SpawnProcess({"/bin/true", tag_});
  ASSERT_EQ(WaitExit(marker), 0);
  ASSERT_TRUE(judged(marker));
  const uint64_t before = tracer_->records_received();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  ASSERT_EQ(WaitExit(writer), 0);
  // A second marker: once it is seen, everything the writer did has been handled.
  const pid_t after = SpawnProcess({"/bin/true", tag_});
  ASSERT_EQ(WaitExit(after), 0);
  ASSERT_TRUE(WaitForExit(after));
  EXPECT_TRUE(Of(writer).empty());
  // The markers, and what other processes of the machine exec meanwhile, leave the kernel; the
  // writer's files do not.
  EXPECT_LT(tracer_->records_received() - before, static_cast<uint64_t>(kFiles / 2));
}

TEST_F(BpfTracerTest, WritesRepeatedAreSummedUpAtTheEnd) {
  TempFile file("qm-bpf-repeat");
  const std::string path = RealPath(file.path());
  ASSERT_NO_FATAL_FAILURE(StartTracer());
  const pid_t pid = SpawnProcess({kWorkload, "writes", "1000", path, tag_});
  ASSERT_EQ(WaitExit(pid), 0);
  ASSERT_TRUE(WaitForExit(pid));
  std::vector<std::string> story;
  int64_t first = 0, last = 0;
  for (const auto& e : Of(pid)) {
    if (e.kind == TraceEvent::Kind::kFileAccess && e.path == path) {
      story.push_back(e.repeated ? "last write" : e.write ? "write" : "read");
      (e.repeated ? last : first) = e.time_ns;
    } else if (e.kind == TraceEvent::Kind::kProcessExited) {
      story.push_back("exited");
    }
  }
  EXPECT_EQ(story, (std::vector<std::string>{"write", "last write", "exited"}));
  EXPECT_GT(last, first);
}

// Misuse is refused with a reason, and leaves nothing running.
TEST_F(BpfTracerTest, MisuseIsRefused) {
  auto judge = [](const TraceEvent&, bool) { return false; };
  auto sink = [](const TraceEvent&) {};
  struct Case {
    const char* name;
    uint32_t ring_bytes;
  } cases[] = {{"ring not a power of 2", 3u << 20}, {"ring under a page", 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BpfTracer::Options options;
    options.ring_bytes = c.ring_bytes;
    BpfTracer tracer(options);
    std::string error;
    EXPECT_FALSE(tracer.Start(judge, sink, &error));
    EXPECT_NE(error.find("power of 2"), std::string::npos) << error;
    tracer.Stop();
  }
  BpfTracer tracer;
  std::string error;
  ASSERT_TRUE(tracer.Start(judge, sink, &error)) << error;
  EXPECT_FALSE(tracer.Start(judge, sink, &error));
  EXPECT_NE(error.find("already started"), std::string::npos) << error;
  tracer.Stop();
  tracer.Stop();
}

// Without the rights to load eBPF programs, the probe and the start say so; nothing crashes.
TEST(BpfTracerRightsTest, WithoutPrivilegesTheReasonIsGiven) {
  if (::geteuid() != 0) {
    BpfTracer::Support s = BpfTracer::Probe();
    EXPECT_FALSE(s.usable);
    EXPECT_NE(s.reason.find("CAP_BPF"), std::string::npos) << s.reason;
    return;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    BpfTracer::Support s = BpfTracer::Probe();
    BpfTracer tracer;
    std::string error;
    const bool started = tracer.Start([](const TraceEvent&, bool) { return true; },
                                      [](const TraceEvent&) {}, &error);
    std::string report =
        (s.usable ? "usable" : s.reason) + "\n" + (started ? std::string("started") : error) + "\n";
    if (::write(pipe_fds[1], report.data(), report.size()) < 0) _exit(4);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipe_fds[0]);
  ASSERT_EQ(WaitExit(child), 0) << report;
  const size_t line = report.find('\n');
  ASSERT_NE(line, std::string::npos) << report;
  const std::string probe = report.substr(0, line), start = report.substr(line + 1);
  EXPECT_NE(probe.find("CAP_BPF"), std::string::npos) << probe;
  EXPECT_NE(start.find("CAP_BPF"), std::string::npos) << start;
}

}  // namespace
