// Administrator check and message boxes of the Windows platform layer.
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "platform/windows/WindowsMessageBox.h"

namespace platform {

namespace {
// Written before other threads exist (see SetMessageBoxFunction); atomic all the same, so a
// late reader never sees a torn pointer.
std::atomic<MessageBoxFunction> g_messageBox{nullptr};

std::wstring Utf16(const std::string& utf8) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(size > 0 ? static_cast<size_t>(size) : 0, L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  }
  return out;
}
}  // namespace

bool IsUserAnAdmin() {
  return ::IsUserAnAdmin() != FALSE;
}

void ShowMessageBox(const std::string& text, const std::string& caption) {
  MessageBoxFunction function = g_messageBox.load();
  if (function != nullptr) {
    function(text, caption);
    return;
  }
  std::string line = caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetMessageBoxFunction(MessageBoxFunction function) {
  g_messageBox.store(function);
}

void ShowWindowsMessageBox(const std::string& text, const std::string& caption) {
  const std::wstring wtext = Utf16(text);
  const std::wstring wcaption = Utf16(caption);
  ::MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace platform
