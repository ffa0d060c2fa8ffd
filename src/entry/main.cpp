// The quillmark executable: the tracker window, or the headless tracker for machines without a
// display, scripts and tests.
//
// The window of the original design was one of several roles of one executable, chosen by a
// "type" switch that the browser engine set for its child processes. WebKitGTK loads our page
// bridge into its own web processes as an extension module, so this executable is always the
// browser process and no role switch is read here.
#include <cstdio>
#include <string>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "common/DebugLog.h"
#include "common/LogWriter.h"
#include "config/Configuration.h"
#include "entry/CommandLine.h"
#include "entry/HeadlessTracker.h"
#include "entry/WindowMain.h"
#ifdef _WIN32
#include "entry/windows/WindowsService.h"
#endif
#include "platform/ProgramText.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Records on standard output are the same bytes as on Linux: no CR before each line feed.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // The arguments as UTF-8 (on Windows from the UTF-16 command line); they outlive the run.
  std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
#ifdef _WIN32
  // Started by the service control manager: the service's settings are in its configuration.
  if (args.size() == 2 && args[1] == "--service") {
    LogWriter log_writer;
    return RunWindowsService();
  }
#endif
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  CommandLine cl = CommandLine::Parse(static_cast<int>(args.size()), arg_pointers.data());
  switch (cl.mode) {
    case CommandLine::Mode::kHelp:
      std::fputs(CommandLine::Usage(), stdout);
      return 0;
    case CommandLine::Mode::kVersion:
      std::printf("quillmark %s\n", QM_VERSION);
      return 0;
    case CommandLine::Mode::kUsageError:
      platform::WriteText(stderr, "quillmark: " + cl.error + "\n\n" + CommandLine::Usage());
      return 2;
    case CommandLine::Mode::kHeadless:
    case CommandLine::Mode::kWindow:
      break;
  }
  if (cl.log_level) SetLogLevel(*cl.log_level);
  // From here on no log line costs its caller a write: the writer thread writes them, and the
  // last of them before main returns (or exit() is called) is written before the process ends.
  LogWriter log_writer;
  if (cl.mode == CommandLine::Mode::kHeadless) {
    return HeadlessTracker(cl.headless, cl.log_level).Run();
  }
  return RunWindowProcess(static_cast<int>(cl.window_args.size()) - 1, cl.window_args.data(),
                          cl.log_level);
}
