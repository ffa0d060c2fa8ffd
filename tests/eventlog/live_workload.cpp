// A workload of real processes for the live-source tests: forks, execs itself and /bin/sh,
// reads and writes files. Every process says who it is on standard output, one whole line per
// write, so that the test knows the pids to look for.
//
//   qm_live_workload tree DIR        the process tree of the rendering tests (see below)
//   qm_live_workload leaf DIR ARG    (exec'd by tree)
//   qm_live_workload hold N M        N children with M children each, alive until stdin ends;
//                                    prints "PID PPID" for each, then "ready"
//   qm_live_workload files N DIR     writes N distinct files in DIR, then prints "done"
//   qm_live_workload spawn-now FILE  starts /bin/cat FILE as its very first act (output to
//                                    /dev/null), then prints "child PID" and waits for it
//   qm_live_workload exec-cat FILE   replaces itself with /bin/cat FILE
//   qm_live_workload burst N TAG     starts N children running /bin/true TAG I (I = 0..N-1) as
//                                    fast as it can, then waits for them
//   qm_live_workload live N FILE     N processes alive at once, each reading FILE
//                                    (support/LiveTree.h); exits 3 where the system will not
//                                    make that many
//   qm_live_workload mmap DIR        maps files of DIR for reading and for writing
//                                    (support/FileWork.h)
//   qm_live_workload unnamed DIR     writes an O_TMPFILE file, links it, writes a file unlinked
//                                    (support/FileWork.h); exits 3 without O_TMPFILE
//   qm_live_workload thread-exec DIR writes DIR/in.txt, then a second thread execs
//                                    /bin/cp DIR/in.txt DIR/out.txt
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/FileWork.h"
#include "support/LiveTree.h"

extern char** environ;

namespace {

// The file name the tests check escaping with: an ampersand, a blank and a non-ASCII letter.
const char kSharedName[] = "a & b \xc3\xa9.txt";

void Say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(STDOUT_FILENO, l.data(), l.size()) < 0) std::_Exit(3);
}

void WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::_Exit(4);
  ::close(fd);
}

void ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[256];
  if (fd < 0 || ::read(fd, buf, sizeof buf) <= 0) std::_Exit(5);
  ::close(fd);
}

int WaitAll() {
  int status = 0, worst = 0;
  while (::wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) worst = 1;
  return worst;
}

// tree: the root writes and reads the shared file; a forked child (no exec) reads it and writes
// fork.txt; a second child execs "leaf", which reads the shared file, writes leaf.txt and runs
// /bin/sh to read leaf.txt and write sh.txt.
int Tree(const char* self, const std::string& dir) {
  Say("root " + std::to_string(::getpid()));
  const std::string shared = dir + "/" + kSharedName;
  WriteFile(shared, "shared\n");
  ReadFile(shared);
  pid_t forked = ::fork();
  if (forked == 0) {
    Say("fork " + std::to_string(::getpid()));
    ReadFile(shared);
    WriteFile(dir + "/fork.txt", "fork\n");
    std::_Exit(0);
  }
  pid_t execd = ::fork();
  if (execd == 0) {
    ::execl(self, self, "leaf", dir.c_str(), "arg with blank", static_cast<char*>(nullptr));
    std::_Exit(6);
  }
  return WaitAll();
}

int Leaf(const std::string& dir) {
  Say("exec " + std::to_string(::getpid()));
  ReadFile(dir + "/" + kSharedName);
  WriteFile(dir + "/leaf.txt", "leaf\n");
  pid_t sh = ::fork();
  if (sh == 0) {
    const std::string leaf = dir + "/leaf.txt", out = dir + "/sh.txt";
    ::execl("/bin/sh", "/bin/sh", "-c",
            "echo \"sh $$\"; read line < \"$1\"; echo \"$line\" > \"$2\"", "sh", leaf.c_str(),
            out.c_str(), static_cast<char*>(nullptr));
    std::_Exit(7);
  }
  return WaitAll();
}

