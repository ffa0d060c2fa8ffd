// The window side of the program entry. This executable is always the browser process: the page
// bridge lives in the web-process extension that WebKit's own web processes load, so there is no
// process-type switch and no role to decide here.
#include "entry/WindowMain.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "browser/GtkMessageBox.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "common/DebugLog.h"
#include "config/Configuration.h"
#include "eventlog/EventLogger.h"
#include "eventlog/LiveSourceChoice.h"
#include "platform/Platform.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"

namespace {
constexpr char kUrlOption[] = "--url=";

// The window's options once GTK has taken its own: --url=ADDRESS (the last one counts; an empty
// one opens the web app). A bare --url is a switch without a value, as a browser's command line
// reads it: it opens the web app too. False, with the offending argument, for anything else.
bool ParseWindowOptions(int argc, char** argv, std::string* url, std::string* bad) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kUrlOption, sizeof(kUrlOption) - 1) == 0) {
      *url = argv[i] + sizeof(kUrlOption) - 1;
    } else if (std::strcmp(argv[i], "--url") == 0) {
      url->clear();
    } else {
      *bad = argv[i];
      return false;
    }
  }
  return true;
}
// SIGINT and SIGTERM close every window without asking: a running tracking run stops and
// delivers its records, the session logs out, and the process exits 0. Runs on the main loop
// (g_unix_signal_add), so it may touch GTK.
gboolean OnTerminationSignal(gpointer signal_number) {
  DebugLog(3, "[CEF] RunWindowProcess() - signal[%d]: closing the windows",
           GPOINTER_TO_INT(signal_number));
  SimpleHandler* handler = SimpleHandler::GetInstance();
  if (handler == nullptr) {
    gtk_main_quit();
  } else {
    handler->CloseAllBrowsers();
  }
  return G_SOURCE_CONTINUE;
}
}  // namespace

int RunWindowProcess(int argc, char** argv, std::optional<int32_t> log_level) {
  const bool have_display = gtk_init_check(&argc, &argv);
  std::string url_switch, bad;
  if (!ParseWindowOptions(argc, argv, &url_switch, &bad)) {
    std::fprintf(stderr, "quillmark: unknown option '%s' (see quillmark --help)\n", bad.c_str());
    return 2;
  }
  // The start-up errors go to a dialog when there is a screen to show it on.
  if (have_display) platform::SetMessageBoxFunction(ShowGtkMessageBox);
  const ConfigResult config = ReadConfiguration("tracker.conf", true);
  if (config.status != ConfigStatus::kOk) {
    FlushDebugLog();  // the log lines that explain the failure come before the message
    platform::ShowMessageBox(config.message, kConfigErrorCaption);
    return 1;
  }
  ApplyConfiguration(config.config, log_level);
  if (!have_display) {
    DebugLog(3, "[CEF] [ERROR] RunWindowProcess() - cannot open the display");
    FlushDebugLog();
    std::fputs("quillmark: cannot open the display for the tracker window\n", stderr);
    return 1;
  }
  bool have_credentials = false;
  {
    SessionState& session = GetSessionState();
    std::lock_guard<std::mutex> lock(session.mutex);
    have_credentials = !session.username.empty() && !session.password.empty();
  }
  // Without credentials in tracker.conf the page's own sign-in is the normal way in; with them, a
  // failed sign-in is worth telling the page about.
  const bool signin_failed = !InitWithUserCredential() && have_credentials;
  // Every tracking run of the window reads the live process and file activity of this machine,
  // from the source tracker.conf names (eBPF by default); each run logs which source it got.
  LiveSourceRequest source = WantedLiveSource(std::nullopt, config.config.source);
  source.max_processes = config.config.max_processes.value_or(0);
  SetEventSourceFactory([source] { return CreateChosenLiveSource(source); });
  auto app = std::make_unique<SimpleApp>(config.config.notrace.value_or(""));
  app->OnContextInitialized(url_switch, signin_failed);
  g_unix_signal_add(SIGINT, OnTerminationSignal, GINT_TO_POINTER(SIGINT));
  g_unix_signal_add(SIGTERM, OnTerminationSignal, GINT_TO_POINTER(SIGTERM));
  gtk_main();
  // Every window has gone through its close steps; a run still going (the loop ended some other
  // way) is stopped and joined here.
  app.reset();
  return 0;
}
