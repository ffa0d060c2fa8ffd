// The web app in the tracker window against the reference server: sign-in through the bridge,
// a tracking run started and stopped from the page, and the recorded activity view, saved as a
// screenshot (a test artifact) and checked not to be blank.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "WindowDriver.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "eventlog/EventLogger.h"
#include "eventlog/LiveEventSource.h"
#include "session/HttpTransport.h"
#include "session/SessionState.h"

using window_test::Eval;
using window_test::EvalUntil;
using window_test::PumpUntil;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so Start can poll the log before the child
// has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// quillmark-server as a child process with a fresh SQLite database and one user.
class ReferenceServer {
 public:
  // Runs the program twice: first adduser to its end, with the password as a line on standard
  // input, then the server, which keeps running. Returns true once the server has logged its port.
  bool Start(const fs::path& dir, const std::string& user, const std::string& password) {
    const std::string db = (dir / "server.db").string();
    if (Run({"adduser", "--db", db, user}, password + "\n") != 0) return false;
    // Set only now: while log_ is empty, Spawn sends the child's error output to /dev/null, so the
    // log holds the server's lines and none from adduser.
    log_ = dir / "server.log";
    // The tracker's uploads carry no session token yet.
    pid_ = Spawn({"--listen", "127.0.0.1:0", "--db", db, "--webapp", QM_WEBAPP_DIR,
                  "--allow-anonymous-uploads"},
                 "");
    std::smatch m;
    // The matches in m point into this string, so it must outlive the lambda and stay unchanged
    // after a hit. Polling ends at the first match, before text could be read again.
    std::string text;
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    PumpUntil(
        [&] {
          text = ReadFile(log_);
          return std::regex_search(text, m, listening);
        },
        std::chrono::seconds(30));
    // A failed search leaves m empty, so this is the timeout case. pid_ is kept, and the
    // destructor still ends the child.
    if (m.empty()) return false;
    port_ = std::stoi(m[1]);
    return true;
  }
  ~ReferenceServer() {
    // Nothing was started when pid_ is not positive. The check matters because kill with -1
    // signals every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Collects the exit status, so that no zombie process remains.
    waitpid(pid_, &status, 0);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(log_); }

 private:
  // Starts the server program with input on its standard input and its error output in log_.
  // Returns the child's pid without waiting for it, or -1 when the pipe or the fork fails.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& input) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      // The read end becomes standard input. Both original descriptors are then closed, because a
      // child that kept the write end open would never see the end of its own input.
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int fd = open(log_.empty() ? "/dev/null" : log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      close(fd);
      // By convention the first argument is the program itself. execv takes non-const pointers but
      // does not change the strings, and it needs the closing null pointer.
      std::vector<char*> argv{const_cast<char*>(QM_SERVER_EXECUTABLE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QM_SERVER_EXECUTABLE, argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
      // from the parent; 127 then makes Run report a failure.
      _exit(127);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
      // The child reports a missing password itself.
    }
    // Closing the last write end gives the child end of file after the input, or at once when the
    // input is empty.
    close(in[1]);
    return pid;
  }
  // Waits for the child and returns its exit code. A failed start or an end by a signal gives -1,
  // so only 0 means success.
  int Run(const std::vector<std::string>& args, const std::string& input) {
    pid_t pid = Spawn(args, input);
    int status = 0;
    // The pid is checked first, since waitpid with -1 would wait for any child of this process.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

// Saves the visible part of the view as a PNG; returns the luminance standard deviation of its
// pixels (0 for a blank page), or -1 when no snapshot came.
double SaveSnapshot(WebKitWebView* view, const fs::path& png) {
  // The callback fills this through the pointer. done is separate from surface because a failed
  // snapshot also completes, with a null surface.
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } state;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &state);
  // The snapshot is delivered by the main loop, so the loop has to run while this waits.
  PumpUntil([&] { return state.done; });
  if (state.surface == nullptr) return -1;
  cairo_surface_write_to_png(state.surface, png.c_str());
  // Cairo requires a flush before the pixels of a surface are read directly.
  cairo_surface_flush(state.surface);
  const int w = cairo_image_surface_get_width(state.surface);
  const int h = cairo_image_surface_get_height(state.surface);
  const int stride = cairo_image_surface_get_stride(state.surface);
  const unsigned char* data = cairo_image_surface_get_data(state.surface);
  double sum = 0, sum2 = 0;
  for (int y = 0; y < h; ++y) {
    // The stride is in bytes and may exceed the width of the pixels, so the row address is
    // computed on the byte pointer before the cast.
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = row[x];
      // Red, green and blue sit in bits 16, 8 and 0 of the pixel word; alpha is ignored. The
      // weights add up to 1, so the result runs from 0 to 255.
      const double lum =
          0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff);
      sum += lum;
      sum2 += lum * lum;
    }
  }
  cairo_surface_destroy(state.surface);
  const double n = static_cast<double>(w) * h;
  // The variance is the mean of the squares minus the square of the mean. Half black and half
  // white gives 32512.5 - 16256.25 = 16256.25, a deviation of 127.5. The max keeps a tiny negative
  // rounding result away from sqrt; an image without pixels gives -1.
  return n > 0 ? std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n))) : -1;
}

