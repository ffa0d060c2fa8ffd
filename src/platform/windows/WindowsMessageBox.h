// The Windows dialog for start-up failures: a modal MessageBoxW with an OK button. A program that
// shows a window of its own installs it with platform::SetMessageBoxFunction before reading its
// configuration; a console run (the headless tracker) keeps the standard-error default, since
// nobody may be there to dismiss a box. Texts are UTF-8. Main thread only.
#pragma once

#include <string>

namespace platform {

void ShowWindowsMessageBox(const std::string& text, const std::string& caption);

}  // namespace platform
