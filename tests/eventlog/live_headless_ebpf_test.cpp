// The headless tracker on the eBPF source, end to end, in the cases where processes come and go
// faster than anything can look at them: a program replaced in place (the root of the tree, and
// a member whose parent has ended), a pid used again at once, a child forked and exec'd as its
// parent's first act, and a stop right after a burst. Needs root, as the tracker does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/HeadlessRun.h"
#include "platform/Platform.h"
#include "support/LiveSourceProbe.h"
#include "support/SpawnProcess.h"

using namespace headless;

namespace {

const char kListening[] = "BpfEventSource::Open() listening";

bool IsProcess(const nlohmann::json& r, const std::string& type, int pid) {
  return Field(r, "mode") == "P" && Field(r, "type") == type &&
         Field(r, "pid") == std::to_string(pid);
}

// The index of the first record that `match` takes, or records.size().
size_t IndexOf(const std::vector<nlohmann::json>& records,
               const std::function<bool(const nlohmann::json&)>& match) {
  for (size_t i = 0; i < records.size(); ++i)
    if (match(records[i])) return i;
  return records.size();
}

void CopyProgram(const std::string& to) {
  std::ifstream from(QM_LIVE_WORKLOAD, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << from.rdbuf();
  out.close();
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

}  // namespace

#ifdef QM_EXECUTABLE
#define QM_NEEDS_TRACKER()                                                                   \
  do {                                                                                       \
    if (!platform::IsUserAnAdmin())                                                          \
      FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run tests as root"; \
    const std::string lacks = LiveSourceKernelLacks();                                       \
    if (!lacks.empty()) GTEST_SKIP() << lacks;                                               \
  } while (0)
#else
#define QM_NEEDS_TRACKER() GTEST_SKIP() << "the quillmark executable is not built in this tree"
#define QM_EXECUTABLE ""
#endif

// A watched script whose last act is `exec cat FILE`, cat not being a name the patterns take:
// the script's EXIT, then cat's EXEC under the same pid in the same tree, and cat's read. The same
// for a member that replaces itself once its parent (the root) is gone.
TEST(LiveHeadlessEbpfRace, ExecInPlaceStaysInTheTree) {
  QM_NEEDS_TRACKER();
  TrackerRun run;
  const std::string name = "qm_inplace_" + std::to_string(::getpid()) + ".sh";
  const std::string script = run.home() + "/" + name;
  const std::string root_file = run.home() + "/root-input.txt";
  const std::string member_file = run.home() + "/member-input.txt";
  const std::string fifo = run.home() + "/go";
  std::ofstream(root_file) << "for the root\n";
  std::ofstream(member_file) << "for the member\n";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream s(script);
    // The member waits on the fifo until the test has seen the root end (opened for reading
    // and writing, so that the open itself never waits).
    s << "#!/bin/sh\n"
      << "sh -c 'read x <> \"$0\"; exec cat \"$1\"' \"$2\" \"$3\" > /dev/null 2>&1 &\n"
      << "exec cat \"$1\" > /dev/null\n";
  }
  // Lets the member go on; also on the way out of a failed test, so that it never waits for ever.
  struct Release {
    std::string fifo;
    bool armed = false;  // the member was started
    bool done = false;
    bool Go() {
      if (done) return true;
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      int go;
      while ((go = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      done = ::write(go, "go\n", 3) == 3;
      ::close(go);
      return done;
    }
    ~Release() {
      if (armed) Go();
    }
  } release{fifo};
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        kListening));

  const pid_t root = SpawnProcess({script, root_file, fifo, member_file}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  release.armed = true;
  ASSERT_EQ(WaitExit(root), 0);
  // The root has ended: now let the member replace itself.
  ASSERT_TRUE(release.Go()) << "the member never opened the fifo";

  const std::string member_line = "cat " + member_file;
  auto member_exec = [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" &&
           Field(r, "cmdline") == member_line;
  };
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    const size_t m = IndexOf(records, member_exec);
    return Has(records, "FA", "READ", root, root_file) && m < records.size() &&
           Has(records, "FA", "READ", std::stoi(Field(records[m], "pid")), member_file);
  })) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();

