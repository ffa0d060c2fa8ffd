/*
 * Connects the signals of the tracker window and its popups to one handler, and carries out what
 * the pages ask for. GTK and WebKit call the free functions below, which pass each event through
 * Guarded or straight on to GTK. Page requests are queued on worker_, so they take effect in the
 * order they came; just the work parts of login and close leave the main thread. A close runs from
 * RequestClose, perhaps through a question, to DoClose, whose queued step destroys the window; the
 * window's "destroy" signal then reaches OnBeforeClose, which forgets the view and ends the main
 * loop after the last one.
 */
#include "browser/SimpleHandler.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "browser/ErrorPage.h"
#include "browser/PageUrl.h"
#include "browser/SimpleApp.h"
#include "browser/WebExtensionDir.h"
#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"

namespace {

// Set by the constructor and cleared by the destructor; SimpleApp reaches the handler through it
// when it delivers a message to the page.
SimpleHandler* current_handler = nullptr;  // main thread only

constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 700;
constexpr char kWindowCaption[] = "quillmark";
constexpr char kLogoutReply[] = "{\"return_code\":0, \"return_message\": \"success\"}";
constexpr char kLoginFailureReply[] = "{\"return_code\":1000, \"return_message\": \"fail\"}";

// The sid text of a "start" read as atoi reads it (blanks, sign, leading digits; 0 without any),
// but held to the 32-bit range instead of overflowing.
int32_t ParseSidText(const std::string& text) {
  errno = 0;
  // On overflow strtoll itself stops at the limits of long long, so the clamp below still sees a
  // value of the right sign: "99999999999" gives 2147483647 and "abc" gives 0.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Copies the strings out of the message, so they outlive it in the queued steps. Parameters that
// are absent or not a string array give an empty list, which then fails the argument counts that
// "start" and "login" require.
std::vector<std::string> MessageArguments(WebKitUserMessage* message) {
  std::vector<std::string> args;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING_ARRAY)) return args;
  gsize n = 0;
  const gchar** strv = g_variant_get_strv(params, &n);
  for (gsize i = 0; i < n; ++i) args.emplace_back(strv[i]);
  // Only the array is freed: g_variant_get_strv allocates that, while the strings in it still
  // belong to the variant.
  g_free(strv);
  return args;
}

// Signal handlers: the barrier between GTK's C callbacks and the handler. Nothing may be thrown
// through GTK; an exception here is a broken invariant, so it is logged and the process ends.
template <typename F>
auto Guarded(const char* where, F&& f) noexcept -> decltype(f()) {
  // Works for callbacks with and without a result, since returning a void call is allowed here. An
  // exception not derived from std::exception passes the catch and ends the process at the
  // noexcept boundary, without a log line.
  try {
    return f();
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] %s - %s", where, e.what());
    // Flushed by hand because abort runs no destructors and no exit handlers.
    FlushDebugLog();
    std::abort();
  }
}

gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  return Guarded("SimpleHandler user-message-received", [&] {
    const char* name = webkit_user_message_get_name(message);
    static_cast<SimpleHandler*>(self)->OnProcessMessageReceived(view, name != nullptr ? name : "",
                                                                MessageArguments(message));
    // TRUE tells WebKit the message was handled. Answers do not use WebKit's reply to this
    // message; they go back later as messages of their own through SimpleApp.
    return TRUE;
  });
}

void OnNotifyTitle(WebKitWebView* view, GParamSpec*, gpointer self) {
  Guarded("SimpleHandler notify::title", [&] {
    static_cast<SimpleHandler*>(self)->OnTitleChange(view, webkit_web_view_get_title(view));
  });
}

// Redirects and commits are ignored. WebKit also reports a failed load as finished after
// "load-failed", so a view whose load failed becomes current as well.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  Guarded("SimpleHandler load-changed", [&] {
    if (event == WEBKIT_LOAD_STARTED)
      static_cast<SimpleHandler*>(self)->OnLoadingStateChange(view, true);
    if (event == WEBKIT_LOAD_FINISHED)
      static_cast<SimpleHandler*>(self)->OnLoadingStateChange(view, false);
  });
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                      gpointer self) {
  return Guarded("SimpleHandler load-failed", [&] {
    static_cast<SimpleHandler*>(self)->OnLoadError(view, error, failing_uri);
    // TRUE keeps WebKit from showing its own error page, also for a cancelled load, where
    // OnLoadError shows nothing.
    return TRUE;
  });
}

