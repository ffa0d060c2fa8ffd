// The delivery state of a run reaches the page: a real server, the web app signed in through the
// tracker's start-up login, a live run of a real workload; once the server is stopped mid-run the
// page shows that the server is unreachable and that records go to the spool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ServerProcess.h"
#include "WindowDriver.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "eventlog/EventLogApi.h"
#include "eventlog/LiveEventSource.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "support/LiveSourceProbe.h"
#include "support/SpawnProcess.h"

using window_test::Eval;
using window_test::EvalUntil;
using window_test::PumpUntil;

namespace {

namespace fs = std::filesystem;

constexpr char kWorkload[] = "qm-window-delivery";

std::string Text(WebKitWebView* view, const char* id) {
  return Eval(view, std::string("(document.getElementById('") + id + "') || {}).textContent");
}

class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the live source needs root";
    if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
    dir_ = fs::temp_directory_path() / ("quillmark-delivery-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "bin");
    // The spool goes to the working directory.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    fs::copy_file("/bin/sh", dir_ / "bin" / kWorkload);

    const std::string db = (dir_ / "server.db").string();
    std::string output;
    ASSERT_EQ(ServerProcess::RunToEnd({"adduser", "--db", db, "alice"}, "s3cret pass\n", &output),
              0)
        << output;
    ASSERT_TRUE(
        server_.Start({"--db", db, "--webapp", QM_WEBAPP_DIR}, (dir_ / "server.log").string()))
        << server_.Log();
    {
      SessionState& session = GetSessionState();
      std::lock_guard<std::mutex> lock(session.mutex);
      session.server_uri = "http://127.0.0.1:" + std::to_string(server_.port());
      session.username = "alice";
      session.password = "s3cret pass";
      session.sessionToken.clear();
    }
    GetSessionState().last_auth_check_time = 0;
    ASSERT_TRUE(InitWithUserCredential()) << server_.Log();
    SetEventSourceFactory([] { return CreateLiveEventSource(); });
  }

  void TearDown() override {
    app_.reset();
    SetEventSourceFactory({});
    server_.Stop();
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the workload (a shell under the traced name that starts a few programs) to its end.
  void RunWorkload() {
    pid_t pid = SpawnProcess({(dir_ / "bin" / kWorkload).string(), "-c",
                              "cat /etc/hostname >/dev/null; ls / >/dev/null; true"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }

  fs::path dir_;
  fs::path old_cwd_;
  ServerProcess server_;
  std::unique_ptr<SimpleApp> app_;
};

TEST_F(DeliveryTest, ServerStoppedMidRunShowsOnThePage) {
  app_ = std::make_unique<SimpleApp>();
  app_->OnContextInitialized("");  // the web app, signed in with the start-up login's token
  ASSERT_TRUE(PumpUntil([&] { return app_->handler()->GetCurrentBrowser() != nullptr; }));
  WebKitWebView* view = app_->handler()->GetCurrentBrowser();
  ASSERT_EQ(EvalUntil(view, "String(!document.getElementById('main-view').hidden)", "true"), "true")
      << server_.Log();

  Eval(view, std::string("document.getElementById('pname').value = '^") + kWorkload +
                 "$'; document.getElementById('start').click(); 'ok'");
  ASSERT_EQ(EvalUntil(view,
                      "String(document.getElementById('run-status').textContent.startsWith("
                      "'Service Started'))",
                      "true"),
            "true");

  // While the server answers, the run's records are delivered.
  RunWorkload();
  EXPECT_EQ(
      EvalUntil(
          view,
          "String(Number(document.getElementById('d-sent').textContent.replace(/\\D/g, '')) > 0)",
          "true", std::chrono::seconds(30)),
      "true")
      << Text(view, "delivery");
  EXPECT_EQ(Text(view, "d-state"), "Delivering");

  // The server goes; the next records find nobody to take them.
  ASSERT_EQ(server_.Stop(), 0);
  RunWorkload();
  EXPECT_EQ(EvalUntil(view, "document.getElementById('d-state').textContent", "Server unreachable",
                      std::chrono::seconds(30)),
            "Server unreachable")
      << Text(view, "delivery");
  EXPECT_EQ(EvalUntil(view,
                      "String(Number(document.getElementById('d-spooled').textContent.replace(/\\D/"
                      "g, '')) > 0)",
                      "true", std::chrono::seconds(30)),
            "true")
      << Text(view, "delivery");
  EXPECT_NE(Text(view, "d-since").find("since"), std::string::npos) << Text(view, "delivery");

  Eval(view, "document.getElementById('stop').click(); 'ok'");
  EXPECT_TRUE(PumpUntil([&] { return !app_->TrackingActive(); }, std::chrono::seconds(60)));
  // What the server did not take waits in the spool for the next run.
  EXPECT_TRUE(fs::exists(dir_ / "file_log.txt"));
}

}  // namespace
