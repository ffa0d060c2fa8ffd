// The file calls the spool needs to keep its lines across crashes, over file descriptors: open,
// size, read one byte, cut back, flush to the disk, make a folder entry durable, and replace one
// file by another. Files are opened in binary mode (no line-end translation) and are not inherited
// by child processes. Failures return -1 / false with errno set (as far as the system says why).
// Any thread; a descriptor is used by one thread at a time, as its owner says.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// For appending, read-write, created (mode 0644 where modes exist) when absent.
int OpenForAppend(const std::string& path);

// The size of the open file in bytes, or -1.
int64_t FileSize(int fd);
// Reads the byte at `offset` into *byte; false at or past the end or on failure.
bool ReadByteAt(int fd, int64_t offset, char* byte);
// Cuts the open file back to `size` bytes.
bool TruncateFile(int fd, int64_t size);
// Writes what has been written through `fd` to the disk (fsync; FlushFileBuffers on Windows).
bool SyncFile(int fd);
// SyncFile for the file at `path`, opened as the system needs (Windows flushes only a descriptor
// open for writing).
bool SyncFileAt(const std::string& path);
// Makes a created, renamed or removed entry of the folder that holds `path` durable: an fsync of
// the folder on Linux; nothing on Windows, where NTFS journals folder entries itself.
void SyncDirectoryOf(const std::string& path);
// Renames `from` to `to`, replacing a file already at `to` in one step (rename(2) does; Windows
// needs MoveFileEx with MOVEFILE_REPLACE_EXISTING, as plain rename fails there).
bool RenameReplacing(const std::string& from, const std::string& to);

}  // namespace platform
