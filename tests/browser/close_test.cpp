// The quillmark executable's window from start to exit: closing the window stops a running
// tracking run, then logs out at the server, then the process exits with code 0; a start-up that
// fails ends with code 1 and says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "PageServer.h"

namespace {

namespace fs = std::filesystem;

// The page closes its own window: at once, or once the run it starts has reported itself started.
const char kCloseAtOncePage[] = R"(<!doctype html><html><head><title>close</title><script>
function recvMessage(text) {}
window.addEventListener('load', function () { setTimeout(function () { window.close(); }, 50); });
</script></head><body>closing</body></html>)";

// The close sits inside the reply callback, so the window goes only after a reply that contains
// 'Service Started'. If no such reply comes, this page never closes itself and the deadline in
// RunQuillmark ends the process.
const char kCloseDuringRunPage[] = R"(<!doctype html><html><head><title>run</title><script>
function recvMessage(text) {}
window.addEventListener('load', function () {
  cefSendToEventLogger('start', 'no-such-process-name', '', '77', function (reply) {
    if (reply.indexOf('Service Started') >= 0) window.close();
  });
});
</script></head><body>running</body></html>)";

// The defaults describe a process that had to be killed; exit_code means something only when
// exited is true.
struct Outcome {
  bool exited = false;
  int exit_code = -1;
  std::string log;
};

