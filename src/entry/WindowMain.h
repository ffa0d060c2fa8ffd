// The window mode of the quillmark executable, implemented by the window side (src/browser/ and
// the GUI entry code, library target quillmark_gui).
//
// main() handles --help, --version and the headless tracker itself (headless runs link no GTK).
// Every other command line goes to RunWindowProcess without the options main() takes itself
// (--log-level, handed over as `log_level`, which stands over tracker.conf's LOGLEVEL), on the
// main thread, before any thread of the tracker but the log's writer exists. RunWindowProcess
// owns the whole browser-process start-up and returns the process's exit code:
//   1. install the GTK message box with platform::SetMessageBoxFunction (platform/Platform.h):
//      a modal dialog, OK button, the given caption as title, shown when a display can be opened;
//      without a display, leave the standard-error default in place;
//   2. ReadConfiguration("tracker.conf") (config/Configuration.h) with the administrator check;
//      on failure show the box and return 1; else ApplyConfiguration, and keep the no-trace list
//      for every run and the live source (SOURCE) for every run's source;
//   3. the start-up login InitWithUserCredential(); when tracker.conf names an account and the
//      login fails, the web app is told so (it says why it shows its sign-in form);
//   4. the SimpleApp, the window and the GTK main loop until the last view has closed; return 0.
// Exit status: 0 once the last window has closed, 1 when start-up fails (no administrator rights,
// tracker.conf missing, no display), 2 for an option it does not know.
// Options the window understands (such as --url=ADDRESS) are parsed there; unknown ones are the
// window's to refuse.
//
// Builds without the window (QM_BUILD_GUI off, or no quillmark_gui target) link
// WindowMainStub.cpp instead, which says so on standard error and returns 1.
#pragma once

#include <cstdint>
#include <optional>

int RunWindowProcess(int argc, char** argv, std::optional<int32_t> log_level);
