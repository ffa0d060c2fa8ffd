// The page bridge in a real window: page requests through cefSendToEventLogger, replies to the
// filed callbacks, "addLog" into recvMessage, reloads, load errors and the caption.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <climits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "PageServer.h"
#include "WindowDriver.h"
#include "browser/SimpleApp.h"
#include "browser/SimpleHandler.h"
#include "eventlog/EventLogger.h"
#include "eventlog/LiveEventSource.h"
#include "session/SessionState.h"

using window_test::Eval;
using window_test::EvalUntil;
using window_test::PumpUntil;

namespace {

// The test page records what the window sends it. cb(tag) makes a callback that appends its
// payload to replies[tag], so several callbacks can share a tag and a test can tell by tag which
// one was called. repliesOf gives "[]" for a tag that received nothing.
const char kTestPage[] = R"(<!doctype html>
<html><head><title>bridge test</title><meta charset="utf-8"><script>
window.received = [];
function recvMessage(text) { window.received.push(text); }
window.replies = {};
function cb(tag) {
  return function (payload) { (window.replies[tag] = window.replies[tag] || []).push(payload); };
}
function repliesOf(tag) { return JSON.stringify(window.replies[tag] || []); }
</script></head><body>bridge test</body></html>)";

// A page with a sub-frame that files its own "logout" callback as soon as it has loaded.
const char kFramedPage[] = R"(<!doctype html>
<html><head><title>framed</title><script>
window.replies = {};
function cb(tag) {
  return function (payload) { (window.replies[tag] = window.replies[tag] || []).push(payload); };
}
function repliesOf(tag) { return JSON.stringify(window.replies[tag] || []); }
</script></head><body><iframe id="sub" srcdoc="<script>
cefSendToEventLogger('logout', function (p) { parent.cb('frame')(p); });
parent.frameFiled = true;
</script>"></iframe></body></html>)";

// The login tests expect the third field back as userId and the fourth as sessionToken. The token
// holds a quote and a backslash, so it survives only if the reply is escaped as JSON.
const char kLoginOk[] = "0|77|5|tok&\"en\\+/#1";

// Gives each test a fresh SimpleApp with the test page loaded, over one PageServer shared by the
// whole suite. The server's record of session requests therefore grows from test to test, and the
// session state is also shared, so a test that counts requests must compare with an earlier count.
class BridgeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new window_test::PageServer();
    server_->AddPage("/test/page.html", kTestPage);
    server_->AddPage("/test/framed.html", kFramedPage);
    server_->SetSessionAnswer("right", kLoginOk);
    // Runs read the live activity of this machine, as the window's runs do.
    SetEventSourceFactory([] { return CreateLiveEventSource(); });
  }
  static void TearDownTestSuite() {
    // The empty function takes back the factory set for this suite.
    SetEventSourceFactory({});
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    {
      // The port is picked at run time, so the session must be pointed at this server before the
      // window opens. The inner block drops the lock before any window code runs.
      SessionState& session = GetSessionState();
      std::lock_guard<std::mutex> lock(session.mutex);
      session.server_uri = server_->Url("");
    }
    GetSessionState().last_auth_check_time = 0;
    app_ = std::make_unique<SimpleApp>();
    OpenWindow(server_->Url("/test/page.html"));
  }

  // The app goes after each test, and so before the suite deletes the server its pages came from.
  void TearDown() override { app_.reset(); }

  void OpenWindow(const std::string& url) {
    app_->OnContextInitialized(url);
    // A failed assertion here only returns from this helper. Called as the last step of SetUp, it
    // still keeps the test body from running, as GoogleTest skips the body after a fatal failure
    // in SetUp.
    ASSERT_TRUE(PumpUntil([&] { return handler()->GetCurrentBrowser() != nullptr; }))
        << "the page did not finish loading";
  }

  SimpleHandler* handler() const { return app_->handler(); }
  // The front of the list is the window opened by SetUp; a popup is added behind it, so this keeps
  // naming the main page.
  WebKitWebView* view() const { return handler()->browsers().front().get(); }

  // The payloads the page's callbacks under tag received, once there are `count` of them.
  std::vector<std::string> WaitForReplies(const std::string& tag, size_t count) {
    // The count is a total since the page loaded, not a number of new replies: to wait for a
    // second reply, pass 2. An Eval error is not valid JSON, so it leaves the last good list in
    // place. On a timeout the shorter list is returned, which is why callers check the size.
    std::vector<std::string> replies;
    PumpUntil([&] {
      auto parsed = nlohmann::json::parse(Eval(view(), "repliesOf('" + tag + "')"), nullptr, false);
      replies = parsed.is_array() ? parsed.get<std::vector<std::string>>() : replies;
      return replies.size() >= count;
    });
    return replies;
  }

  static window_test::PageServer* server_;
  std::unique_ptr<SimpleApp> app_;
};
window_test::PageServer* BridgeTest::server_ = nullptr;

