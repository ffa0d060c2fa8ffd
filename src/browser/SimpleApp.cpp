#include "browser/SimpleApp.h"

#include <webkit2/webkit2.h>

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "browser/PageUrl.h"
#include "browser/SimpleHandler.h"
#include "common/DebugLog.h"
#include "session/SessionState.h"

namespace {

// A message on its way to the main thread; the idle source owns it.
struct PendingMessage {
  std::string name;
  std::string text;
};

void DeliverPending(PendingMessage* pending) {
  SimpleHandler* handler = SimpleHandler::GetInstance();
  WebKitWebView* browser = handler != nullptr ? handler->GetCurrentBrowser() : nullptr;
  if (browser == nullptr) return;
  // Message texts travel as GVariant strings, which must be UTF-8: a stray byte (a token from a
  // misbehaving server) becomes U+FFFD instead of failing the whole message.
  std::unique_ptr<char, decltype(&g_free)> text(g_utf8_make_valid(pending->text.c_str(), -1),
                                                &g_free);
  const char* argv[] = {text.get()};
  // The message takes the floating parameter variant; the view sinks the floating message.
  WebKitUserMessage* message =
      webkit_user_message_new(pending->name.c_str(), g_variant_new_strv(argv, 1));
  webkit_web_view_send_message_to_page(browser, message, nullptr, nullptr, nullptr);
}

gboolean DeliverOnMainThread(gpointer data) noexcept {
  // An idle callback of GLib: nothing may be thrown through it.
  try {
    DeliverPending(static_cast<PendingMessage*>(data));
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] SimpleApp::sendMessageToRenderer() - %s", e.what());
  }
  return G_SOURCE_REMOVE;
}

void FreePendingMessage(gpointer data) {
  delete static_cast<PendingMessage*>(data);
}

}  // namespace

SimpleApp::SimpleApp(std::string notrace) : notrace_(std::move(notrace)) {
  DebugLog(3, "[CEF] SimpleApp::SimpleApp()");
  SessionState& session = GetSessionState();
  std::lock_guard<std::mutex> lock(session.mutex);
  if (session.server_uri.empty()) session.server_uri = QM_DEFAULT_SERVER_URI;
}

SimpleApp::~SimpleApp() {
  DebugLog(3, "[CEF] SimpleApp::~SimpleApp()");
  StopRunAndWait();
}

void SimpleApp::OnContextInitialized(const std::string& url_switch, bool signin_failed) {
  handler_ = std::make_unique<SimpleHandler>();
  handler_->SetApp(this);
  std::string url;
  {
    SessionState& session = GetSessionState();
    std::lock_guard<std::mutex> lock(session.mutex);
    url = BuildPageUrl(url_switch, session.server_uri, session.sessionToken, signin_failed);
  }
  DebugLog(3, "[CEF] SimpleApp::OnContextInitialized() - url[%s]", MaskSessionToken(url).c_str());
  handler_->CreateBrowser(url);
}

void SimpleApp::StartThread(const std::string& pname, const std::string& filepath,
                            std::optional<int32_t> sid) {
  DebugLog(3, "[CEF] SimpleApp::StartThread() pname[%s] filepath[%s]", pname.c_str(),
           filepath.c_str());
  std::lock_guard<std::mutex> lock(run_mutex_);
  if (run_ && !run_->ended()) {
    DebugLog(3,
             "[CEF] SimpleApp::StartThread() refused: the thread of the last run is still going");
    return;
  }
  // The earlier run thread has finished its run and at most has its return left.
  if (run_thread_.joinable()) run_thread_.join();
  auto run = std::make_shared<TrackingRun>(this, notrace_);
  std::atomic_store(&run_, run);
  // The thread owns its copies: the page request that asked for the run is gone when we return.
  run_thread_ = std::thread([run, pname, filepath, sid] { run->Run(pname, filepath, sid); });
}

void SimpleApp::RequestStop() {
  if (std::shared_ptr<TrackingRun> run = std::atomic_load(&run_)) run->RequestStop();
}

bool SimpleApp::TrackingActive() {
  std::shared_ptr<TrackingRun> run = std::atomic_load(&run_);
  return run && run->active();
}

void SimpleApp::StopRunAndWait() {
  std::lock_guard<std::mutex> lock(run_mutex_);
  if (!run_thread_.joinable()) return;
  // The stop goes to the run object itself: one asked before the run reaches its wait is kept.
  run_->RequestStop();
  run_->WaitUntilEnded();
  run_thread_.join();
}

void SimpleApp::sendMessageToRenderer(const std::string& message_name, const std::string& text) {
  DebugLog(3, "[CEF] SimpleApp::sendMessageToRenderer()");
  DebugLog(3, "[CEF] SimpleApp::sendMessageToRenderer() name[%s] message[%s]", message_name.c_str(),
           MaskSessionToken(text).c_str());
  auto* pending = new PendingMessage{message_name, text};
  // On the main thread inside the loop the message goes out now, as the page's own requests
  // expect. From any other thread it waits for the loop: g_main_context_invoke would run it on
  // the calling thread whenever the main thread is not inside the loop, and GTK and WebKit must
  // only be touched on the main thread. A message queued after the loop has ended is never sent.
  if (g_main_context_is_owner(g_main_context_default())) {
    DeliverOnMainThread(pending);
    FreePendingMessage(pending);
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, DeliverOnMainThread, pending, FreePendingMessage);
}
