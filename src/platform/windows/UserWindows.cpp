// Administrator check and message boxes of the Windows platform layer.
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>

#include "platform/Platform.h"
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

}  // namespace platform
