// The window keeps answering while the server is slow: a sign-in or a close waiting on a server
// that does not answer leaves the main loop dispatching and the page responsive, requests keep the
// order the page made them in, and closing the window during a run asks first (unless a signal
// closes it).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "PageServer.h"
#include "WindowDriver.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "eventlog/EventLogger.h"
#include "eventlog/LiveEventSource.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"

using window_test::Eval;
using window_test::PumpUntil;

namespace {

const char kPage[] = R"(<!doctype html>
<html><head><title>responsive</title><script>
window.order = [];
window.replies = {};
function recvMessage(text) {}
function cb(tag) {
  return function (payload) {
    window.order.push(tag);
    (window.replies[tag] = window.replies[tag] || []).push(payload);
  };
}
</script></head><body>responsive</body></html>)";

// Counts the ticks of a 10 ms timeout source of the default main context while it lives.
class TickCounter {
 public:
  TickCounter()
      : source_(g_timeout_add(
            10,
            [](gpointer data) -> gboolean {
              ++*static_cast<int*>(data);
              return G_SOURCE_CONTINUE;
            },
            &ticks_)) {}
  ~TickCounter() { g_source_remove(source_); }
  int ticks() const { return ticks_; }

 private:
  int ticks_ = 0;
  guint source_;
};

// The close-confirmation dialog, when one is showing.
GtkWidget* ConfirmDialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

class ResponsiveTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new window_test::PageServer();
    server_->AddPage("/test/page.html", kPage);
    server_->SetSessionAnswer("right", "0|77|5|tok-r");
    SetEventSourceFactory([] { return CreateLiveEventSource(); });
  }
  static void TearDownTestSuite() {
    SetEventSourceFactory({});
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    {
      SessionState& session = GetSessionState();
      std::lock_guard<std::mutex> lock(session.mutex);
      session.server_uri = server_->Url("");
    }
    GetSessionState().last_auth_check_time = 0;
    requests_before_ = server_->SessionRequests().size();
    app_ = std::make_unique<SimpleApp>();
    app_->OnContextInitialized(server_->Url("/test/page.html"));
    ASSERT_TRUE(PumpUntil([&] { return handler()->GetCurrentBrowser() != nullptr; }));
  }

  void TearDown() override {
    server_->HoldSessionRequests(false);
    app_.reset();
  }

  SimpleHandler* handler() const { return app_->handler(); }
  WebKitWebView* view() const { return handler()->browsers().front().get(); }
  GtkWindow* window() const { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))); }

  // The session requests of this test, by mode.
  std::vector<std::string> Modes() const {
    std::vector<std::string> modes;
    const auto all = server_->SessionRequests();
    for (size_t i = requests_before_; i < all.size(); ++i) {
      modes.push_back(nlohmann::json::parse(all[i]).value("mode", "?"));
    }
    return modes;
  }
  // A run's dispatcher may renew the session meanwhile (a login of its own): only logouts count.
  int Logouts() const {
    const auto modes = Modes();
    return static_cast<int>(std::count(modes.begin(), modes.end(), "logout"));
  }

  // The main loop goes on: a timeout source ticks, and the page evaluates script.
  void ExpectLoopDispatching(const TickCounter& counter) {
    const int before = counter.ticks();
    EXPECT_TRUE(PumpUntil([&] { return counter.ticks() >= before + 20; }, std::chrono::seconds(5)))
        << "the main loop stopped dispatching";
    EXPECT_EQ(Eval(view(), "String(6 * 7)"), "42");
  }

  void StartRun() {
    ASSERT_EQ(
        Eval(view(), "cefSendToEventLogger('start', 'no-such-process', '', '5', cb('start'))"),
        "success");
    ASSERT_EQ(window_test::EvalUntil(view(), "String(window.order.includes('start'))", "true"),
              "true");
    ASSERT_TRUE(app_->TrackingActive());
  }

  static window_test::PageServer* server_;
  size_t requests_before_ = 0;
  std::unique_ptr<SimpleApp> app_;
};
window_test::PageServer* ResponsiveTest::server_ = nullptr;