// What a tracking run of one traced tree uploads: cmd.exe starting notepad.exe, which reads and
// writes a file.
std::string RecordedTree(int32_t sid) {
  const std::string s = std::to_string(sid);
  // Numbers are written as JSON strings too, and nothing is escaped, so the arguments must be text
  // that needs no escaping; hence the forward slashes in the paths.
  auto p = [&](const char* type, int pid, int ppid, const char* pname, const char* exe,
               const char* cmd, const char* time) {
    return std::string("{\"mode\": \"P\", \"sid\": \"") + s + "\", \"type\": \"" + type +
           "\", \"ppid\": \"" + std::to_string(ppid) + "\", \"ptgid\": \"4120\", \"pid\": \"" +
           std::to_string(pid) + "\", \"tgid\": \"\",\"pname\": \"" + pname + "\", \"comm\": \"" +
           pname + "\", \"executable\": \"" + exe +
           "\", \"cwd\": \"C:/Users/alice\", \"cmdline\": \"" + cmd +
           "\", \"ids\": \"alice\", \"exit_code\": \"\", \"event_time\": \"" + time +
           "\", \"tz_hours\": \"9\"}";
  };
  auto fa = [&](const char* type, int pid, const char* path, const char* time, int update) {
    return std::string("{\"mode\": \"FA\", \"sid\": \"") + s + "\", \"type\": \"" + type +
           "\", \"pid\": \"" + std::to_string(pid) + "\", \"filepath\": \"" + path +
           "\", \"fd\": \"0\", \"accessmask\": \"\",\"event_time\": \"" + time +
           "\", \"tz_hours\": \"9\", \"update\": \"" + std::to_string(update) + "\"}";
  };
  // The checks below depend on these records: three EXEC records make three nodes, 4188 reads and
  // writes report.txt, and only 4200 touches notes.txt. File records follow the processes and are
  // not in time order.
  std::vector<std::string> records = {
      p("EXEC", 4120, 900, "cmd.exe", "C:/Windows/System32/cmd.exe", "cmd.exe /k",
        "2026-12-17T10:00:00.100Z"),
      p("EXEC", 4188, 4120, "notepad.exe", "C:/Windows/notepad.exe",
        "notepad.exe C:/Users/alice/report.txt", "2026-12-17T10:00:01.200Z"),
      p("EXEC", 4200, 4120, "findstr.exe", "C:/Windows/System32/findstr.exe",
        "findstr /s secret *.txt", "2026-12-17T10:00:02.000Z"),
      fa("READ", 4188, "C:/Users/alice/report.txt", "2026-12-17T10:00:01.500Z", 0),
      fa("WRITE", 4188, "C:/Users/alice/report.txt", "2026-12-17T10:00:03.000Z", 0),
      fa("READ", 4200, "C:/Users/alice/notes.txt", "2026-12-17T10:00:02.300Z", 0),
      p("EXIT", 4200, 4120, "findstr.exe", "C:/Windows/System32/findstr.exe", "",
        "2026-12-17T10:00:04.000Z"),
  };
  std::string body = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
  for (size_t i = 0; i < records.size(); ++i) body += (i ? ", " : "") + records[i];
  return body + "]}";
}

