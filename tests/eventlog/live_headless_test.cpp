// The headless tracker on the live sources, end to end: `quillmark --headless --process NAME
// --print-records` traces the workload program by name, on the eBPF source and on the fanotify
// source; its records must cover the whole tree (EXEC, READ, WRITE, EXIT with the right ptgid and
// parent links) and nothing outside it. What only the eBPF source sees (an exec in place, the
// name a file was written under before a rename, every command line of a burst) and the fallback
// to fanotify where eBPF cannot load are checked on their own. Needs root, as the tracker does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/HeadlessRun.h"
#include "platform/Platform.h"
#include "support/LiveSourceProbe.h"
#include "support/SpawnProcess.h"

using namespace headless;

namespace {

// The log line each source writes once it listens: from then on no process starts unseen.
std::string ListeningLine(const std::string& source) {
  return source == "ebpf" ? "BpfEventSource::Open() listening"
                          : "LiveEventSource::Open() listening";
}

}  // namespace

class LiveHeadless : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Sources, LiveHeadless, ::testing::Values("ebpf", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_P(LiveHeadless, TracesTheWholeTreeByNameAndNothingElse) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  char tmpl[] = "/tmp/qm-headless-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const std::string work = home + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  std::ofstream(home + "/tracker.conf").close();
  // A name of its own for the workload: other runs of these tests on the machine trace theirs.
  const std::string name = "qm_wl_" + std::to_string(::getpid());
  const std::string program = home + "/" + name;
  {
    std::ifstream from(QM_LIVE_WORKLOAD, std::ios::binary);
    std::ofstream to(program, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string err_path = home + "/stderr.log";
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t tracker = SpawnProcess(
      {QM_EXECUTABLE, "--headless", "--process", name, "--print-records", "--source", GetParam()},
      out[1], err, home.c_str());
  ::close(out[1]);
  ::close(err);
  ASSERT_GT(tracker, 0);
  RecordReader reader(out[0]);

  // The source logs once it listens; until then a process could start unseen.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (ReadAll(err_path).find(ListeningLine(GetParam())) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadAll(err_path);
    int status;
    ASSERT_EQ(::waitpid(tracker, &status, WNOHANG), 0) << "tracker ended: " << ReadAll(err_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A process outside the tree, writing into the same folder while the tree runs.
  pid_t outsider =
      SpawnProcess({"/bin/sh", "-c", "echo x > \"$0\"/outside.txt", work}, -1, -1, nullptr);
  int tree_out[2];
  ASSERT_EQ(::pipe2(tree_out, O_CLOEXEC), 0);
  pid_t root = SpawnProcess({program, "tree", work}, tree_out[1], -1, nullptr);
  ::close(tree_out[1]);
  std::map<std::string, int> pid;
  {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(tree_out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(tree_out[0]);
    std::istringstream lines(text);
    std::string who;
    int p;
    while (lines >> who >> p) pid[who] = p;
  }
  ASSERT_EQ(WaitExit(root), 0);
  ASSERT_EQ(WaitExit(outsider), 0);
  ASSERT_EQ(pid.size(), 4u);
  ASSERT_EQ(pid["root"], root);

  // Paths as the decoder records them: the file's own name, whatever the rendered event escaped.
  const std::string shared = work + "/a & b \xc3\xa9.txt";
  struct Access {
    const char* who;
    const char* type;
    std::string path;
  } accesses[] = {
      {"root", "WRITE", shared},          {"root", "READ", shared},
      {"fork", "READ", shared},           {"fork", "WRITE", work + "/fork.txt"},
      {"exec", "READ", shared},           {"exec", "WRITE", work + "/leaf.txt"},
      {"sh", "READ", work + "/leaf.txt"}, {"sh", "WRITE", work + "/sh.txt"},
  };
  // Every access decoded before the stop, so that none is cut off by it.
  EXPECT_TRUE(reader.WaitFor([&](const std::vector<nlohmann::json>& records) {
    for (const auto& a : accesses)
      if (!Has(records, "FA", a.type, pid[a.who], a.path)) return false;
    return true;
  })) << ReadAll(err_path);
  ASSERT_EQ(::kill(tracker, SIGINT), 0);
  std::vector<nlohmann::json> records = reader.Finish();
  const int exit_code = WaitExit(tracker);
  const std::string log = ReadAll(err_path);
  // Under load the fanotify source may read /proc after a short-lived member (the shell) has
  // ended: its command line is then lost, and the run says so (status 4), for that alone.
  const bool cmdline_lost = FindRecord(records, [](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" && Field(r, "cmdline").empty();
  });
  if (GetParam() == "fanotify" && cmdline_lost) {
    EXPECT_EQ(exit_code, 4) << log;
    const size_t kinds = log.find(" events missed (");
    ASSERT_NE(kinds, std::string::npos) << log;
    const std::string named = log.substr(kinds, log.find(')', kinds) - kinds);
    EXPECT_EQ(named.find(','), std::string::npos) << named;  // that kind alone
    EXPECT_NE(named.find("process gone before it was read"), std::string::npos) << named;
  } else {
    EXPECT_EQ(exit_code, 0) << log;
  }
  EXPECT_TRUE(reader.Unparsed().empty()) << reader.Unparsed().front();

  // The tree: every process with a P record under the root (a sanitizer's helper task forked at
  // exit belongs to it too). Nothing else may have a record.
  std::set<std::string> tree;
  for (const auto& r : records) {
    if (Field(r, "mode") != "P") continue;
    EXPECT_EQ(Field(r, "ptgid"), std::to_string(pid["root"])) << r.dump();
    tree.insert(Field(r, "pid"));
  }
  EXPECT_EQ(tree.count(std::to_string(outsider)), 0u);
  struct Process {
    const char* who;
    int ppid;
  } processes[] = {
      {"root", static_cast<int>(::getpid())},
      {"fork", pid["root"]},
      {"exec", pid["root"]},
      {"sh", pid["exec"]},
  };
  for (const auto& p : processes) {
    SCOPED_TRACE(p.who);
    EXPECT_TRUE(Has(records, "P", "EXEC", pid[p.who]));
    EXPECT_TRUE(Has(records, "P", "EXIT", pid[p.who]));
    for (const auto& r : records) {
      if (Field(r, "mode") != "P" || Field(r, "pid") != std::to_string(pid[p.who])) continue;
      EXPECT_EQ(Field(r, "ptgid"), std::to_string(pid["root"]));
      EXPECT_EQ(Field(r, "ppid"), std::to_string(p.ppid));
    }
  }
  for (const auto& a : accesses) {
    SCOPED_TRACE(std::string(a.who) + " " + a.type + " " + a.path);
    EXPECT_TRUE(Has(records, "FA", a.type, pid[a.who], a.path));
  }
  for (const auto& r : records) {
    EXPECT_EQ(tree.count(Field(r, "pid")), 1u) << "a record outside the tree: " << r.dump();
    EXPECT_EQ(Field(r, "filepath").find("outside.txt"), std::string::npos) << r.dump();
  }
  std::system(("rm -rf '" + home + "'").c_str());
#endif
}

// A script traced by its own name (its image is the shell that runs it): an atomic save (write,
// then rename), an exec in place, and a burst of short processes with distinct arguments.
TEST(LiveHeadlessEbpf, ScriptNameExecInPlaceRenamedWritesAndEveryCommandLine) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  TrackerRun run;
  const std::string name = "qm_script_" + std::to_string(::getpid()) + ".sh";
  const std::string script = run.home() + "/" + name;
  const std::string work = run.home() + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  constexpr int kBurst = 40;
  {
    std::ofstream s(script);
    s << "#!/bin/sh\n"
      << "printf saved > \"$1/tmp.i\" && mv \"$1/tmp.i\" \"$1/final\"\n"
      << "sh -c 'exec cat \"$0\"' \"$1/final\" > /dev/null\n"
      << "i=0; while [ $i -lt " << kBurst
      << " ]; do /bin/true \"burst $i\" x$i; i=$((i+1)); done\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        "BpfEventSource::Open() listening"));

  pid_t root = SpawnProcess({script, work}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  ASSERT_EQ(WaitExit(root), 0);
  auto cmdline_is = [](const std::string& line) {
    return [line](const nlohmann::json& r) {
      return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" && Field(r, "cmdline") == line;
    };
  };
  const std::string last_burst =
      "/bin/true \"burst " + std::to_string(kBurst - 1) + "\" x" + std::to_string(kBurst - 1);
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return Has(records, "P", "EXIT", root) && FindRecord(records, cmdline_is(last_burst));
  })) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();

  // The root, by the script's name, though its image is the shell.
  const nlohmann::json* root_exec = FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" &&
           Field(r, "pid") == std::to_string(root);
  });
  ASSERT_NE(root_exec, nullptr) << run.Log();
  EXPECT_EQ(Field(*root_exec, "ptgid"), std::to_string(root));
  EXPECT_NE(Field(*root_exec, "cmdline").find(name), std::string::npos) << root_exec->dump();

  // The write under the name it had; nothing was written to the name it got.
  EXPECT_TRUE(Has(records, "FA", "WRITE", root, work + "/tmp.i"));
  EXPECT_FALSE(FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "type") == "WRITE" && Field(r, "filepath") == work + "/final";
  }));

  // The exec in place: the shell's EXIT, then cat's EXEC for the same pid, in the same tree,
  // and cat's read filed under cat.
  const std::string cat_line = "cat " + work + "/final";
  const nlohmann::json* cat = FindRecord(records, cmdline_is(cat_line));
  ASSERT_NE(cat, nullptr) << run.Log();
  const int cat_pid = std::stoi(Field(*cat, "pid"));
  EXPECT_EQ(Field(*cat, "ptgid"), std::to_string(root));
  EXPECT_EQ(Field(*cat, "pname"), "cat");
  size_t shell_exit = records.size(), cat_exec = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (Field(r, "mode") != "P" || Field(r, "pid") != std::to_string(cat_pid)) continue;
    if (Field(r, "type") == "EXIT" && Field(r, "pname") == "dash" && shell_exit == records.size())
      shell_exit = i;
    if (Field(r, "type") == "EXEC" && Field(r, "pname") == "cat") cat_exec = i;
  }
  EXPECT_LT(shell_exit, cat_exec);
  EXPECT_LT(cat_exec, records.size());
  EXPECT_TRUE(Has(records, "FA", "READ", cat_pid, work + "/final"));

  // Every short process with its own command line.
  for (int i = 0; i < kBurst; ++i) {
    const std::string line = "/bin/true \"burst " + std::to_string(i) + "\" x" + std::to_string(i);
    const nlohmann::json* r = FindRecord(records, cmdline_is(line));
    EXPECT_NE(r, nullptr) << line;
    if (r != nullptr) {
      EXPECT_EQ(Field(*r, "ptgid"), std::to_string(root)) << r->dump();
    }
  }