// WebKit loads the requested address into the view returned here, so the popup path never starts a
// load itself.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction*, gpointer self) {
  return Guarded("SimpleHandler create",
                 [&] { return static_cast<SimpleHandler*>(self)->OnCreatePopup(view); });
}

void OnReadyToShow(WebKitWebView* view, gpointer) {
  gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Relies on AttachView having made the view the direct and only child of its window. Gives null
// for an empty window or one with another child.
WebKitWebView* ViewOf(GtkWidget* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// The window's close button (or the window manager): the handler closes the window itself once
// its close steps are done, so GTK is always told to keep it.
gboolean OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
  return Guarded("SimpleHandler delete-event", [&] {
    WebKitWebView* view = ViewOf(window);
    if (view != nullptr) static_cast<SimpleHandler*>(self)->RequestClose(view, true);
    // Without a view there is nothing for the handler to close, so FALSE lets GTK destroy the
    // window by its default.
    return view != nullptr ? TRUE : FALSE;
  });
}

// The page's window.close(): the page means it, so nothing is asked.
void OnViewClose(WebKitWebView* view, gpointer self) {
  Guarded("SimpleHandler close",
          [&] { static_cast<SimpleHandler*>(self)->RequestClose(view, false); });
}

// Connected to the window, this runs before GTK passes the key to the focused widget, so a reload
// key answered with TRUE does not reach the page.
gboolean OnWindowKeyPress(GtkWidget* window, GdkEventKey* event, gpointer self) {
  return Guarded("SimpleHandler key-press-event", [&] {
    WebKitWebView* view = ViewOf(window);
    return view != nullptr && static_cast<SimpleHandler*>(self)->OnKeyPress(view, event) ? TRUE
                                                                                         : FALSE;
  });
}

void OnConfirmDialogResponse(GtkDialog* dialog, gint response, gpointer self) {
  Guarded("SimpleHandler confirm response", [&] {
    // The pointer is borrowed, put on the dialog by RequestClose; OnConfirmResponse looks it up in
    // confirm_dialogs_ before doing anything with it.
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(dialog), "quillmark-view"));
    static_cast<SimpleHandler*>(self)->OnConfirmResponse(view, response);
  });
}

// Handlers connected to "destroy" run before GTK's own handler takes the children away, so the
// view can still be found in the window here.
void OnWindowDestroy(GtkWidget* window, gpointer self) {
  Guarded("SimpleHandler destroy", [&] {
    if (WebKitWebView* view = ViewOf(window))
      static_cast<SimpleHandler*>(self)->OnBeforeClose(view);
  });
}

constexpr char kConfirmTitle[] = "A tracking run is in progress";
constexpr char kConfirmText[] =
    "Closing the window stops the run. The records collected so far are still sent to the server "
    "(or kept in the spool when it cannot be reached) before the window goes.";
constexpr char kKeepButton[] = "_Keep tracking";
constexpr char kCloseButton[] = "_Stop and close";

}  // namespace

SimpleHandler::SimpleHandler() {
  DebugLog(3, "[CEF] SimpleHandler::SimpleHandler()");
  current_handler = this;
}

// Takes down dialogs first and windows second, each with this handler's signals disconnected
// before it is destroyed, so that no callback comes back during the teardown.
SimpleHandler::~SimpleHandler() {
  DebugLog(3, "[CEF] SimpleHandler::~SimpleHandler()");
  for (auto& entry : confirm_dialogs_) {
    g_signal_handlers_disconnect_by_data(entry.second, this);
    gtk_widget_destroy(entry.second);
  }
  confirm_dialogs_.clear();
  // Windows still open (a test that ends without closing) must not call back into a dead handler.
  for (const auto& browser : browser_list_) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(browser.get()));
    g_signal_handlers_disconnect_by_data(browser.get(), this);
    if (GTK_IS_WINDOW(window)) {
      // Without this, destroying the window would call OnBeforeClose, which erases from
      // browser_list_ while this loop is walking it.
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
  }
  // A handler created later may have registered itself already; its registration must stay.
  if (current_handler == this) current_handler = nullptr;
}

