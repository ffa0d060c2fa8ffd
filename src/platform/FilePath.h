// Paths are UTF-8 texts throughout the tracker. Every file the tracker opens, tests or removes by
// name (tracker.conf, the events file, the spool and its quarantine) goes through NativePath, so
// that on Windows the C++ library takes the wide-character calls (_wfopen, CreateFileW) rather
// than the ANSI ones, which would read the UTF-8 bytes in the machine's code page. On Linux the
// bytes are passed through unchanged. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The path the C++ library's streams and std::filesystem take for the UTF-8 `path`. An invalid
// UTF-8 sequence on Windows becomes U+FFFD (no such file will be found).
inline std::filesystem::path NativePath(const std::string& path) {
  return std::filesystem::u8path(path);
}

// The path as a UTF-8 text, the reverse of NativePath.
inline std::string Utf8Path(const std::filesystem::path& path) {
  return path.u8string();
}

// Removes the file at the UTF-8 `path`; false when it could not be removed (or was not there).
inline bool RemoveFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::remove(NativePath(path), error);
}

}  // namespace platform