  const std::string r = std::to_string(root);
  const size_t shell_exit = IndexOf(records, [&](const nlohmann::json& x) {
    return IsProcess(x, "EXIT", root) && Field(x, "pname") == "dash";
  });
  const size_t cat_exec = IndexOf(records, [&](const nlohmann::json& x) {
    return IsProcess(x, "EXEC", root) && Field(x, "pname") == "cat";
  });
  const size_t cat_exit = IndexOf(records, [&](const nlohmann::json& x) {
    return IsProcess(x, "EXIT", root) && Field(x, "pname") == "cat";
  });
  ASSERT_LT(cat_exec, records.size()) << run.Log();
  EXPECT_LT(shell_exit, cat_exec);
  EXPECT_LT(cat_exec, cat_exit);
  EXPECT_LT(cat_exit, records.size());
  EXPECT_EQ(Field(records[cat_exec], "ptgid"), r);
  EXPECT_EQ(Field(records[cat_exec], "cmdline"), "cat " + root_file);

  const size_t m = IndexOf(records, member_exec);
  ASSERT_LT(m, records.size()) << run.Log();
  const int member = std::stoi(Field(records[m], "pid"));
  EXPECT_EQ(Field(records[m], "ptgid"), r);
  EXPECT_TRUE(Has(records, "FA", "READ", member, member_file));
  for (const auto& x : records) {
    if (Field(x, "mode") == "P") {
      EXPECT_EQ(Field(x, "ptgid"), r) << x.dump();
    }
  }
}

// A watched program that replaces itself with one the patterns do not name, on either source:
// its EXIT, then the new program's EXEC under the same pid and tree, and the new program's read.
// Also with the tracker held still meanwhile: the eBPF source read everything in the kernel and
// loses nothing; the fanotify source reads /proc afterwards and knows the programs from the files
// the execs opened, but not a command line /proc no longer shows, which it says in its log.
TEST(LiveHeadlessEbpfRace, ARootReplacedInPlaceGoesOnOnEitherSource) {
  QM_NEEDS_TRACKER();
  enum class Held {
    kNo,
    kUntilItEnded,      // the root runs, replaces itself and is reaped while the tracker stands
    kUntilItExecdAgain  // the tracker stands until the root runs cat, which then waits on a fifo
  };
  const struct Case {
    const char* source;
    Held held;
  } cases[] = {{"ebpf", Held::kNo},
               {"fanotify", Held::kNo},
               {"ebpf", Held::kUntilItEnded},
               {"fanotify", Held::kUntilItEnded},
               {"fanotify", Held::kUntilItExecdAgain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " held " + std::to_string(static_cast<int>(c.held)));
    const bool fanotify = std::string(c.source) == "fanotify";
    TrackerRun run;
    const std::string name = "qm_replace_" + std::to_string(::getpid());
    const std::string program = run.home() + "/" + name;
    std::string file = run.home() + "/input.txt";
    std::ofstream(file) << "line\n";
    if (c.held == Held::kUntilItExecdAgain) {
      file = run.home() + "/fifo";
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    ASSERT_NO_FATAL_FAILURE(CopyProgram(program));
    ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                           "--print-records", "--source", c.source},
                          fanotify ? "LiveEventSource::Open() listening" : kListening));
    if (c.held != Held::kNo) {
      ASSERT_TRUE(run.Freeze());
    }
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t root = SpawnProcess({program, "exec-cat", file}, null_out, -1, nullptr);
    ::close(null_out);
    ASSERT_GT(root, 0);
    if (c.held == Held::kUntilItExecdAgain) {
      // cat waits in its open of the fifo until the test writes.
      const std::string exe = "/proc/" + std::to_string(root) + "/exe";
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      char link[256] = {};
      while (::readlink(exe.c_str(), link, sizeof link - 1) <= 0 ||
             std::string(link) != "/usr/bin/cat") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the root never ran cat";
        std::memset(link, 0, sizeof link);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      run.Resume();
      EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
        return IndexOf(records, [&](const nlohmann::json& r) {
                 return IsProcess(r, "EXEC", root) && Field(r, "pname") == name;
               }) < records.size();
      })) << run.Log();
      std::ofstream(file) << "line\n";
      ASSERT_EQ(WaitExit(root), 0);
    } else {
      ASSERT_EQ(WaitExit(root), 0);
      if (c.held != Held::kNo) run.Resume();
      EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
        return Has(records, "FA", "READ", root, file);
      })) << run.Log();
    }
    std::vector<nlohmann::json> records;
    if (c.held == Held::kUntilItExecdAgain) {
      EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
        return Has(records, "P", "EXIT", root);
      }));
    }
    const int code = run.Stop(&records);
    const std::string log = run.Log();
    // A tracker held still reads some processes only once they have ended: counted as missed,
    // and the run says so; otherwise it completes.
    if (!fanotify || c.held == Held::kNo) {
      EXPECT_EQ(code, 0) << log;
    } else {
      EXPECT_EQ(code, log.find(" events missed (") != std::string::npos ? 4 : 0) << log;
    }

    const size_t old_exec = IndexOf(records, [&](const nlohmann::json& r) {
      return IsProcess(r, "EXEC", root) && Field(r, "pname") == name;
    });
    const size_t old_exit = IndexOf(records, [&](const nlohmann::json& r) {
      return IsProcess(r, "EXIT", root) && Field(r, "pname") == name;
    });
    const size_t cat_exec = IndexOf(records, [&](const nlohmann::json& r) {
      return IsProcess(r, "EXEC", root) && Field(r, "pname") == "cat";
    });
    ASSERT_LT(old_exec, records.size()) << log;
    ASSERT_LT(cat_exec, records.size()) << log;
    EXPECT_LT(old_exit, cat_exec);
    EXPECT_EQ(Field(records[cat_exec], "ptgid"), std::to_string(root));
    const std::string ended =
        "process ended before it could be read pid[" + std::to_string(root) + "]";
    const std::string again =
        "pid[" + std::to_string(root) + "] exec'd again before it could be read";
    // The fanotify source reads a command line from /proc after the fact: a program that had
    // ended or exec'd again by then has none, and the log says which.
    auto command_line_is = [&](size_t at, const std::string& want) {
      const std::string got = Field(records[at], "cmdline");
      if (fanotify && got.empty()) {
        EXPECT_TRUE(log.find(ended) != std::string::npos || log.find(again) != std::string::npos)
            << log;
      } else {
        EXPECT_EQ(got, want);
      }
    };
    command_line_is(old_exec, program + " exec-cat " + file);
    command_line_is(cat_exec, "cat " + file);
    if (fanotify && c.held == Held::kUntilItEnded) {
      EXPECT_EQ(Field(records[old_exec], "cmdline"), "");
      EXPECT_EQ(Field(records[cat_exec], "cmdline"), "");
      EXPECT_NE(log.find(ended), std::string::npos) << log;
    }
    if (fanotify && c.held == Held::kUntilItExecdAgain) {
      EXPECT_EQ(Field(records[old_exec], "cmdline"), "");
      EXPECT_EQ(Field(records[cat_exec], "cmdline"), "cat " + file);
      // A /proc read that lands inside the second exec finds the arguments empty, which the
      // source cannot tell from an ending: either reason is a fair account of the empty line.
      EXPECT_TRUE(log.find(again) != std::string::npos || log.find(ended) != std::string::npos)
          << log;
    }
    if (c.held != Held::kUntilItExecdAgain) {
      EXPECT_TRUE(Has(records, "FA", "READ", root, file));
    }
  }
}

