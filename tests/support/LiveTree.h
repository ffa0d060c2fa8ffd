// A tree of many processes alive at once, each reading one file: the load that shows whether a
// tracer follows every live process, not only the first so many.
//
// The processes share the caller's memory, files and folders (clone without CLONE_THREAD: each
// is a process of its own, with its own pid), so that hundreds of thousands fit in a few
// gigabytes: each costs the kernel's task, no page tables. Each reads one byte of the file at
// once, then waits until all have been made; then all end and are reaped.
//
// Header-only: used by the eBPF tests' workload and by the eBPF benchmark.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace live_tree {

struct Shared {
  std::atomic<int> go{0};
  std::atomic<long> read_failed{0};
  int fd = -1;
};

// Raw system calls only: the child runs on a tiny stack and shares the parent's thread data.
inline int Child(void* arg) {
  auto* shared = static_cast<Shared*>(arg);
  char byte;
  if (::syscall(SYS_pread64, shared->fd, &byte, 1, 0) != 1) shared->read_failed.fetch_add(1);
  while (shared->go.load() == 0)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&shared->go), FUTEX_WAIT, 0, nullptr, nullptr, 0);
  return 0;
}

// Makes `count` processes reading `file`, holds them all alive, then ends them. Prints
// "made N of M" on standard output. Returns 0 when all were made and read, 3 when the system
// would not make them all or the program runs under a sanitizer (the reason on standard error),
// 1 on any other failure.
inline int Run(long count, const char* file) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtimes keep per-thread state that processes sharing memory would share.
  std::fprintf(stderr, "a tree of processes sharing memory cannot run under a sanitizer\n");
  (void)count;
  (void)file;
  return 3;
#endif
  constexpr size_t kStack = 1024;  // enough for the few calls above
  Shared* shared = new Shared;
  shared->fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (shared->fd < 0) {
    std::perror("open");
    return 1;
  }
  const size_t bytes = kStack * static_cast<size_t>(count);
  void* stacks = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stacks == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  // The children's stacks hold the calls above, not the dynamic linker's first resolution of
  // syscall(), which saves the whole vector state: resolved here, before them.
  ::syscall(SYS_getpid);
  long made = 0;
  int err = 0;
  for (; made < count; ++made) {
    char* top = static_cast<char*>(stacks) + kStack * static_cast<size_t>(made + 1);
    if (::clone(Child, top, CLONE_VM | CLONE_FS | CLONE_FILES | SIGCHLD, shared) < 0) {
      err = errno;
      break;
    }
  }
  shared->go.store(1);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&shared->go), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
  long failed = 0;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  std::printf("made %ld of %ld\n", made, count);
  std::fflush(stdout);
  if (made < count) {
    std::fprintf(stderr, "only %ld of %ld processes could be made: %s\n", made, count,
                 std::strerror(err));
    return 3;
  }
  if (failed != 0) std::fprintf(stderr, "%ld processes failed\n", failed);
  return shared->read_failed.load() == 0 && failed == 0 ? 0 : 1;
}

}  // namespace live_tree