#endif
}

// Where eBPF cannot load (here: the kernel's BTF hidden in a mount namespace of the tracker's
// own), the tracker says so and runs on the fanotify source.
TEST(LiveHeadlessEbpf, FallsBackToFanotifyWithTheReason) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "no kernel BTF to hide";
  TrackerRun run;
  // Only /sys is made private in the tracker's own mount namespace: inside a chroot the root folder
  // is no mount of its own, so the propagation of "/" cannot be changed there.
  ASSERT_TRUE(run.Start(
      {"/usr/bin/unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c",
       "mount --make-rprivate /sys && mount -t tmpfs none /sys/kernel/btf && "
       "exec \"$@\"",
       "sh", QM_EXECUTABLE, "--headless", "--process", "^qm-none-such$", "--print-records"},
      "LiveEventSource::Open() listening"));
  const std::string log = run.Log();
  EXPECT_NE(log.find("live source: fanotify, because eBPF cannot be used here: the kernel has no "
                     "BTF type information"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("BpfEventSource::Open()"), std::string::npos) << log;
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();
#endif
}

// A filesystem mounted after the start (a tmpfs on a folder of the test's) is
// seen like any other: the write is recorded under the path through the new mount.
TEST(LiveHeadlessEbpf, SeesAFilesystemMountedAfterTheStart) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  TrackerRun run;
  const std::string name = "qm_mount_" + std::to_string(::getpid()) + ".sh";
  const std::string script = run.home() + "/" + name;
  const std::string mnt = run.home() + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  {
    std::ofstream s(script);
    // Exit status 77: no tmpfs can be mounted here.
    s << "#!/bin/sh\n"
      << "mount -t tmpfs qm-late \"$1\" || exit 77\n"
      << "printf x > \"$1/late.txt\"; rc=$?\n"
      << "umount \"$1\"; exit $rc\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", "ebpf"},
                        "BpfEventSource::Open() listening"));
  pid_t root = SpawnProcess({script, mnt}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  const int status = WaitExit(root);
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(status, 0);
  const std::string late = mnt + "/late.txt";
  auto written = [&](const std::vector<nlohmann::json>& records) {
    return FindRecord(records, [&](const nlohmann::json& r) {
             return Field(r, "mode") == "FA" && Field(r, "type") == "WRITE" &&
                    Field(r, "filepath") == late && Field(r, "update") == "0";
           }) != nullptr;
  };
  EXPECT_TRUE(run.reader().WaitFor(written)) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();
  EXPECT_TRUE(written(records));
#endif
}