// One long scenario in which each step builds on the state left by the one before. The waits that
// later steps depend on are therefore ASSERTs, which end the test at once.
TEST(WebApp, SignInRunAndRecordedActivity) {
  const fs::path dir = fs::temp_directory_path() / ("quillmark-webapp-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ReferenceServer server;
  ASSERT_TRUE(server.Start(dir, "alice", "s3cret pass")) << server.Log();
  {
    // The session state is shared by the whole process, so the address and the empty token are set
    // before the window opens. The block releases the mutex before any window code runs.
    SessionState& session = GetSessionState();
    std::lock_guard<std::mutex> lock(session.mutex);
    session.server_uri = server.Url();
    session.sessionToken.clear();
  }
  GetSessionState().last_auth_check_time = 0;

  SetEventSourceFactory([] { return CreateLiveEventSource(); });
  auto app = std::make_unique<SimpleApp>();
  app->OnContextInitialized("");  // the web app, with no session yet
  ASSERT_TRUE(PumpUntil([&] { return app->handler()->GetCurrentBrowser() != nullptr; }));
  WebKitWebView* view = app->handler()->GetCurrentBrowser();

  // Opened without a token: the sign-in form; signing in goes through the bridge.
  ASSERT_EQ(EvalUntil(view, "String(!document.getElementById('login-view').hidden)", "true"),
            "true");
  EXPECT_EQ(Eval(view, "document.getElementById('mode').textContent"), "tracker");
  // requestSubmit raises the submit event, so the page's own handler runs as for a click; submit()
  // would bypass it.
  Eval(view,
       "document.getElementById('login-name').value = 'alice';"
       "document.getElementById('login-password').value = 's3cret pass';"
       "document.getElementById('login-form').requestSubmit(); 'ok'");
  ASSERT_EQ(EvalUntil(view, "String(!document.getElementById('main-view').hidden)", "true"), "true")
      << Eval(view, "document.getElementById('login-error').textContent") << server.Log();
  const std::string sid_text = Eval(view, "document.getElementById('sid').value");
  const int32_t sid = std::atoi(sid_text.c_str());
  // atoi gives 0 for an empty or non-numeric field, so this also catches a session number that was
  // never filled in.
  ASSERT_GT(sid, 0) << sid_text;
  EXPECT_NE(Eval(view, "document.getElementById('who').textContent").find("alice"),
            std::string::npos);

  {
    // The pattern is meant to match no process, which keeps live activity out of the node counts
    // expected later.
    Eval(view,
         "document.getElementById('pname').value = '^quillmark-no-such-process$';"
         "document.getElementById('start').click(); 'ok'");
    EXPECT_EQ(EvalUntil(view,
                        "String(document.getElementById('run-status').textContent.startsWith('"
                        "Service Started'))",
                        "true"),
              "true");
    EXPECT_EQ(Eval(view, "String(document.getElementById('stop').disabled)"), "false");
    Eval(view, "document.getElementById('stop').click(); 'ok'");
    EXPECT_EQ(EvalUntil(view,
                        "String(document.getElementById('run-status').textContent.startsWith('"
                        "Service Stopped'))",
                        "true"),
              "true");
    // The text on the page and the state of the app are separate, so the end of tracking is waited
    // for on its own.
    EXPECT_TRUE(PumpUntil([&] { return !app->TrackingActive(); }));
  }

  // Progress reaches the page as the dispatcher reports it.
  app->sendMessageToRenderer(
      "addLog",
      R"({"type": "eventlog", "data": {"count": 7, "total": 7, "left": 0, "size": 0.01}})");
  EXPECT_EQ(EvalUntil(view, "document.getElementById('p-size').textContent", "0.01"), "0.01");

  // A run's upload, as the dispatcher posts it, then the recorded activity view.
  std::string response;
  ASSERT_EQ(
      SendHttpPostRequest("/tracker/service/put/event/", RecordedTree(sid).c_str(), &response), 200)
      << response << server.Log();
  Eval(view, "document.getElementById('refresh').click(); 'ok'");
  // One node for each started process: cmd.exe and its two children. The EXIT record adds none.
  ASSERT_EQ(EvalUntil(view, "String(document.querySelectorAll('#trees .node').length)", "3"), "3")
      << Eval(view, "document.getElementById('trees').innerText");
  // The page may refresh the list again on its own (it follows the run's session); the texts are
  // read once a rendering holds them all.
  const char* const kShown[] = {"cmd.exe", "notepad.exe C:/Users/alice/report.txt",
                                "1 read, 1 written"};
  // Keeps the last text seen. The result of the wait is ignored on purpose: after a timeout the
  // loop below names each missing text and prints what was shown.
  std::string trees;
  PumpUntil(
      [&] {
        trees = Eval(view, "document.getElementById('trees').innerText");
        for (const char* shown : kShown) {
          if (trees.find(shown) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  for (const char* shown : kShown) {
    SCOPED_TRACE(shown);
    EXPECT_NE(trees.find(shown), std::string::npos) << trees;
  }
  // Search (in the server) lists the matching processes, file paths included.
  Eval(view,
       "const s = document.getElementById('search'); s.value = 'notes.txt';"
       "s.dispatchEvent(new Event('input')); 'ok'");
  // The one hit is findstr.exe. Its command line has only "*.txt", so the match must come from the
  // path of the file it read.
  EXPECT_EQ(EvalUntil(view, "String(document.querySelectorAll('#trees .results .node').length)", "1"),
            "1");
  // The matching files open on demand (a search page is one request).
  Eval(view, "document.querySelector('#trees .results .counts button').click(); 'ok'");
  EXPECT_EQ(EvalUntil(view,
                      "String(document.getElementById('trees').innerText.includes('notes.txt'))",
                      "true"),
            "true");
  // Setting a value from a script raises no input event, so the event is dispatched by hand, as
  // for the search above.
  Eval(view,
       "const t = document.getElementById('search'); t.value = '';"
       "t.dispatchEvent(new Event('input')); 'ok'");
  // The full tree must be back before the next click, which would otherwise find the button of the
  // search result.
  ASSERT_EQ(EvalUntil(view, "String(document.querySelectorAll('#trees .node').length)", "3"), "3");
  Eval(view, "document.querySelector('#trees .counts button').click(); 'ok'");
  // querySelector clicked only the first button in the document, so exactly one file table opens.
  EXPECT_EQ(EvalUntil(view, "String(document.querySelectorAll('#trees table.files').length)", "1"),
            "1");

  // The snapshot covers only the visible region, so the activity view has to be scrolled into it
  // first.
  Eval(view, "document.getElementById('activity').scrollIntoView(); 'ok'");
  fs::create_directories(QM_ARTIFACT_DIR);
  const fs::path png = fs::path(QM_ARTIFACT_DIR) / "recorded-activity.png";
  const double deviation = SaveSnapshot(view, png);
  // The scale is 0 to 255: a white page with 1% black pixels already reaches about 25. The -1 of a
  // failed snapshot fails here too.
  EXPECT_GT(deviation, 10.0) << "the screenshot " << png << " looks blank";
  EXPECT_TRUE(fs::exists(png));

  // In an ordinary browser (a view of its own web context, without the bridge) the same app is a
  // read-only viewer: it signs in at the server itself and shows no tracking controls.
  WebKitWebContext* plain_context = webkit_web_context_new();
  GtkWidget* plain_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* plain = webkit_web_view_new_with_context(plain_context);
  // The window takes over the new view, so destroying the window later also disposes of the view.
  // The context remains this function's own reference.
  gtk_container_add(GTK_CONTAINER(plain_window), plain);
  gtk_window_set_default_size(GTK_WINDOW(plain_window), 1200, 700);
  gtk_widget_show_all(plain_window);
  WebKitWebView* viewer = WEBKIT_WEB_VIEW(plain);
  webkit_web_view_load_uri(viewer, (server.Url() + "/tracker/webapp/").c_str());
  ASSERT_EQ(EvalUntil(viewer, "String(!document.getElementById('login-view').hidden)", "true"),
            "true");
  EXPECT_EQ(Eval(viewer, "typeof window.cefSendToEventLogger"), "undefined");
  EXPECT_EQ(Eval(viewer, "document.getElementById('mode').textContent"), "viewer (read-only)");
  // A wrong password comes first: it must bring up a message and leave the form usable. The name
  // stays filled in, so the second attempt sets only the password.
  Eval(viewer,
       "document.getElementById('login-name').value = 'alice';"
       "document.getElementById('login-password').value = 'wrong';"
       "document.getElementById('login-form').requestSubmit(); 'ok'");
  EXPECT_EQ(EvalUntil(viewer, "String(document.getElementById('login-error').textContent !== '')",
                      "true"),
            "true");
  Eval(viewer,
       "document.getElementById('login-password').value = 's3cret pass';"
       "document.getElementById('login-form').requestSubmit(); 'ok'");
  ASSERT_EQ(EvalUntil(viewer, "String(!document.getElementById('main-view').hidden)", "true"),
            "true");
  EXPECT_EQ(Eval(viewer, "String(document.getElementById('control').hidden)"), "true");
  // This view shares no web context with the tracker window, so the same three nodes have to come
  // from the server.
  EXPECT_EQ(EvalUntil(viewer, "String(document.querySelectorAll('#trees .node').length)", "3"),
            "3");
  // The view goes before the context it was created with.
  gtk_widget_destroy(plain_window);
  g_object_unref(plain_context);

  // The window closes while its server and event source factory are still there. The factory is
  // global, so it is reset for later tests; the server ends in its destructor when the test
  // returns.
  app.reset();
  SetEventSourceFactory({});
  fs::remove_all(dir);
}

}  // namespace
