// File work of the live-source and eBPF tracer workloads that shells cannot do: mappings of files
// into memory, and files without a name. Each returns 0, or 1 after saying what failed.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace file_work {

inline int Fail(const char* what) {
  std::perror(what);
  return 1;
}

// DIR/mapped-read.txt (which must exist) mapped readable and private, one byte read through the
// mapping; DIR/mapped-write.txt made, mapped shared and writable, written through the mapping
// and synced. Neither is read or written by a call.
inline int MapFiles(const std::string& dir) {
  const std::string in = dir + "/mapped-read.txt", out = dir + "/mapped-write.txt";
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open mapped-read.txt");
  void* r = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (r == MAP_FAILED) return Fail("mmap read");
  volatile char first = *static_cast<const char*>(r);
  (void)first;
  ::munmap(r, 4096);
  fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open mapped-write.txt");
  if (::ftruncate(fd, 4096) != 0) return Fail("ftruncate");
  void* w = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (w == MAP_FAILED) return Fail("mmap write");
  std::memcpy(w, "mapped\n", 7);
  if (::msync(w, 4096, MS_SYNC) != 0) return Fail("msync");
  ::munmap(w, 4096);
  return 0;
}

// A file made with O_TMPFILE in DIR, written, then linked as DIR/linked.txt; and DIR/gone.txt
// made, unlinked, then written. Exits 3 where the filesystem has no O_TMPFILE.
inline int UnnamedFiles(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open O_TMPFILE");
    return 3;
  }
  if (::write(fd, "unnamed\n", 8) != 8) return Fail("write tmpfile");
  const std::string self = "/proc/self/fd/" + std::to_string(fd), linked = dir + "/linked.txt";
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return Fail("linkat");
  ::close(fd);
  const std::string gone = dir + "/gone.txt";
  fd = ::open(gone.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open gone.txt");
  if (::unlink(gone.c_str()) != 0) return Fail("unlink");
  if (::write(fd, "gone\n", 5) != 5) return Fail("write gone.txt");
  ::close(fd);
  return 0;
}

}  // namespace file_work