// Each malformed call must return undefined, file no callback and send nothing. Since nothing can
// be awaited for a declined call, an accepted logout follows them, and its reply shows that the
// bridge still works before the absence of other effects is checked.
TEST_F(BridgeTest, DeclinedCallsYieldUndefinedAndReachNothing) {
  struct Case {
    const char* name;
    const char* call;
  } cases[] = {
      {"unknown name", "cefSendToEventLogger('bogus', cb('x'))"},
      {"name in another case", "cefSendToEventLogger('Login', 'u', 'right', cb('x'))"},
      {"number as name", "cefSendToEventLogger(5, cb('x'))"},
      {"no arguments", "cefSendToEventLogger()"},
      {"login without callback", "cefSendToEventLogger('login', 'u', 'right')"},
      {"login with a string as callback", "cefSendToEventLogger('login', 'u', 'right', 'cb')"},
      {"start one argument short", "cefSendToEventLogger('start', 'a', 'b', cb('x'))"},
      {"stop without callback", "cefSendToEventLogger('stop')"},
      {"logout with an object as callback", "cefSendToEventLogger('logout', {})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(view(), "String(" + std::string(c.call) + ")"), "undefined");
  }
  // A later accepted request still goes through, and the declined login above never did.
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('logout', cb('logout'))"), "success");
  EXPECT_EQ(WaitForReplies("logout", 1),
            std::vector<std::string>{R"({"return_code":0, "return_message": "success"})"});
  // The record covers the whole suite, so this needs the test to run before those that log in.
  EXPECT_TRUE(server_->SessionRequests().empty());
  // The calls above that passed a callback used the tag x, so a single key, logout, means none of
  // them was answered.
  EXPECT_EQ(Eval(view(), "JSON.stringify(Object.keys(window.replies))"), "[\"logout\"]");
}

TEST_F(BridgeTest, LoginRepliesReachTheFirstLoginCallback) {
  // Capture starts before the first login so that the log lines of both logins land in the file.
  window_test::StderrCapture log;
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('login', 'alice', 'right', cb('first'))"),
            "success");
  auto replies = WaitForReplies("first", 1);
  ASSERT_EQ(replies.size(), 1u);
  // The token is handed to the page whole, whatever characters it holds.
  EXPECT_EQ(
      replies[0],
      R"({"return_code":0, "return_message": "success", "data": {"userId":"5", "sessionToken": "tok&\"en\\+/#1"}})");
  // Parsing undoes the JSON escapes, so this compares the token exactly as the server sent it.
  EXPECT_EQ(nlohmann::json::parse(replies[0])["data"]["sessionToken"], "tok&\"en\\+/#1");

  // A second login files nothing new: its reply, a failure this time, goes to the first callback.
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('login', 'alice', 'wrong', cb('second'))"),
            "success");
  replies = WaitForReplies("first", 2);
  ASSERT_EQ(replies.size(), 2u);
  // No answer was set for this password, so the server says "3", which the page sees as return
  // code 1000.
  EXPECT_EQ(replies[1], R"({"return_code":1000, "return_message": "fail"})");
  EXPECT_EQ(Eval(view(), "repliesOf('second')"), "[]");

  // The log names the user but never the password or the token.
  const std::string text = log.Text();
  EXPECT_NE(text.find("arg1[alice] arg2[***]"), std::string::npos);
  EXPECT_NE(text.find("\"sessionToken\": \"***\""), std::string::npos);
  // The start of the token is enough to look for: it stands before the characters that escaping
  // would change, so an escaped copy would be found too.
  for (const char* secret : {"right", "wrong", "tok&"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

TEST_F(BridgeTest, StartThenStopReachTheirCallbacks) {
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('start', 'no-such-process', '', '12', cb('start'))"),
            "success");
  EXPECT_EQ(
      WaitForReplies("start", 1),
      std::vector<std::string>{R"({"return_code": "0", "return_message": "Service Started"})"});
  EXPECT_EQ(GetSessionState().sid.load(), 12);
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('stop', cb('stop'))"), "success");
  EXPECT_EQ(
      WaitForReplies("stop", 1),
      std::vector<std::string>{R"({"return_code": "0", "return_message": "Service Stopped"})"});
  // The reply to stop is not taken as the end of the run; the test also waits until tracking is no
  // longer active.
  EXPECT_TRUE(PumpUntil([&] { return !app_->TrackingActive(); }));
}

// The payloads hold what could break a text on its way into a script: quotes, backslashes, line
// breaks, non-ASCII characters, a closing script tag and a length of over 5000 bytes.
TEST_F(BridgeTest, AddLogPayloadsReachRecvMessageUnchanged) {
  std::vector<std::string> payloads = {
      R"({"type": "eventlog", "data": {"count": 200, "total": 1400, "left": 3, "size": 0.52}})",
      R"({"type": "auth", "data": {"return_code": "1", "return_message": "Auth failed"}})",
      R"(back\slash \" and "quotes" \\)",
      "line one\nline two\r\n\ttabbed",
      "non-ASCII: \xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97",
      "</script><script>window.injected = 1</script>",
      std::string(5000, 'x') + "\"end\"",
  };
  std::vector<std::string> expected = payloads;
  // A byte that is no UTF-8 cannot travel as text; it arrives as U+FFFD, the rest intact.
  payloads.push_back("stray \xff byte");
  expected.push_back("stray \xef\xbf\xbd byte");
  // Sent from another thread, as the dispatcher does.
  std::thread sender([&] {
    for (const std::string& p : payloads) app_->sendMessageToRenderer("addLog", p);
  });
  // Nothing pumps the main loop during this join, so sendMessageToRenderer must return without
  // waiting for the GTK thread. Joining first also means that all the messages were handed over
  // before the polling starts.
  sender.join();
  std::vector<std::string> received;
  PumpUntil([&] {
    auto parsed = nlohmann::json::parse(Eval(view(), "JSON.stringify(window.received)"));
    received = parsed.get<std::vector<std::string>>();
    return received.size() >= payloads.size();
  });
  // Comparing whole vectors also checks the order and that nothing arrived twice.
  EXPECT_EQ(received, expected);
  // The script tag in the payload would have set this to 1 had it been run as markup.
  EXPECT_EQ(Eval(view(), "String(window.injected)"), "undefined");
}

TEST_F(BridgeTest, ReloadedPageCallbacksReceiveReplies) {
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('logout', cb('before'))"), "success");
  ASSERT_EQ(WaitForReplies("before", 1).size(), 1u);

  webkit_web_view_reload(view());
  // This tells the new document from the old one: the old page gives "1", as it holds the tag
  // before, and a document whose script has not run gives "undefined". Only the fresh page gives
  // "0".
  ASSERT_EQ(EvalUntil(view(), "String(window.replies && Object.keys(window.replies).length)", "0"),
            "0");
  ASSERT_TRUE(PumpUntil([&] { return handler()->GetCurrentBrowser() != nullptr; }));
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('logout', cb('after'))"), "success");
  EXPECT_EQ(WaitForReplies("after", 1).size(), 1u);
  // Within the reloaded page the first filing wins again.
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('logout', cb('later'))"), "success");
  EXPECT_EQ(WaitForReplies("after", 2).size(), 2u);
  EXPECT_EQ(Eval(view(), "repliesOf('later')"), "[]");
}

TEST_F(BridgeTest, CaptionFollowsThePageTitle) {
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view())));
  // The title reaches the window through the main loop, so both checks pump instead of reading the
  // caption once.
  EXPECT_TRUE(
      PumpUntil([&] { return std::string(gtk_window_get_title(window)) == "bridge test"; }));
  Eval(view(), "document.title = 'Tracking \u00e9 42'");
  EXPECT_TRUE(
      PumpUntil([&] { return std::string(gtk_window_get_title(window)) == "Tracking \u00e9 42"; }));
}