// A pid used again at once (forced through ns_last_pid) by a second run of the watched program:
// the first process's EXIT, then the second's own EXEC, its own first read of the same file and
// its own EXIT.
TEST(LiveHeadlessEbpfRace, AReusedPidIsANewProcess) {
  QM_NEEDS_TRACKER();
  TrackerRun run;
  const std::string name = "qm_reuse_" + std::to_string(::getpid()) + ".sh";
  const std::string script = run.home() + "/" + name;
  const std::string file = run.home() + "/input.txt";
  std::ofstream(file) << "line\n";
  std::ofstream(script) << "#!/bin/sh\nread x < \"$1\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        kListening));

  const pid_t first = SpawnProcess({script, file, "first"}, -1, -1, nullptr);
  ASSERT_GT(first, 0);
  ASSERT_EQ(WaitExit(first), 0);
  pid_t second = -1;
  // Another process of the machine may take the pid first: try again a few times.
  for (int attempt = 0; attempt < 50 && second != first; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!last) GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid";
    last << first - 1 << std::flush;
    last.close();
    second = SpawnProcess({script, file, "second"}, -1, -1, nullptr);
    ASSERT_GT(second, 0);
    ASSERT_EQ(WaitExit(second), 0);
  }
  if (second != first) GTEST_SKIP() << "pid " << first << " was taken by another process";

  auto exec_of = [&](const char* which) {
    return [which, first](const nlohmann::json& r) {
      return IsProcess(r, "EXEC", first) &&
             Field(r, "cmdline").find(std::string(" ") + which) != std::string::npos;
    };
  };
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return IndexOf(records, exec_of("second")) < records.size();
  })) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();

  // The story of the pid, record by record.
  std::vector<std::string> story;
  for (const auto& r : records) {
    if (Field(r, "pid") != std::to_string(first)) continue;
    if (Field(r, "mode") == "FA") {
      // The loader's reads of the shell's libraries aside.
      if (Field(r, "filepath") == file) story.push_back(Field(r, "type") + " input");
    } else if (Field(r, "type") == "EXEC") {
      const bool is_first = exec_of("first")(r);
      story.push_back(std::string("EXEC ") + (is_first ? "first" : "second"));
      EXPECT_EQ(Field(r, "ptgid"), std::to_string(first)) << r.dump();
    } else {
      story.push_back(Field(r, "type"));
    }
  }
  EXPECT_EQ(story, (std::vector<std::string>{"EXEC first", "READ input", "EXIT", "EXEC second",
                                             "READ input", "EXIT"}))
      << run.Log();
}