// A tree that runs before the tracker starts (a shell and a subshell of it, both waiting): the
// tracker follows it from the start, on either source: an EXEC for each with the time it started
// and its command line, in one tree, then what each of them writes.
TEST_P(LiveHeadless, ProcessesRunningBeforeTheStartAreFollowedWithTheirTree) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  TrackerRun run;
  // A shell of a name of its own, so that the pattern picks out this tree.
  const std::string name = "qm_pre_" + std::to_string(::getpid());
  const std::string shell = run.home() + "/" + name;
  {
    std::ifstream from("/bin/sh", std::ios::binary);
    std::ofstream to(shell, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  const std::string root_file = run.home() + "/root.txt";
  const std::string child_file = run.home() + "/child.txt";
  // The subshell and the shell each wait for the pipe (the subshell through a descriptor of its
  // own: a background list's standard input is /dev/null), then write their file.
  const std::string script =
      "exec 3<&0; (read line <&3; echo child > \"$0\"/child.txt) & read line; "
      "echo root > \"$0\"/root.txt; wait";
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t root = SpawnProcess({shell, "-c", script, run.home()}, -1, -1, nullptr, in[0]);
  ::close(in[0]);
  ASSERT_GT(root, 0);
  // The subshell exists once the shell has gone on to its own read: /proc shows two of them.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int subshell = -1;
  while (subshell < 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::ifstream children("/proc/" + std::to_string(root) + "/task/" + std::to_string(root) +
                           "/children");
    children >> subshell;
    if (subshell < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", GetParam()},
                        ListeningLine(GetParam())));
  ASSERT_EQ(::write(in[1], "a\nb\n", 4), 4);
  ::close(in[1]);
  ASSERT_EQ(WaitExit(root), 0);
  ASSERT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return Has(records, "FA", "WRITE", root, root_file) &&
           Has(records, "FA", "WRITE", subshell, child_file);
  })) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();

  const nlohmann::json* root_exec = FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" &&
           Field(r, "pid") == std::to_string(root);
  });
  ASSERT_NE(root_exec, nullptr) << run.Log();
  EXPECT_EQ(Field(*root_exec, "ptgid"), std::to_string(root));
  EXPECT_NE(Field(*root_exec, "cmdline").find("read line"), std::string::npos) << *root_exec;
  const nlohmann::json* child_exec = FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" &&
           Field(r, "pid") == std::to_string(subshell);
  });
  ASSERT_NE(child_exec, nullptr) << run.Log();
  EXPECT_EQ(Field(*child_exec, "ptgid"), std::to_string(root));
  EXPECT_EQ(Field(*child_exec, "ppid"), std::to_string(root));
  // Its real start, before the tracker's first write record of this tree.
  const nlohmann::json* write = FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "mode") == "FA" && Field(r, "filepath") == root_file;
  });
  ASSERT_NE(write, nullptr);
  EXPECT_LT(Field(*root_exec, "event_time"), Field(*write, "event_time"));
  std::printf("root EXEC at %s, its write at %s\n", Field(*root_exec, "event_time").c_str(),
              Field(*write, "event_time").c_str());
