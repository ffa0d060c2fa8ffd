// Real processes for the eBPF tracer's tests and benchmark, each doing one thing the tracer must
// see, as fast as a program can:
//   write-rename DIR          writes DIR/tmp.i and at once renames it to DIR/0030
//   spawn-now PROG [ARG...]   forks and execs PROG as its first act, then waits for it
//   burst N PROG [ARG...]     starts N children running PROG ARG... I (I = 0..N-1), then waits
//   writes N FILE             N one-byte writes to FILE
//   files N DIR               waits for a byte on standard input, then writes N files in DIR
//   read FILE                 reads FILE once
//   lseek32 FILE              moves FILE's offset through the 32-bit system call (lseek is 19
//                             there, readv's number in 64-bit calls); exits 3 where it cannot
//   uring FILE OUT            reads FILE and writes OUT through io_uring (where built with
//                             liburing; exits 3 otherwise)
//   live N FILE               N processes alive at once, each reading FILE (support/LiveTree.h);
//                             exits 3 where the system will not make that many
//   mmap DIR                  maps files of DIR for reading and for writing (support/FileWork.h)
//   unnamed DIR               writes an O_TMPFILE file, links it, writes a file unlinked
//                             (support/FileWork.h); exits 3 without O_TMPFILE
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

#include "support/FileWork.h"
#include "support/LiveTree.h"

#ifdef QM_HAVE_LIBURING
#include <liburing.h>
#endif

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

int Files(long n, const std::string& dir) {
  char go;
  if (::read(STDIN_FILENO, &go, 1) != 1) return Fail("read go");
  for (long i = 0; i < n; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return Fail("write");
    ::close(fd);
  }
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

int Lseek32(const char* file) {
#if defined(__x86_64__)
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open");
  long ret;
  // The descriptor also where a 64-bit call keeps its first argument, so that a tracer reading
  // the call as a 64-bit readv would find this file.
  __asm__ volatile("int $0x80"
                   : "=a"(ret)
                   : "a"(19), "b"(fd), "c"(5), "d"(SEEK_SET), "D"(static_cast<long>(fd))
                   : "memory");
  return ret == 5 ? 0 : 3;
#else
  (void)file;
  return 3;
#endif
}

int Uring(const char* in, const char* out) {
#ifdef QM_HAVE_LIBURING
  struct io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) != 0) return Fail("io_uring_queue_init");
  int in_fd = ::open(in, O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in_fd < 0 || out_fd < 0) return Fail("open");
  char buf[256];
  int moved = 0;
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_read(sqe, in_fd, buf, sizeof buf, 0);
  struct io_uring_cqe* cqe = nullptr;
  if (io_uring_submit_and_wait(&ring, 1) != 1 || io_uring_wait_cqe(&ring, &cqe) != 0)
    return Fail("io_uring read");
  moved = cqe->res;
  io_uring_cqe_seen(&ring, cqe);
  if (moved <= 0) return Fail("read nothing");
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_write(sqe, out_fd, buf, static_cast<unsigned>(moved), 0);
  if (io_uring_submit_and_wait(&ring, 1) != 1 || io_uring_wait_cqe(&ring, &cqe) != 0 ||
      cqe->res != moved)
    return Fail("io_uring write");
  io_uring_cqe_seen(&ring, cqe);
  io_uring_queue_exit(&ring);
  return 0;
#else
  (void)in;
  (void)out;
  return 3;
#endif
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
  if (mode == "files" && argc >= 4) return Files(std::atol(argv[2]), argv[3]);
  if (mode == "read") return Read(argv[2]);
  if (mode == "live" && argc >= 4) return live_tree::Run(std::atol(argv[2]), argv[3]);
  if (mode == "mmap") return file_work::MapFiles(argv[2]);
  if (mode == "unnamed") return file_work::UnnamedFiles(argv[2]);
  if (mode == "lseek32") return Lseek32(argv[2]);
  if (mode == "uring" && argc >= 4) return Uring(argv[2], argv[3]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
