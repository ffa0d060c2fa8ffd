// A tiny tmpfs mounted for one test and filled to its last byte: files can still be created on it,
// but every write fails with ENOSPC, as on a full disk.
//
// Mounting needs CAP_SYS_ADMIN; without it mounted() is false and error() says why, for the test's
// skip message. Owned by the test's thread.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

class FullFilesystem {
 public:
  FullFilesystem() {
    char templ[] = "/tmp/qm-full-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = templ;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      error_ =
          std::string("cannot mount a small tmpfs (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
      ::rmdir(path_.c_str());
      return;
    }
    mounted_ = true;
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial block, byte by byte, so not even a short line fits.
    while (fd >= 0 && ::write(fd, block.data(), 1) == 1) {
    }
    if (fd >= 0) ::close(fd);
  }
  ~FullFilesystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  FullFilesystem(const FullFilesystem&) = delete;
  FullFilesystem& operator=(const FullFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};
