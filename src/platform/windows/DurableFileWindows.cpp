/*
 * Puts file operations that must survive a crash on top of C runtime descriptors, with paths taken
 * as UTF-8 and widened by Utf16. Appending, reading one byte back, truncating and syncing share a
 * descriptor from OpenForAppend; SyncFileAt and RenameReplacing work from paths alone.
 */
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/DurableFile.h"
#include "platform/windows/WideText.h"

namespace platform {

int OpenForAppend(const std::string& path) {
  return ::_wopen(Utf16(path).c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int64_t FileSize(int fd) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool ReadByteAt(int fd, int64_t offset, char* byte) {
  // The descriptor's own position is moved; the spool's descriptors only append, and an append
  // writes at the end whatever the position.
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  // The 64-bit offset is split into two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD read = 0;
  return ::ReadFile(handle, byte, 1, &read, &at) && read == 1;
}

bool TruncateFile(int fd, int64_t size) {
  return ::_chsize_s(fd, size) == 0;
}

bool SyncFile(int fd) {
  return ::_commit(fd) == 0;
}

bool SyncFileAt(const std::string& path) {
  const int fd = ::_wopen(Utf16(path).c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return false;
  const bool ok = ::_commit(fd) == 0;
  // The descriptor is closed even when the commit failed, and a failed close also counts as
  // failure.
  return ::_close(fd) == 0 && ok;
}

void SyncDirectoryOf(const std::string& /*path*/) {}

bool RenameReplacing(const std::string& from, const std::string& to) {
  if (::MoveFileExW(Utf16(from).c_str(), Utf16(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  // MoveFileExW doesn't set errno, so callers reading errno find EACCES whatever the cause.
  errno = EACCES;
  return false;
}

}  // namespace platform