#endif
}

// A thread other than the leader replaces the program (the kernel ends the leader first): on
// either source the new program goes on in the tree, in place, with its EXEC, its read and its
// write, after the old program's own write and EXIT.
TEST_P(LiveHeadless, ExecByAThreadOtherThanTheLeaderStaysInTheTree) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  TrackerRun run;
  const std::string name = "qm_thr_" + std::to_string(::getpid());
  const std::string program = run.home() + "/" + name;
  {
    std::ifstream from(QM_LIVE_WORKLOAD, std::ios::binary);
    std::ofstream to(program, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string work = run.home() + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", GetParam()},
                        ListeningLine(GetParam())));
  const pid_t root = SpawnProcess({program, "thread-exec", work}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  ASSERT_EQ(WaitExit(root), 0);
  const std::string in = work + "/in.txt", out = work + "/out.txt";
  auto cp_exec = [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" &&
           Field(r, "pid") == std::to_string(root) && Field(r, "pname") == "cp";
  };
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return Has(records, "FA", "WRITE", root, out) && FindRecord(records, cp_exec);
  })) << run.Log();
  std::vector<nlohmann::json> records;
  EXPECT_EQ(run.Stop(&records), 0) << run.Log();

  const nlohmann::json* cp = FindRecord(records, cp_exec);
  ASSERT_NE(cp, nullptr) << run.Log();
  EXPECT_EQ(Field(*cp, "ptgid"), std::to_string(root));
  EXPECT_EQ(Field(*cp, "cmdline"), "cp " + in + " " + out);
  EXPECT_TRUE(Has(records, "FA", "WRITE", root, in));  // the old program's
  EXPECT_TRUE(Has(records, "FA", "READ", root, in));   // the new one's
  EXPECT_TRUE(Has(records, "FA", "WRITE", root, out));
  // The old program's EXIT comes before cp's EXEC, and cp has its own EXIT.
  size_t old_exit = records.size(), cp_at = records.size(), cp_exit = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (Field(r, "mode") != "P" || Field(r, "pid") != std::to_string(root)) continue;
    if (Field(r, "type") == "EXIT" && Field(r, "pname") == name && old_exit == records.size())
      old_exit = i;
    if (cp_exec(r)) cp_at = i;
    if (Field(r, "type") == "EXIT" && Field(r, "pname") == "cp") cp_exit = i;
  }
  EXPECT_LT(old_exit, cp_at);
  EXPECT_LT(cp_exit, records.size());