SimpleHandler* SimpleHandler::GetInstance() {
  DebugLog(3, "[CEF] SimpleHandler::GetInstance()");
  return current_handler;
}

WebKitWebView* SimpleHandler::CreateBrowser(const std::string& url) {
  UseWebExtensionDir();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  // Pages may open popups from script, as they could in the window this one replaces; each
  // popup becomes a second browser of this handler.
  webkit_settings_set_javascript_can_open_windows_automatically(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  // The signals are connected before the load starts, so its first "load-changed" or an early
  // failure is not missed.
  AttachView(WEBKIT_WEB_VIEW(view), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  return WEBKIT_WEB_VIEW(view);
}

// The new view shares its opener's web process, as WebKit requires of a view returned from
// "create". The window stays hidden until "ready-to-show", when WebKit has settled the popup's
// properties.
GtkWidget* SimpleHandler::OnCreatePopup(WebKitWebView* opener) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_related_view(opener);
  AttachView(WEBKIT_WEB_VIEW(view), window);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(OnReadyToShow), this);
  return view;
}

// The common set-up of the first window and of popups. "create" is connected for both, so a popup
// can open popups too. Adding the view to the window takes its floating reference; OnAfterCreated
// then adds a second, owned by browser_list_.
void SimpleHandler::AttachView(WebKitWebView* browser, GtkWidget* window) {
  gtk_window_set_title(GTK_WINDOW(window), kWindowCaption);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(browser));
  g_signal_connect(browser, "user-message-received", G_CALLBACK(OnUserMessage), this);
  g_signal_connect(browser, "notify::title", G_CALLBACK(OnNotifyTitle), this);
  g_signal_connect(browser, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(browser, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(browser, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(browser, "close", G_CALLBACK(OnViewClose), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnWindowKeyPress), this);
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroy), this);
  OnAfterCreated(browser);
}

// The list decides how long the main loop lives: OnBeforeClose quits once it is empty, so a view
// must be entered here for its window to count.
void SimpleHandler::OnAfterCreated(WebKitWebView* browser) {
  DebugLog(3, "[CEF] SimpleHandler::OnAfterCreated()");
  browser_list_.push_back(GObjectRef<WebKitWebView>::Share(browser));
}

void SimpleHandler::OnTitleChange(WebKitWebView* browser, const char* title) {
  // While a page has no title, or an empty one, the window keeps the caption it last had.
  if (title == nullptr || *title == '\0') return;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(browser));
  if (GTK_IS_WINDOW(window)) gtk_window_set_title(GTK_WINDOW(window), title);
}

void SimpleHandler::OnLoadingStateChange(WebKitWebView* browser, bool isLoading) {
  DebugLog(3, "[CEF] OnLoadingStateChange isLoading[%d]", isLoading ? 1 : 0);
  // Replaces whichever view was current, so a popup that finishes loading takes over from its
  // opener.
  if (!isLoading) current_browser_ = GObjectRef<WebKitWebView>::Share(browser);
}

void SimpleHandler::OnLoadError(WebKitWebView* browser, const GError* error,
                                const char* failed_url) {
  int code = LoadErrorCode(error);
  DebugLog(3, "[CEF] SimpleHandler::OnLoadError() url[%s] error[%s] code[%d]",
           MaskSessionToken(failed_url != nullptr ? failed_url : "").c_str(),
           error != nullptr ? error->message : "", code);
  // A load that was cancelled, for instance because another navigation replaced it, is logged but
  // leaves the view alone.
  if (code == kLoadErrorAborted) return;
  std::string page = BuildErrorPage(failed_url != nullptr ? failed_url : "",
                                    error != nullptr ? error->message : "", code);
  // The page is loaded under the failed address, and from within "load-failed", which lets WebKit
  // keep the back-forward list in order.
  webkit_web_view_load_alternate_html(browser, page.c_str(), failed_url, nullptr);
}

