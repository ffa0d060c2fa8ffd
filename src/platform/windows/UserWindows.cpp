// Administrator check, message boxes and user names of the Windows platform layer.
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>

#include "platform/Platform.h"
#include "platform/ProcessInfo.h"
#include "platform/windows/WideText.h"
#include "platform/windows/WindowsMessageBox.h"

namespace platform {

bool IsUserAnAdmin() {
  return ::IsUserAnAdmin() != FALSE;
}

void ShowWindowsMessageBox(const std::string& text, const std::string& caption) {
  const std::wstring wtext = Utf16(text);
  const std::wstring wcaption = Utf16(caption);
  ::MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Windows names users by account, not by number: its sources hand over the name itself, and no
// table of numeric user ids exists to look one up in, so every id reads as itself.
std::string UserName(int64_t uid) {
  return std::to_string(uid);
}

}  // namespace platform
