// UTF-8 texts of the tracker as the UTF-16 texts Windows calls take.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The UTF-8 text as UTF-16; an invalid sequence becomes U+FFFD, as MultiByteToWideChar does.
inline std::wstring Utf16(const std::string& utf8) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(size > 0 ? static_cast<size_t>(size) : 0, L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  }
  return out;
}

}  // namespace platform