TEST_F(BridgeTest, UnresolvableHostShowsTheErrorPage) {
  // The .invalid domain is reserved and never resolves, so the load fails without depending on a
  // real host.
  const std::string url = "http://quillmark-no-such-host.invalid/tracker/webapp/";
  webkit_web_view_load_uri(view(), url.c_str());
  std::string text;
  PumpUntil([&] {
    // Until the error page has its heading the script yields an empty string, and the polling goes
    // on.
    text =
        Eval(view(), "document.querySelector('h2') ? document.querySelector('h2').innerText : ''");
    return text.find("Failed to load URL") != std::string::npos;
  });
  EXPECT_NE(text.find("Failed to load URL " + url + " with error "), std::string::npos) << text;
  // The message must end with a negative code in brackets and a full stop: "(-6)." matches, "(6)."
  // does not.
  EXPECT_TRUE(std::regex_search(text, std::regex("with error .+ \\(-[0-9]+\\)\\.$"))) << text;
}

}  // namespace

namespace {

TEST_F(BridgeTest, SubFrameFilesUnderThePageKeyUntilItGoes) {
  webkit_web_view_load_uri(view(), server_->Url("/test/framed.html").c_str());
  // The sub-frame sets frameFiled after its own call, so once this is true its callback is known
  // to be filed before the main frame's.
  ASSERT_EQ(EvalUntil(view(), "String(window.frameFiled === true)", "true"), "true");
  EXPECT_EQ(
      Eval(view(), "typeof document.getElementById('sub').contentWindow.cefSendToEventLogger"),
      "function");

  // The sub-frame filed first, so the reply to the main frame's request goes to it too.
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('logout', cb('main'))"), "success");
  // The first of the two replies answers the sub-frame's own logout, the second the main frame's
  // request.
  EXPECT_EQ(WaitForReplies("frame", 2).size(), 2u);
  EXPECT_EQ(Eval(view(), "repliesOf('main')"), "[]");

  // Once the sub-frame is gone, the main frame's next filing takes the key.
  Eval(view(), "document.getElementById('sub').remove(); 'ok'");
  // The key need not be free at the moment the element is removed, so each round files again until
  // a reply reaches the main frame. How many rounds that takes is left open.
  EXPECT_TRUE(PumpUntil([&] {
    Eval(view(), "cefSendToEventLogger('logout', cb('main'))");
    return Eval(view(), "repliesOf('main')") != "[]";
  }));
}

TEST_F(BridgeTest, PopupIsASecondBrowserAndClosingItLogsOut) {
  Eval(view(), "window.open('/test/page.html', 'popup', 'width=400,height=300'); 'ok'");
  ASSERT_TRUE(PumpUntil([&] { return handler()->browsers().size() == 2; }));
  // A borrowed pointer: the list owns the view, so it must not be used once the popup has closed.
  WebKitWebView* popup = handler()->browsers().back().get();
  // The popup becomes the current browser some time after it joins the list, and a message sent
  // earlier could go elsewhere.
  ASSERT_TRUE(PumpUntil([&] { return handler()->GetCurrentBrowser() == popup; }));

  // Messages now go to the popup's page.
  app_->sendMessageToRenderer("addLog", "to the popup");
  EXPECT_EQ(EvalUntil(popup, "JSON.stringify(window.received)", "[\"to the popup\"]"),
            "[\"to the popup\"]");
  EXPECT_EQ(Eval(view(), "JSON.stringify(window.received)"), "[]");

  // Earlier tests may have left requests in the shared record, so the logout is counted from here.
  const size_t before = server_->SessionRequests().size();
  Eval(popup, "window.close(); 'ok'");
  ASSERT_TRUE(PumpUntil([&] { return handler()->browsers().size() == 1; }));
  // The main window is still open, but it does not become current again when the popup closes.
  EXPECT_EQ(handler()->GetCurrentBrowser(), nullptr);
  const auto requests = server_->SessionRequests();
  // There is no pumping before this check: the logout must already have reached the server when
  // the popup leaves the list.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_NE(requests.back().find("\"mode\":\"logout\""), std::string::npos) << requests.back();
}

}  // namespace