// Runs the executable in its own working directory (holding tracker.conf) with the arguments
// until it exits or the deadline passes (then it is killed and `exited` is false). Without
// `display` it runs with no X display named.
Outcome RunQuillmark(const fs::path& dir, const std::vector<std::string>& args,
                     bool display = true) {
  const fs::path log_path = dir / "quillmark.log";
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit so that the forked copy does not run the test program's exit
    // handlers or flush its buffers. 126 marks a failed chdir and 127 a failed execv.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // O_TRUNC empties the log for each start, so a test that runs the executable several times in
    // one directory searches only the latest run's output.
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 stays open across execv, which is how the executable's standard error lands in
    // the log. Standard output is not redirected.
    dup2(fd, 2);
    close(fd);
    if (!display) unsetenv("DISPLAY");
    std::vector<char*> argv{const_cast<char*>(QM_EXECUTABLE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer to end the argument list. The other pointers borrow from args,
    // which stays alive until the process image is replaced.
    argv.push_back(nullptr);
    execv(QM_EXECUTABLE, argv.data());
    _exit(127);
  }
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG waitpid returns 0 while the child still runs, so the loop can look at the
    // deadline every 20 ms instead of blocking for good.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      outcome.exited = WIFEXITED(status);
      outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!outcome.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  outcome.log = text.str();
  return outcome;
}

// googletest builds a new fixture for each test, so every test has its own server with its own
// request list. The directory name joins process id and test name, which keeps test programs
// running side by side apart.
class CloseTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("quillmark-close-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream conf(dir_ / "tracker.conf");
    // The password here is the one SetSessionAnswer names below, so the default configuration
    // signs in. A test that wants another outcome rewrites the file before it starts the
    // executable.
    conf << "SERVERURI " << server_.Url("") << "\nUSERNAME alice\nPASSWORD right\n";
    server_.SetSessionAnswer("right", "0|77|5|tok-close");
    server_.AddPage("/close/now.html", kCloseAtOncePage);
    server_.AddPage("/close/run.html", kCloseDuringRunPage);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The session requests by mode, in the order the server received them.
  std::vector<std::string> SessionModes() const {
    std::vector<std::string> modes;
    for (const std::string& body : server_.SessionRequests()) {
      // The searched key is 8 characters long, hence the offsets. In {"mode":"login"} it is found
      // at 1, the value starts at 9 and the next quote is at 14, so 14 - 1 - 8 = 5 characters give
      // "login". A body with a space after the colon yields "?".
      size_t at = body.find("\"mode\":\"");
      modes.push_back(
          at == std::string::npos ? "?" : body.substr(at + 8, body.find('"', at + 8) - at - 8));
    }
    return modes;
  }

  window_test::PageServer server_;
  fs::path dir_;
};

TEST_F(CloseTest, ClosingWithoutRunLogsOutAndExitsZero) {
  Outcome outcome = RunQuillmark(dir_, {"--url=" + server_.Url("/close/now.html")});
  ASSERT_TRUE(outcome.exited) << outcome.log;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
  EXPECT_EQ(SessionModes(), (std::vector<std::string>{"login", "logout"}));
  const auto requests = server_.SessionRequests();
  // An assertion that stops the test, because requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\"sid\":\"77\",\"sessionToken\":\"tok-close\""), std::string::npos)
      << requests[1];
  EXPECT_EQ(outcome.log.find("tok-close"), std::string::npos) << "token in the log";
}

TEST_F(CloseTest, BareUrlSwitchOpensTheWebApp) {
  // A switch without a value, as a browser's command line reads it: the web app, not exit 2.
  server_.AddPage("/tracker/webapp/", kCloseAtOncePage);
  Outcome outcome = RunQuillmark(dir_, {"--url"});
  ASSERT_TRUE(outcome.exited) << outcome.log;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
  // The expected text ends at the mask without a closing bracket, so this check alone would also
  // accept further parameters after the token.
  EXPECT_NE(outcome.log.find("url[" + server_.Url("/tracker/webapp/?sessionToken=***")),
            std::string::npos)
      << outcome.log;
  EXPECT_EQ(SessionModes(), (std::vector<std::string>{"login", "logout"}));
}

TEST_F(CloseTest, FailedStartupSignInIsToldToTheWebApp) {
  server_.AddPage("/tracker/webapp/", kCloseAtOncePage);
  // Each expected address ends with the log's closing bracket. Without it "sessionToken=***" would
  // also match the address that goes on with "&signin=failed", and the cases could not be told
  // apart.
  struct Case {
    const char* name;
    const char* credentials;
    const char* url;
  } cases[] = {
      {"signed in", "USERNAME alice\nPASSWORD right\n", "/tracker/webapp/?sessionToken=***]"},
      {"wrong password", "USERNAME alice\nPASSWORD wrong\n",
       "/tracker/webapp/?sessionToken=***&signin=failed]"},
      // Without an account in tracker.conf the page's own sign-in is the normal way in.
      {"no account", "", "/tracker/webapp/?sessionToken=***]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the file this way replaces the configuration written by SetUp. The temporary stream
    // closes at the end of the statement, so the text is on disk before the executable starts.
    std::ofstream(dir_ / "tracker.conf") << "SERVERURI " << server_.Url("") << "\n"
                                         << c.credentials;
    Outcome outcome = RunQuillmark(dir_, {});
    ASSERT_TRUE(outcome.exited) << outcome.log;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
    EXPECT_NE(outcome.log.find("url[" + server_.Url(c.url)), std::string::npos) << outcome.log;
  }
}

TEST_F(CloseTest, ClosingDuringRunStopsItThenLogsOutThenExitsZero) {
  Outcome outcome = RunQuillmark(dir_, {"--url=" + server_.Url("/close/run.html")});
  ASSERT_TRUE(outcome.exited) << outcome.log;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
  EXPECT_EQ(SessionModes(), (std::vector<std::string>{"login", "logout"}));
  const size_t run_started = outcome.log.find("[CEF] SimpleApp::StartThread()");
  const size_t close = outcome.log.find("[CEF] SimpleHandler::DoClose()");
  const size_t run_ended = outcome.log.find("[TRACKER] EventLogger out gracefully");
  const size_t logout = outcome.log.find("[TRACKER] Logout()");
  ASSERT_NE(run_started, std::string::npos) << outcome.log;
  ASSERT_NE(run_ended, std::string::npos) << outcome.log;
  ASSERT_NE(logout, std::string::npos) << outcome.log;
  // The close position has no check of its own against npos. It needs none: npos is the largest
  // size_t, so a missing DoClose line makes the next comparison fail.
  EXPECT_LT(run_started, close);
  EXPECT_LT(close, run_ended);
  EXPECT_LT(run_ended, logout);
}

TEST_F(CloseTest, RunsReadTheSourceAndNoTraceListOfTheConfiguration) {
  // Without SOURCE the run asks for eBPF, which may fall back to fanotify, but never with the line
  // of a source chosen outright.
  const std::string chosen_fanotify = "[CEF] live source: fanotify (chosen)\n";
  struct Case {
    const char* name;
    const char* lines;
    bool fanotify_chosen;
  } cases[] = {
      {"SOURCE fanotify", "SOURCE fanotify\nNOTRACE qm-never-a,qm-never-b\n", true},
      {"no SOURCE", "NOTRACE qm-never-a,qm-never-b\n", false},
  };
  std::stringstream base;
  // Read once before the loop, since each case overwrites the file. Every case then starts from
  // the same base, and the SOURCE line of the first does not leak into the second.
  base << std::ifstream(dir_ / "tracker.conf").rdbuf();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "tracker.conf") << base.str() << c.lines;
    Outcome outcome = RunQuillmark(dir_, {"--url=" + server_.Url("/close/run.html")});
    ASSERT_TRUE(outcome.exited) << outcome.log;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.log;
    // Comparing the two truth values checks both directions: the line must be there when fanotify
    // was chosen and must be absent when it was not.
    EXPECT_EQ(outcome.log.find(chosen_fanotify) != std::string::npos, c.fanotify_chosen)
        << outcome.log;
    if (!c.fanotify_chosen) {
      EXPECT_TRUE(outcome.log.find("[CEF] live source: ebpf\n") != std::string::npos ||
                  outcome.log.find("[CEF] live source: fanotify, because ") != std::string::npos)
          << outcome.log;
    }
    // The configuration gives both names in one comma-separated value, and each must show up in a
    // log line of its own, which proves that the list was split.
    for (const char* name : {"qm-never-a", "qm-never-b"}) {
      EXPECT_NE(outcome.log.find(std::string("SetNoTraceProcessName() - notrace[") + name + "]"),
                std::string::npos)
          << outcome.log;
    }
  }
}