// The root forks and execs its child as its first act, before anything in user space can have
// looked at the root: the child is in the tree with its program and its read.
TEST(LiveHeadlessEbpfRace, AChildStartedAtOnceIsInTheTree) {
  QM_NEEDS_TRACKER();
  TrackerRun run;
  const std::string name = "qm_fast_" + std::to_string(::getpid());
  const std::string program = run.home() + "/" + name;
  const std::string file = run.home() + "/input.txt";
  std::ofstream(file) << "line\n";
  ASSERT_NO_FATAL_FAILURE(CopyProgram(program));
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        kListening));

  // Several roots, so that some child is surely quicker than the tracer's thread.
  constexpr int kRoots = 10;
  std::map<int, int> child_of;  // root -> child
  for (int i = 0; i < kRoots; ++i) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t root = SpawnProcess({program, "spawn-now", file}, out[1], -1, nullptr);
    ::close(out[1]);
    ASSERT_GT(root, 0);
    std::string said;
    char buf[64];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ASSERT_EQ(WaitExit(root), 0);
    ASSERT_EQ(said.rfind("child ", 0), 0u) << said;
    child_of[root] = std::stoi(said.substr(6));
  }
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    for (const auto& [root, child] : child_of)
      if (!Has(records, "FA", "READ", child, file)) return false;
    return true;
  })) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();

  for (const auto& [root, child] : child_of) {
    SCOPED_TRACE("root " + std::to_string(root) + " child " + std::to_string(child));
    const size_t exec = IndexOf(records, [&](const nlohmann::json& r) {
      return IsProcess(r, "EXEC", child) && Field(r, "cmdline") == "/bin/cat " + file;
    });
    ASSERT_LT(exec, records.size());
    EXPECT_EQ(Field(records[exec], "ptgid"), std::to_string(root));
    EXPECT_EQ(Field(records[exec], "ppid"), std::to_string(root));
    EXPECT_TRUE(Has(records, "FA", "READ", child, file));
    EXPECT_TRUE(Has(records, "P", "EXIT", child));
  }
}

// The tracker stopped the moment a burst of short processes has ended: every process of the
// burst is delivered with its EXEC and EXIT, or the loss is reported with its count.
TEST(LiveHeadlessEbpfRace, StopRightAfterABurstDeliversOrCountsEverything) {
  QM_NEEDS_TRACKER();
  TrackerRun run;
  const std::string name = "qm_burst_" + std::to_string(::getpid());
  const std::string program = run.home() + "/" + name;
  ASSERT_NO_FATAL_FAILURE(CopyProgram(program));
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        kListening));
  constexpr int kCount = 2000;
  const std::string tag = "qm-burst-" + std::to_string(::getpid());
  const pid_t root = SpawnProcess({program, "burst", std::to_string(kCount), tag}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  ASSERT_EQ(WaitExit(root), 0);
  std::vector<nlohmann::json> records;
  const int code = run.Stop(&records);

  std::map<std::string, int> pid_of;  // burst number -> pid
  std::set<std::string> exited;
  for (const auto& r : records) {
    if (Field(r, "mode") != "P") continue;
    if (Field(r, "type") == "EXIT") exited.insert(Field(r, "pid"));
    const std::string line = Field(r, "cmdline");
    if (Field(r, "type") == "EXEC" && line.rfind("/bin/true " + tag + " ", 0) == 0)
      pid_of[line.substr(line.rfind(' ') + 1)] = std::stoi(Field(r, "pid"));
  }
  int missing = 0;
  for (int i = 0; i < kCount; ++i) {
    auto it = pid_of.find(std::to_string(i));
    if (it == pid_of.end() || !exited.count(std::to_string(it->second))) ++missing;
  }
  // "lost[N]" as the source's last line gives it.
  const std::string log = run.Log();
  const size_t at = log.find("BpfEventSource::Close() lost[");
  ASSERT_NE(at, std::string::npos) << log;
  const long lost = std::stol(log.substr(at + std::string("BpfEventSource::Close() lost[").size()));
  EXPECT_LE(missing, lost) << "processes of the burst missing without a loss reported";
  // A run that missed something says so in its exit status and summary; one that did not, not.
  if (lost > 0) {
    EXPECT_NE(log.find("event records are missing"), std::string::npos) << log;
    EXPECT_EQ(code, 4) << log;
    EXPECT_NE(log.find(std::to_string(lost) + " events missed ("), std::string::npos) << log;
  } else {
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(log.find("events missed"), std::string::npos) << log;
  }
  EXPECT_TRUE(exited.count(std::to_string(root)));
}

