// Real processes for the eBPF tracer's tests and benchmark, each doing one thing the tracer must
// see, as fast as a program can:
//   write-rename DIR          writes DIR/tmp.i and at once renames it to DIR/0030
//   spawn-now PROG [ARG...]   forks and execs PROG as its first act, then waits for it
//   burst N PROG [ARG...]     starts N children running PROG ARG... I (I = 0..N-1), then waits
//   writes N FILE             N one-byte writes to FILE
//   read FILE                 reads FILE once
// A last argument starting with --tag= is ignored: it lets a test pick out its own processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

int WriteRename(const std::string& dir) {
  const std::string tmp = dir + "/tmp.i", final_name = dir + "/0030";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open");
  if (::write(fd, "data\n", 5) != 5) return Fail("write");
  if (::rename(tmp.c_str(), final_name.c_str()) != 0) return Fail("rename");
  ::close(fd);
  return 0;
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitAll() {
  int failed = 0, status = 0;
  while (::wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  return failed == 0 ? 0 : 1;
}

int Writes(long n, const char* file) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open");
  for (long i = 0; i < n; ++i)
    if (::write(fd, "x", 1) != 1) return Fail("write");
  ::close(fd);
  return 0;
}

int Read(const char* file) {
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open");
  char buf[256];
  if (::read(fd, buf, sizeof buf) < 0) return Fail("read");
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[argc - 1], "--tag=", 6) == 0) --argc;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s write-rename|spawn-now|burst|writes|read ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write-rename") return WriteRename(argv[2]);
  if (mode == "spawn-now") {
    if (Spawn(std::vector<std::string>(argv + 2, argv + argc)) < 0) return Fail("spawn");
    return WaitAll();
  }
  if (mode == "burst" && argc >= 4) {
    const long n = std::atol(argv[2]);
    for (long i = 0; i < n; ++i) {
      std::vector<std::string> args(argv + 3, argv + argc);
      args.push_back(std::to_string(i));
      if (Spawn(args) < 0) return Fail("spawn");
    }
    return WaitAll();
  }
  if (mode == "writes" && argc >= 4) return Writes(std::atol(argv[2]), argv[3]);
  if (mode == "read") return Read(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