void SimpleHandler::OnProcessMessageReceived(WebKitWebView* browser,
                                             const std::string& message_name,
                                             const std::vector<std::string>& args) {
  // A page that asks from its load handler can be answered before WebKit reports the load as
  // finished; a view that sends a request is ready for the reply, so it is current from then on.
  if (!current_browser_) current_browser_ = GObjectRef<WebKitWebView>::Share(browser);
  // Requests are told apart by name, and "start" and "login" by argument count too: a "start" with
  // two arguments matches no branch and is dropped without an answer.
  const int argc = static_cast<int>(args.size());
  // The queued steps capture this copy of the pointer instead of the handler.
  SimpleApp* app = app_;
  if (message_name == "start" && argc == 3) {
    DebugLog(3,
             "[CEF] SimpleHandler::OnProcessMessageReceived() message_name[%s] argc[%d] "
             "arg1[%s] arg2[%s] arg3[%s]",
             message_name.c_str(), argc, args[0].c_str(), args[1].c_str(), args[2].c_str());
    // Queued although it has no work part, so that it waits its turn: a start sent after a login
    // runs once that login's reply has been handed over.
    worker_.Post(nullptr, [app, args] {
      // The sid is the new run's: it changes only when the run starts, never for a refused start.
      const int32_t sid = ParseSidText(args[2]);
      // A negative number means the run is started without a sid: "-1" gives none, while "0", or
      // text without digits, gives sid 0.
      const std::optional<int32_t> run_sid = sid >= 0 ? std::optional<int32_t>(sid) : std::nullopt;
      // One run at a time.
      if (app != nullptr && app->TrackingActive()) {
        DebugLog(3,
                 "[CEF] SimpleHandler::OnProcessMessageReceived() start ignored: a run is active");
        return;
      }
      if (app != nullptr) app->StartThread(args[0], args[1], run_sid);
    });
  } else if (message_name == "stop") {
    DebugLog(3, "[CEF] SimpleHandler::OnProcessMessageReceived() message_name[%s] argc[%d]",
             message_name.c_str(), argc);
    // Goes through the same queue as "start", so a stop sent right after a start cannot overtake
    // it and find no run to stop.
    worker_.Post(nullptr, [app] {
      if (app != nullptr) app->RequestStop();
    });
  } else if (message_name == "login" && argc == 2) {
    DebugLog(3,
             "[CEF] SimpleHandler::OnProcessMessageReceived() message_name[%s] argc[%d] "
             "arg1[%s] arg2[***]",
             message_name.c_str(), argc, args[0].c_str());
    // Shared by both parts of the step. The worker fills it in and the main thread reads it
    // afterwards; since done starts only after work has returned, the text needs no lock. It
    // begins as the failure reply, which stands unless the sign-in succeeds.
    auto reply = std::make_shared<std::string>(kLoginFailureReply);
    worker_.Post(
        [args, reply] {
          SessionState& session = GetSessionState();
          {
            // Held for the two assignments only and released before the sign-in is started.
            std::lock_guard<std::mutex> lock(session.mutex);
            session.username = args[0];
            session.password = args[1];
          }
          // Leaving here keeps the preset failure reply, with return code 1000; done still runs,
          // so the page gets an answer either way.
          if (!InitWithUserCredential()) return;
          // The token is the server's text: escaped, so that any token leaves the reply valid
          // JSON.
          std::string token;
          {
            std::lock_guard<std::mutex> lock(session.mutex);
            token = session.sessionToken;
          }
          *reply = "{\"return_code\":0, \"return_message\": \"success\", \"data\": {\"userId\":\"" +
                   std::to_string(session.user_id.load()) + "\", \"sessionToken\": \"" +
                   JsonEscape(token) + "\"}}";
          DebugLog(3, "[CEF] message [%s]", MaskSessionToken(*reply).c_str());
        },
        [app, reply] {
          // Runs on the main thread inside the loop, where sendMessageToRenderer sends at once
          // instead of queueing another idle call.
          if (app != nullptr) app->sendMessageToRenderer("login", *reply);
        });
  } else if (message_name == "logout") {
    // Waiting its turn matters here: a login asked for earlier has finished by then and cannot set
    // the user again after it was cleared.
    worker_.Post(nullptr, [app] {
      SessionState& session = GetSessionState();
      session.user_id.store(0);
      session.last_auth_check_time.store(0);
      session.sid.store(0);
      DebugLog(3, "[CEF] SimpleHandler::OnProcessMessageReceived() logout");
      if (app != nullptr) app->sendMessageToRenderer("logout", kLogoutReply);
    });
  }
}

