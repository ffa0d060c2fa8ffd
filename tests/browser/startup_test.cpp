// What the window shows when things are not ready: with the server down the error page offers
// Retry, tries again by itself and F5 / Ctrl+R reload as in any browser; when the sign-in with the
// account of tracker.conf failed, the web app says so above its sign-in form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PageServer.h"
#include "WindowDriver.h"
#include "browser/ErrorPage.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "session/SessionState.h"

using window_test::Eval;
using window_test::EvalUntil;
using window_test::PumpUntil;

namespace {

const char kPage[] = R"(<!doctype html><html><head><title>startup test</title><script>
function recvMessage(text) {}
</script></head><body>loaded</body></html>)";

// A loopback port nobody listens on (yet).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// A key press as the window gets it from the keyboard.
void PressKey(GtkWidget* window, guint keyval, guint state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_widget_event(window, event);
  gdk_event_free(event);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StartupTest : public testing::Test {
 protected:
  void TearDown() override { app_.reset(); }

  // Opens the window on url and waits until its first load has ended (page or error page).
  void Open(const std::string& url, bool signin_failed = false) {
    app_ = std::make_unique<SimpleApp>();
    app_->OnContextInitialized(url, signin_failed);
    ASSERT_TRUE(PumpUntil([&] { return app_->handler()->GetCurrentBrowser() != nullptr; }));
  }
  WebKitWebView* view() const { return app_->handler()->browsers().front().get(); }
  GtkWidget* window() const { return gtk_widget_get_toplevel(GTK_WIDGET(view())); }

  // Waits for the error page of a refused connection to url.
  void ExpectErrorPage(const std::string& url) {
    const std::string heading = "Failed to load URL " + url + " with error";
    std::string text;
    EXPECT_TRUE(PumpUntil([&] {
      text = Eval(view(),
                  "document.querySelector('h2') ? document.querySelector('h2').innerText : ''");
      return text.find(heading) != std::string::npos;
    })) << text;
    EXPECT_NE(text.find("(-102)"), std::string::npos) << text;
    EXPECT_EQ(Eval(view(), "document.getElementById('retry').textContent"), "Retry");
  }

  bool PageLoaded() {
    return EvalUntil(view(), "document.title", "startup test") == "startup test";
  }

  std::unique_ptr<SimpleApp> app_;
};

TEST_F(StartupTest, ServerDownAtStartIsRetried) {
  enum class Retry { kByItself, kButton, kF5, kCtrlR };
  struct Case {
    const char* name;
    Retry retry;
  } cases[] = {
      {"by itself", Retry::kByItself},
      {"Retry button", Retry::kButton},
      {"F5", Retry::kF5},
      {"Ctrl+R", Retry::kCtrlR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/test/page.html";
    Open(url);
    ExpectErrorPage(url);
    window_test::PageServer server(port);
    server.AddPage("/test/page.html", kPage);
    switch (c.retry) {
      case Retry::kByItself:
        break;
      case Retry::kButton:
        Eval(view(), "document.getElementById('retry').click(); 'ok'");
        break;
      case Retry::kF5:
        PressKey(window(), GDK_KEY_F5, 0);
        break;
      case Retry::kCtrlR:
        PressKey(window(), GDK_KEY_r, GDK_CONTROL_MASK);
        break;
    }
    // The automatic retry comes after kErrorPageRetrySeconds; allow for a slow machine.
    EXPECT_TRUE(PageLoaded()) << Eval(view(), "document.body.innerText");
    app_.reset();
  }
}

TEST_F(StartupTest, ReloadKeys) {
  window_test::PageServer server;
  server.AddPage("/test/page.html", kPage);
  Open(server.Url("/test/page.html"));
  struct Case {
    const char* name;
    guint keyval;
    guint state;
    bool reloads;
  } cases[] = {
      {"F5", GDK_KEY_F5, 0, true},
      {"Shift+F5", GDK_KEY_F5, GDK_SHIFT_MASK, true},
      {"Ctrl+R", GDK_KEY_r, GDK_CONTROL_MASK, true},
      {"Ctrl+Shift+R", GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK, true},
      {"Ctrl+Alt+R is not a reload", GDK_KEY_r, GDK_CONTROL_MASK | GDK_MOD1_MASK, false},
      {"R alone is not a reload", GDK_KEY_r, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PageLoaded());
    Eval(view(), "window.marker = 1; 'ok'");
    PressKey(window(), c.keyval, c.state);
    if (c.reloads) {
      EXPECT_EQ(EvalUntil(view(), "String(window.marker)", "undefined"), "undefined");
    } else {
      // A key that is no reload goes to the page as any other: the page is still the same one
      // after a round trip through it.
      EXPECT_EQ(Eval(view(), "String(window.marker)"), "1");
    }
  }
}

TEST_F(StartupTest, FailedStartupSignInIsExplainedOnThePage) {
  window_test::PageServer server;
  // Every file of the web app, as the server serves them.
  for (const auto& entry : std::filesystem::directory_iterator(QM_WEBAPP_DIR)) {
    const std::string name = entry.path().filename().string();
    const std::string type = name.substr(name.rfind('.')) == ".js"    ? "text/javascript"
                             : name.substr(name.rfind('.')) == ".css" ? "text/css"
                                                                      : "text/html; charset=utf-8";
    const std::string content = ReadFile(std::filesystem::path(QM_WEBAPP_DIR) / name);
    ASSERT_FALSE(content.empty()) << name;
    server.AddPage(name == "index.html" ? "/tracker/webapp/" : "/tracker/webapp/" + name, content,
                   type);
  }
  {
    SessionState& session = GetSessionState();
    std::lock_guard<std::mutex> lock(session.mutex);
    session.server_uri = server.Url("");
    session.sessionToken.clear();
  }
  struct Case {
    const char* name;
    bool signin_failed;
    bool explained;
  } cases[] = {
      {"sign-in with tracker.conf failed", true, true},
      {"no account in tracker.conf", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("", c.signin_failed);
    ASSERT_EQ(EvalUntil(view(), "String(!document.getElementById('login-view').hidden)", "true"),
              "true");
    const std::string said = Eval(view(), "document.getElementById('login-error').textContent");
    EXPECT_EQ(said.find("tracker.conf") != std::string::npos, c.explained) << said;
    app_.reset();
  }
}

}  // namespace
