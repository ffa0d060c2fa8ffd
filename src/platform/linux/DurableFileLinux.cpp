/*
 * Thin POSIX wrappers for appending to, cutting back and replacing a file, with separate flushes
 * for its contents and its directory entry.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/DurableFile.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {
// Works on the text alone: "a/b" gives "a", "/b" gives "/", a bare "b" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

int OpenForAppend(const std::string& path) {
  // O_APPEND makes a write after TruncateFile land at the new end; ReadByteAt needs the read
  // access.
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int64_t FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool ReadByteAt(int fd, int64_t offset, char* byte) {
  // At or past the end pread returns 0, hence false.
  return ::pread(fd, byte, 1, static_cast<off_t>(offset)) == 1;
}

bool TruncateFile(int fd, int64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool SyncFile(int fd) {
  return ::fsync(fd) == 0;
}

bool SyncFileAt(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Call after creating or renaming: fsync of the file alone need not persist its name.
void SyncDirectoryOf(const std::string& path) {
  UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  // Atomic, but fails across filesystems.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace platform
