// The delivery state of a run reaches the page: a real server, the web app signed in through the
// tracker's start-up login, a live run of a real workload; once the server is stopped mid-run the
// page shows that the server is unreachable and that records go to the spool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ServerProcess.h"
#include "WindowDriver.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "dispatch/RunTotals.h"
#include "eventlog/EventLogger.h"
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

  // The records the server holds for alice, by session: (sid, process records + file records).
  std::vector<std::pair<int, int>> StoredRecords() {
    httplib::Client client("127.0.0.1", server_.port());
    httplib::Result login = client.Post(
        "/tracker/service/get/session/",
        "{\"mode\":\"login\", \"os_type\": \"W\", \"version\": \"0.2.4\", \"credentials\" "
        ":{\"name\":\"alice\",\"password\":\"s3cret pass\"}}",
        "application/json");
    if (!login || login->status != 200) return {};
    const std::string token = login->body.substr(login->body.rfind('|') + 1);
    httplib::Result sessions =
        client.Get("/tracker/api/sessions?with_records=1", {{"Authorization", "Bearer " + token}});
    if (!sessions || sessions->status != 200) return {};
    const nlohmann::json listing = nlohmann::json::parse(sessions->body);
    std::vector<std::pair<int, int>> stored;
    for (const auto& s : listing.at("items")) {
      stored.emplace_back(s.at("sid").get<int>(),
                          s.at("process_records").get<int>() + s.at("file_records").get<int>());
    }
    return stored;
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

TEST_F(DeliveryTest, RecordsMadeBeforeASignInReachTheServerUnderItsSession) {
  // The server is down when the window opens: the start-up sign-in fails and the run that starts
  // has no session (sid 0).
  const std::string address = "127.0.0.1:" + std::to_string(server_.port());
  ASSERT_EQ(server_.Stop(), 0);
  {
    SessionState& session = GetSessionState();
    std::lock_guard<std::mutex> lock(session.mutex);
    session.sessionToken.clear();
  }
  GetSessionState().sid = 0;
  GetSessionState().last_auth_check_time = 0;
  ASSERT_FALSE(InitWithUserCredential());
  app_ = std::make_unique<SimpleApp>();
  app_->OnContextInitialized("");
  ASSERT_TRUE(PumpUntil([&] { return app_->handler()->GetCurrentBrowser() != nullptr; }));
  app_->StartThread(std::string("^") + kWorkload + "$", "");
  ASSERT_TRUE(PumpUntil([&] { return app_->TrackingActive(); }));
  RunWorkload();
  ASSERT_TRUE(
      PumpUntil([&] { return fs::exists(dir_ / "file_log.txt"); }, std::chrono::seconds(30)));

  // The server comes back: the run's own renewal signs in, and what waited in the spool goes
  // out under the session it opened, as do the records made after it.
  ASSERT_TRUE(server_.Start(
      {"--db", (dir_ / "server.db").string(), "--webapp", QM_WEBAPP_DIR, "--listen", address},
      (dir_ / "server.log").string()))
      << server_.Log();
  ASSERT_TRUE(
      PumpUntil([&] { return GetSessionState().sid.load() != 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(
      PumpUntil([&] { return !fs::exists(dir_ / "file_log.txt"); }, std::chrono::seconds(60)));
  RunWorkload();
  app_->RequestStop();
  ASSERT_TRUE(PumpUntil([&] { return !app_->TrackingActive(); }, std::chrono::seconds(60)));

  const RunTotals totals = GetLastRunTotals();
  EXPECT_GT(totals.resent, 0);
  EXPECT_EQ(totals.refused, 0);
  EXPECT_EQ(totals.lost, 0);
  EXPECT_FALSE(fs::exists(dir_ / "file_log.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "file_log.bad.txt"));
  // Every record once, all under the session of the sign-in.
  const int sid = GetSessionState().sid.load();
  EXPECT_EQ(
      StoredRecords(),
      (std::vector<std::pair<int, int>>{{sid, static_cast<int>(totals.sent + totals.resent)}}))
      << server_.Log();
}

}  // namespace
