// UTF-8 texts of the tracker as the UTF-16 texts Windows calls take, and back.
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

// The UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string Utf8(const std::wstring& utf16) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(),
                          size, nullptr, nullptr);
  }
  return out;
}

}  // namespace platform