void WaitForStdinEnd() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

int Hold(int n, int m) {
  int report[2];
  if (::pipe(report) != 0) return 8;
  auto announce = [&] {
    char line[64];
    int len = std::snprintf(line, sizeof line, "%d %d\n", ::getpid(), ::getppid());
    if (::write(report[1], line, static_cast<size_t>(len)) != len) std::_Exit(9);
  };
  for (int i = 0; i < n; ++i) {
    if (::fork() != 0) continue;
    announce();
    for (int k = 0; k < m; ++k) {
      if (::fork() != 0) continue;
      announce();
      WaitForStdinEnd();
      std::_Exit(0);
    }
    WaitForStdinEnd();
    std::_Exit(WaitAll());
  }
  ::close(report[1]);
  Say(std::to_string(::getpid()) + " " + std::to_string(::getppid()));
  // Lines of up to 64 bytes are written whole into the pipe, so they never interleave.
  std::string pending;
  char buf[4096];
  int lines = 0;
  while (lines < n + n * m) {
    ssize_t got = ::read(report[0], buf, sizeof buf);
    if (got <= 0) return 10;
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      Say(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      ++lines;
    }
  }
  Say("ready");
  WaitForStdinEnd();
  return WaitAll();
}

int Files(int n, const std::string& dir) {
  for (int i = 0; i < n; ++i) WriteFile(dir + "/f" + std::to_string(i), "x");
  Say("done");
  return 0;
}

pid_t Spawn(std::vector<std::string> args, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int SpawnNow(const std::string& file) {
  const pid_t child = Spawn({"/bin/cat", file}, true);
  if (child < 0) return 6;
  Say("child " + std::to_string(child));
  return WaitAll();
}

int Burst(int n, const std::string& tag) {
  for (int i = 0; i < n; ++i)
    if (Spawn({"/bin/true", tag, std::to_string(i)}, false) < 0) return 6;
  return WaitAll();
}

// thread-exec: writes DIR/in.txt, then a thread other than the leader replaces the program with
// /bin/cp DIR/in.txt DIR/out.txt (the kernel ends the leader first; the pid stays).
int ThreadExec(const std::string& dir) {
  WriteFile(dir + "/in.txt", "before the thread's exec\n");
  static std::string in, out;
  in = dir + "/in.txt";
  out = dir + "/out.txt";
  pthread_t thread;
  if (::pthread_create(
          &thread, nullptr,
          [](void*) -> void* {
            ::execl("/bin/cp", "cp", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
            std::_Exit(6);
          },
          nullptr) != 0)
    return 6;
  for (;;) ::pause();  // the exec ends this thread
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tree" && argc == 3) return Tree(argv[0], argv[2]);
  if (mode == "leaf" && argc == 4) return Leaf(argv[2]);
  if (mode == "hold" && argc == 4) return Hold(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "files" && argc == 4) return Files(std::atoi(argv[2]), argv[3]);
  if (mode == "spawn-now" && argc == 3) return SpawnNow(argv[2]);
  if (mode == "exec-cat" && argc == 3) {
    ::execl("/bin/cat", "cat", argv[2], static_cast<char*>(nullptr));
    return 6;
  }
  if (mode == "burst" && argc == 4) return Burst(std::atoi(argv[2]), argv[3]);
  if (mode == "live" && argc == 4) return live_tree::Run(std::atol(argv[2]), argv[3]);
  if (mode == "mmap" && argc == 3) return file_work::MapFiles(argv[2]);
  if (mode == "unnamed" && argc == 3) return file_work::UnnamedFiles(argv[2]);
  if (mode == "thread-exec" && argc == 3) return ThreadExec(argv[2]);
  std::fprintf(stderr,
               "usage: qm_live_workload tree DIR | hold N M | files N DIR | spawn-now FILE | "
               "exec-cat FILE | burst N TAG | live N FILE | thread-exec DIR\n");
  return 2;
}