TEST_F(CloseTest, StartupFailuresExitNonZeroAndSayWhy) {
  struct Case {
    const char* name;
    const char* conf;  // lines added to the test's tracker.conf; null: no tracker.conf
    // False in both configuration cases, so their messages have to appear without any display to
    // open.
    bool display;
    std::vector<std::string> args;
    // The table expects 2 for a bad command line and 1 for a configuration or display that cannot
    // be used.
    int exit_code;
    std::vector<std::string> said;
  } cases[] = {
      {"tracker.conf missing",
       nullptr,
       false,
       {},
       1,
       {"[ERROR] quillmark: Config file not found [" + dir_.string() + "/tracker.conf]",
        "SERVERURI ", "USERNAME ", "PASSWORD "}},
      {"no display", "", false, {}, 1, {"cannot open the display"}},
      {"unknown option", "", true, {"--bogus"}, 2, {"unknown option '--bogus'"}},
      {"unknown source",
       "SOURCE kprobe\n",
       false,
       {},
       1,
       {"[ERROR] quillmark: Invalid setting in tracker.conf [" + dir_.string() +
        "/tracker.conf]: SOURCE takes ebpf or fanotify, not 'kprobe'"}},
  };
  const std::string conf = (dir_ / "tracker.conf").string();
  const std::string kept = conf + ".kept";
  // The good configuration is set aside as a master copy. Each case appends its lines to a new
  // copy, so a bad setting from one case cannot cause the failure seen in the next.
  fs::rename(conf, kept);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.conf != nullptr) {
      fs::copy_file(kept, conf, fs::copy_options::overwrite_existing);
      std::ofstream(conf, std::ios::app) << c.conf;
    } else {
      // In the first case the rename has already taken the file away; fs::remove then returns
      // false and does not throw.
      fs::remove(conf);
    }
    Outcome outcome = RunQuillmark(dir_, c.args, c.display);
    ASSERT_TRUE(outcome.exited) << outcome.log;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.log;
    for (const std::string& text : c.said)
      EXPECT_NE(outcome.log.find(text), std::string::npos) << outcome.log;
  }
  // None of them got as far as signing in.
  EXPECT_TRUE(server_.SessionRequests().empty());
}

}  // namespace