namespace {

TEST_F(BridgeTest, StartSetsTheSidTextAsItsRunBegins) {
  // The cases depend on their order. Leading digits count, so "42xyz" gives 42; "-5" is not taken
  // and leaves the 42 of the case before. Text without a number gives 0, a leading space is
  // skipped, and a number too large is cut to INT32_MAX.
  struct Case {
    const char* sid_text;
    int32_t expected;
  } cases[] = {
      {"42xyz", 42}, {"-5", 42}, {"", 0}, {"abc", 0}, {" 7", 7}, {"99999999999", INT32_MAX},
  };
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid_text);
    Eval(view(), std::string("cefSendToEventLogger('start', 'no-such-process', '', '") +
                     c.sid_text + "', cb('start'))");
    // The page is not reloaded between cases, so replies pile up under one tag: the third start is
    // answered when there are three.
    ASSERT_EQ(WaitForReplies("start", ++runs).size(), runs);
    EXPECT_EQ(GetSessionState().sid.load(), c.expected);
    // The next start is taken only once this run's thread is over.
    std::atomic<bool> over{false};
    // StopRunAndWait blocks, so it gets its own thread while this one keeps the main loop running
    // for whatever the run still sends to the window.
    std::thread stopper([&] {
      app_->StopRunAndWait();
      over = true;
    });
    // This must not be an ASSERT: returning early would destroy a thread that has not been joined,
    // which ends the whole program.
    EXPECT_TRUE(PumpUntil([&] { return over.load(); }));
    stopper.join();
  }
}