#endif
}

// A script traced by its own name, though its image is the shell that runs it, on either source;
// its exit status reaches its EXIT record.
TEST_P(LiveHeadless, AScriptIsTracedByItsOwnName) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  TrackerRun run;
  const std::string name = "qm_named_" + std::to_string(::getpid()) + ".sh";
  const std::string script = run.home() + "/" + name;
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf x > \"$1/script.txt\"\nexit 3\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + name + "$",
                         "--print-records", "--source", GetParam()},
                        ListeningLine(GetParam())));
  const pid_t root = SpawnProcess({script, run.home()}, -1, -1, nullptr);
  ASSERT_GT(root, 0);
  ASSERT_EQ(WaitExit(root), 3);
  const std::string written = run.home() + "/script.txt";
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return Has(records, "FA", "WRITE", root, written) && Has(records, "P", "EXIT", root);
  })) << run.Log();
  std::vector<nlohmann::json> records;
  const int status = run.Stop(&records);
  const nlohmann::json* exec = FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXEC" &&
           Field(r, "pid") == std::to_string(root);
  });
  ASSERT_NE(exec, nullptr) << run.Log();
  EXPECT_EQ(Field(*exec, "ptgid"), std::to_string(root));
  // Its exit status, on its EXIT record.
  const nlohmann::json* exit = FindRecord(records, [&](const nlohmann::json& r) {
    return Field(r, "mode") == "P" && Field(r, "type") == "EXIT" &&
           Field(r, "pid") == std::to_string(root);
  });
  ASSERT_NE(exit, nullptr) << run.Log();
  EXPECT_EQ(Field(*exit, "exit_code"), "3") << exit->dump();
  EXPECT_EQ(Field(*exec, "exit_code"), "");
  // The shell may end before /proc is read on a busy machine: then, and only then, its command
  // line is missing and the run says so.
  if (Field(*exec, "cmdline").empty()) {
    EXPECT_EQ(status, 4) << run.Log();
  } else {
    EXPECT_EQ(status, 0) << run.Log();
    EXPECT_NE(Field(*exec, "cmdline").find(name), std::string::npos) << exec->dump();
  }
#endif
}