// More live processes than the kernel's table may hold (MAXPROCESSES 1024 in tracker.conf): the
// run says how many it missed and why, in its summary, its log (an error line at level 1) and its
// exit status.
TEST(LiveHeadlessEbpfRace, AFullProcessTableIsCountedWhereTheUserLooks) {
  QM_NEEDS_TRACKER();
  TrackerRun run;
  std::ofstream(run.home() + "/tracker.conf") << "MAXPROCESSES 1024\n";
  const std::string name = "qm_live_" + std::to_string(::getpid());
  const std::string program = run.home() + "/" + name;
  ASSERT_NO_FATAL_FAILURE(CopyProgram(program));
  const std::string file = run.home() + "/read-me";
  std::ofstream(file) << "x";
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        kListening));
  constexpr long kCount = 3000;
  const pid_t root = SpawnProcess({program, "live", std::to_string(kCount), file}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  const int status = WaitExit(root);
  if (status == 3)
    GTEST_SKIP() << "the workload could not make " << kCount
                 << " processes here (its reason is above)";
  ASSERT_EQ(status, 0);
  std::vector<nlohmann::json> records;
  const int code = run.Stop(&records);
  const std::string log = run.Log();
  EXPECT_EQ(code, 4) << log;
  int readers = 0;
  for (const auto& r : records)
    if (Field(r, "mode") == "FA" && Field(r, "filepath") == file) ++readers;
  EXPECT_GT(readers, 0);
  EXPECT_LT(readers, kCount);
  const size_t at = log.find("[TRACKER] [ERROR] EventTracker - ");
  ASSERT_NE(at, std::string::npos) << log;
  const long missed =
      std::stol(log.substr(at + std::string("[TRACKER] [ERROR] EventTracker - ").size()));
  EXPECT_GE(readers + missed, kCount) << log;
  EXPECT_NE(log.find("events missed ("), at) << log;
  EXPECT_NE(log.find("process table full)"), std::string::npos) << log;
  EXPECT_NE(log.find("quillmark: "), std::string::npos);
  EXPECT_NE(log.find("; " + std::to_string(missed) + " events missed ("), std::string::npos) << log;
}

// The log names the way file data is seen: on a kernel that offers neither fentry nor BPF LSM
// programs (as bpftool's probe of the kernel reports), the system-call tracepoints.
TEST(LiveHeadlessEbpfRace, TheLogNamesTheFileHookInUse) {
  QM_NEEDS_TRACKER();
  std::string probe;
  if (FILE* p = ::popen("bpftool feature probe kernel 2>/dev/null", "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) probe.append(buf, n);
    ::pclose(p);
  }
  if (probe.find("program_type tracing is NOT available") == std::string::npos ||
      probe.find("program_type lsm is NOT available") == std::string::npos)
    GTEST_SKIP() << "bpftool is missing, or the kernel offers fentry or BPF LSM programs";
  TrackerRun run;
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^qm-none-such$",
                         "--print-records", "--source", "ebpf"},
                        kListening));
  EXPECT_NE(run.Log().find("BpfEventSource::Open() listening, file hook[system-call tracepoints]"),
            std::string::npos)
      << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();
}

// Asked for explicitly, eBPF is what runs: where it cannot load (the kernel's BTF hidden in a
// mount namespace of the tracker's own), the tracker says why and gives up instead of running
// another source.
TEST(LiveHeadlessEbpfRace, AskedForExplicitlyEbpfDoesNotFallBack) {
  QM_NEEDS_TRACKER();
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "no kernel BTF to hide";
  TrackerRun run;
  const int code = run.RunToEnd(
      {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c",
       "mount --make-rprivate /sys && mount -t tmpfs none /sys/kernel/btf && exec \"$@\"", "sh",
       QM_EXECUTABLE, "--headless", "--process", "^qm-none-such$", "--print-records", "--source",
       "ebpf"});
  const std::string log = run.Log();
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("the eBPF programs did not load: eBPF tracer: the kernel has no BTF type "
                     "information"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("LiveEventSource::Open()"), std::string::npos) << log;
}
