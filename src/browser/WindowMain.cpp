// The window side of the program entry. This executable is always the browser process: the page
// bridge lives in the web-process extension that WebKit's own web processes load, so there is no
// process-type switch to decide a role here (where the roles would be decided, there is only one).
#include <gtk/gtk.h>

#include <cstring>
#include <string>

#include "browser/SimpleApp.h"
#include "browser/TrackerCalls.h"
#include "common/DebugLog.h"

int RunWindowProcess(int argc, char** argv);

namespace {
// The value of --url=ADDRESS, the last one given; empty when absent or empty.
std::string UrlSwitch(int argc, char** argv) {
  static const char kUrl[] = "--url=";
  std::string url;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kUrl, sizeof(kUrl) - 1) == 0) url = argv[i] + sizeof(kUrl) - 1;
  }
  return url;
}
}  // namespace

int RunWindowProcess(int argc, char** argv) {
  std::string url_switch = UrlSwitch(argc, argv);
  // GTK first, so that the configuration's start-up errors can be shown in a dialog.
  if (!gtk_init_check(&argc, &argv)) {
    DebugLog(3, "[CEF] [ERROR] RunWindowProcess() - no display to open the window on");
    return 1;
  }
  if (&ImportConfiguration != nullptr) ImportConfiguration("tracker.conf");
  if (SessionCallsLinked()) InitWithUserCredential();
  // Kept to the end of the process: a detached run may still send its last notice through it.
  auto* app = new SimpleApp();
  app->OnContextInitialized(url_switch);
  gtk_main();
  return 0;
}