// closing_ holds plain pointers used for comparison only. DoClose adds them and OnBeforeClose
// removes them, before the address could be used by another view.
bool SimpleHandler::IsClosing(WebKitWebView* browser) const {
  return std::find(closing_.begin(), closing_.end(), browser) != closing_.end();
}

// Every way to close a view comes through here. A view already closing is left alone. With confirm
// set, an open question is brought to the front, and a new one is asked only while a run is
// active; otherwise the close goes straight to DoClose.
void SimpleHandler::RequestClose(WebKitWebView* browser, bool confirm) {
  if (IsClosing(browser)) return;
  auto open = confirm_dialogs_.find(browser);
  if (open != confirm_dialogs_.end()) {
    if (confirm) {
      gtk_window_present(GTK_WINDOW(open->second));
      return;
    }
    // Closing without asking answers the question that is still open.
    GtkWidget* dialog = open->second;
    // The dialog was copied out first because erasing makes the iterator invalid.
    confirm_dialogs_.erase(open);
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_widget_destroy(dialog);
  }
  if (!confirm || app_ == nullptr || !app_->TrackingActive()) {
    DoClose(browser);
    return;
  }
  DebugLog(3, "[CEF] SimpleHandler::RequestClose() - a run is active: asking");
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(browser));
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_IS_WINDOW(window) ? GTK_WINDOW(window) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", kConfirmTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kConfirmText);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), kKeepButton, GTK_RESPONSE_CANCEL, kCloseButton,
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter keeps the run going, so a stray key press does not end it.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(dialog), "quillmark");
  // No reference is taken: if the view goes while the question is open, OnBeforeClose destroys the
  // dialog with it.
  g_object_set_data(G_OBJECT(dialog), "quillmark-view", browser);
  // Answered through the signal, not gtk_dialog_run: the main loop, and with it the page and the
  // run's messages, goes on while the question is open.
  g_signal_connect(dialog, "response", G_CALLBACK(OnConfirmDialogResponse), this);
  // Holds at most one question per view, which is how a second click on the close button finds the
  // first dialog.
  confirm_dialogs_[browser] = dialog;
  gtk_widget_show_all(dialog);
}

// Only the "stop and close" button closes the window. Cancel, Escape and the dialog's own close
// button all arrive as other responses and just remove the question.
void SimpleHandler::OnConfirmResponse(WebKitWebView* browser, int response) {
  auto open = confirm_dialogs_.find(browser);
  // A response whose entry has already gone, because the question was settled another way, is
  // ignored.
  if (open == confirm_dialogs_.end()) return;
  GtkWidget* dialog = open->second;
  confirm_dialogs_.erase(open);
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
  DebugLog(3, "[CEF] SimpleHandler::OnConfirmResponse() close[%d]",
           response == GTK_RESPONSE_ACCEPT ? 1 : 0);
  if (response == GTK_RESPONSE_ACCEPT) DoClose(browser);
}

// Asks no questions, even during a run, and returns before the windows are gone: each close is
// queued and the windows are destroyed one after another as the worker gets to them.
void SimpleHandler::CloseAllBrowsers() {
  // Closing changes the list, so take the views first.
  std::vector<WebKitWebView*> views;
  for (const auto& browser : browser_list_) views.push_back(browser.get());
  for (WebKitWebView* view : views) RequestClose(view, false);
}

