// The window's message box for the start-up errors: a modal GTK dialog with an OK button.
#pragma once

#include <string>

// Shows text in a modal dialog titled caption and returns once it is dismissed. Main thread,
// after gtk_init; installed with platform::SetMessageBoxFunction.
void ShowGtkMessageBox(const std::string& text, const std::string& caption);