TEST_F(ResponsiveTest, SignInOnAHangingServerKeepsTheLoopAndTheRequestOrder) {
  TickCounter counter;
  server_->HoldSessionRequests(true);
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('login', 'alice', 'right', cb('login'))"),
            "success");
  // A logout asked while the sign-in hangs must not overtake it: it would be undone by it.
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('logout', cb('logout'))"), "success");
  ASSERT_TRUE(PumpUntil([&] { return Modes().size() == 1; }));
  ExpectLoopDispatching(counter);
  EXPECT_EQ(Eval(view(), "JSON.stringify(window.order)"), "[]");

  server_->HoldSessionRequests(false);
  EXPECT_EQ(window_test::EvalUntil(view(), "JSON.stringify(window.order)", R"(["login","logout"])"),
            R"(["login","logout"])");
  EXPECT_NE(Eval(view(), "window.replies.login[0]").find("\"userId\":\"5\""), std::string::npos);
  EXPECT_EQ(GetSessionState().user_id.load(), 0);
  EXPECT_EQ(GetSessionState().sid.load(), 0);
  EXPECT_EQ(Modes(), std::vector<std::string>{"login"});
}

TEST_F(ResponsiveTest, CloseWaitingForAHangingLogoutKeepsTheLoopAndTheWindow) {
  TickCounter counter;
  server_->HoldSessionRequests(true);
  gtk_window_close(window());
  ASSERT_TRUE(PumpUntil([&] { return Modes() == std::vector<std::string>{"logout"}; }));
  ExpectLoopDispatching(counter);
  EXPECT_EQ(handler()->browsers().size(), 1u) << "the window went before the logout was answered";
  // Asking again while the close is under way starts nothing new.
  gtk_window_close(window());

  server_->HoldSessionRequests(false);
  EXPECT_TRUE(PumpUntil([&] { return handler()->browsers().empty(); }));
  EXPECT_EQ(Modes(), std::vector<std::string>{"logout"});
}

TEST_F(ResponsiveTest, ClosingDuringARunAsksFirst) {
  StartRun();
  gtk_window_close(window());
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (dialog = ConfirmDialog()) != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window());
  // The question leaves the loop running.
  TickCounter counter;
  ExpectLoopDispatching(counter);

  // Keep tracking: the window, the run and the session stay.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(PumpUntil([] { return ConfirmDialog() == nullptr; }));
  EXPECT_EQ(handler()->browsers().size(), 1u);
  EXPECT_TRUE(app_->TrackingActive());
  EXPECT_EQ(Logouts(), 0);

  // The close button again, and "Stop and close": the run ends, then the logout, then the window.
  gtk_window_close(window());
  ASSERT_TRUE(PumpUntil([&] { return (dialog = ConfirmDialog()) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(PumpUntil([&] { return handler()->browsers().empty(); }));
  EXPECT_FALSE(app_->TrackingActive());
  EXPECT_EQ(Logouts(), 1);
  EXPECT_EQ(ConfirmDialog(), nullptr);
}

TEST_F(ResponsiveTest, CloseWithoutAskingDuringARun) {
  struct Case {
    const char* name;
    bool question_open;  // the close button was pressed first and its question is still open
    bool from_page;      // the page's window.close() instead of a signal
  } cases[] = {
      {"signal", false, false},
      {"signal while the question is open", true, false},
      {"the page's window.close()", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (handler()->browsers().empty()) {
      handler()->CreateBrowser(server_->Url("/test/page.html"));
      ASSERT_TRUE(PumpUntil([&] { return handler()->GetCurrentBrowser() != nullptr; }));
    }
    requests_before_ = server_->SessionRequests().size();
    StartRun();
    if (c.question_open) {
      gtk_window_close(window());
      ASSERT_TRUE(PumpUntil([] { return ConfirmDialog() != nullptr; }));
    }
    if (c.from_page) {
      Eval(view(), "window.close(); 'ok'");
    } else {
      handler()->CloseAllBrowsers();
    }
    EXPECT_TRUE(PumpUntil([&] { return handler()->browsers().empty(); }));
    EXPECT_EQ(ConfirmDialog(), nullptr);
    EXPECT_FALSE(app_->TrackingActive());
    EXPECT_EQ(Logouts(), 1);
  }
}

}  // namespace

TEST_F(ResponsiveTest, CloseAgainstAHangingServerEndsWithinTheStopBudget) {
  const std::chrono::milliseconds budget = GetStopBudget().budget();
  GetStopBudget().set_budget(std::chrono::seconds(1));
  server_->HoldSessionRequests(true);
  gtk_window_close(window());
  // The logout is cut when the budget runs out, though the server still holds it (its own time-out
  // is a minute).
  EXPECT_TRUE(PumpUntil([&] { return handler()->browsers().empty(); }, std::chrono::seconds(30)))
      << "the close waited past its stop budget";
  EXPECT_EQ(Modes(), std::vector<std::string>{"logout"});
  GetStopBudget().set_budget(budget);
}