bool SimpleHandler::OnKeyPress(WebKitWebView* browser, const GdkEventKey* event) {
  // Drops Caps Lock, Num Lock and the mouse button bits from the state, so that they do not stop a
  // shortcut from matching.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  // F5 counts alone or with Shift; Ctrl+F5 leaves the Control bit set and is passed on to the
  // page.
  const bool f5 = event->keyval == GDK_KEY_F5 && (modifiers & ~GDK_SHIFT_MASK) == 0;
  // Both key values are needed because Shift or Caps Lock turns r into R. For Ctrl+Shift+R, taking
  // Shift out of the modifiers leaves exactly Control, so it matches, and Shift then selects the
  // reload without cache.
  const bool ctrl_r = (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) &&
                      (modifiers & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;
  if (!f5 && !ctrl_r) return false;
  const bool bypass_cache = (modifiers & GDK_SHIFT_MASK) != 0;
  DebugLog(3, "[CEF] SimpleHandler::OnKeyPress() reload bypass_cache[%d]", bypass_cache ? 1 : 0);
  if (bypass_cache) {
    webkit_web_view_reload_bypass_cache(browser);
  } else {
    webkit_web_view_reload(browser);
  }
  return true;
}

// Queues the close and returns true at once, with the window still open. The slow part, stopping
// the run and logging out, is done on the worker, so the window keeps drawing meanwhile.
bool SimpleHandler::DoClose(WebKitWebView* browser) {
  DebugLog(3, "[CEF] SimpleHandler::DoClose()");
  if (IsClosing(browser)) return true;
  // Marked before the step is queued, so that further clicks on the close button do not queue a
  // second stop and logout.
  closing_.push_back(browser);
  SimpleApp* app = app_;
  // Keeps the view alive until the queued step has run. It is captured by the done part, which is
  // run and destroyed on the main thread, so the reference is dropped there and not on the worker.
  auto view = GObjectRef<WebKitWebView>::Share(browser);
  worker_.Post(
      [app] {
        // The whole close is one stop: the run's last uploads and the logout share one time
        // budget, so a server that never answers holds the window for that budget at most.
        StopBudget::Hold stop = GetStopBudget().Begin();
        // The run takes itself down; the window waits for it, so the logout below never
        // overtakes the run's last upload.
        if (app != nullptr) app->StopRunAndWait();
        Logout();
      },
      [this, view] {
        DebugLog(3, "[CEF] SimpleHandler::DoClose() really - browser_list_.size()[%d]",
                 static_cast<int>(browser_list_.size()));
        // Should the view have lost its window in the meantime, this returns the view itself, the
        // check below fails and nothing is destroyed.
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view.get()));
        // Destroying the window runs OnBeforeClose, which forgets the view.
        if (GTK_IS_WINDOW(window)) gtk_widget_destroy(window);
      });
  return true;
}

// Removes every trace of the view: its closing mark, an open question and its list entry. It is
// reached from the window's "destroy" signal, whoever destroyed the window.
void SimpleHandler::OnBeforeClose(WebKitWebView* browser) {
  DebugLog(3, "[CEF] SimpleHandler::OnBeforeClose()");
  // Cleared whichever view is closing; the next page request or the next finished load makes a
  // view current again.
  current_browser_.reset();
  closing_.erase(std::remove(closing_.begin(), closing_.end(), browser), closing_.end());
  auto open = confirm_dialogs_.find(browser);
  if (open != confirm_dialogs_.end()) {
    g_signal_handlers_disconnect_by_data(open->second, this);
    gtk_widget_destroy(open->second);
    confirm_dialogs_.erase(open);
  }
  auto it = std::find_if(browser_list_.begin(), browser_list_.end(),
                         [&](const GObjectRef<WebKitWebView>& b) { return b.get() == browser; });
  // Drops the list's reference. During a queued close the step in DoClose still holds its own, so
  // the view outlives this call.
  if (it != browser_list_.end()) browser_list_.erase(it);
  // The level is checked because gtk_main_quit may only be called while a main loop is running.
  if (browser_list_.empty() && gtk_main_level() > 0) gtk_main_quit();
  DebugLog(3, "[CEF] SimpleHandler::OnBeforeClose() finish size[%d]",
           static_cast<int>(browser_list_.size()));
}
