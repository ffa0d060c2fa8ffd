// The message box of both platforms: the dialog the program installed, or a line on stderr.
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "platform/ProgramText.h"

namespace platform {

namespace {
// Written before other threads exist (see SetMessageBoxFunction); atomic all the same, so a
// late reader never sees a torn pointer.
std::atomic<MessageBoxFunction> g_messageBox{nullptr};
}  // namespace

void ShowMessageBox(const std::string& text, const std::string& caption) {
  MessageBoxFunction function = g_messageBox.load();
  if (function != nullptr) {
    function(text, caption);
    return;
  }
  // Through WriteText: a console shows the text right whatever its code page.
  WriteText(stderr, caption + ": " + text + "\n");
}

void SetMessageBoxFunction(MessageBoxFunction function) {
  g_messageBox.store(function);
}

}  // namespace platform