TEST_F(BridgeTest, StartDuringARunLeavesItsSidAndStartsNoSecondRun) {
  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('start', 'no-such-process', '', '12', cb('start'))"),
            "success");
  ASSERT_EQ(WaitForReplies("start", 1).size(), 1u);

  size_t answered = 0;
  // If these starts were accepted, "42" would set the sid to 42, and "0" and "abc" would set it to
  // 0. "-5" would leave it alone either way, so for that one only the reply count at the end can
  // show a second run.
  for (const char* sid_text : {"42", "0", "-5", "abc"}) {
    SCOPED_TRACE(sid_text);
    Eval(view(), std::string("cefSendToEventLogger('start', 'other', '', '") + sid_text +
                     "', cb('start'))");
    // The window handles the page's requests in order: once the login that follows is answered,
    // the start has been handled.
    Eval(view(), "cefSendToEventLogger('login', 'alice', 'wrong', cb('login'))");
    ASSERT_EQ(WaitForReplies("login", ++answered).size(), answered);
    EXPECT_EQ(GetSessionState().sid.load(), 12) << "a refused start changed the run's sid";
  }

  EXPECT_EQ(Eval(view(), "cefSendToEventLogger('stop', cb('stop'))"), "success");
  EXPECT_EQ(WaitForReplies("stop", 1).size(), 1u);
  EXPECT_TRUE(PumpUntil([&] { return !app_->TrackingActive(); }));
  // The refused starts passed callbacks with the same tag, so a reply to any of them would make
  // this list longer than one. Asking for one reply returns at once with the whole list.
  EXPECT_EQ(WaitForReplies("start", 1).size(), 1u) << "a second run was started";
}

}  // namespace
