// The client of the tracker window's web views. It keeps the open views ("browsers") and the one
// that messages for the page go to, puts the page title into the window caption, shows an error
// page when a load fails, turns the page's requests ("start", "stop", "login", "logout") into
// calls of the tracker, and on closing a window stops a running tracking run and logs out before
// it lets the window go. When the last view has closed it ends the GTK main loop.
//
// The main thread never waits: session requests (the page's sign-in, the logout at close) and the
// wait for a run's end are steps of a SessionWorker, which runs them one at a time, in the order
// the page asked, on a thread of its own and hands each result back through the main loop. The
// page's requests all go through it, so a quick one never overtakes a slow one before it.
//
// One instance per process: the constructor makes it the one GetInstance returns, the destructor
// clears that. Owned by SimpleApp. Thread: every member, GetInstance included, is used on the GTK
// main thread only; other threads reach the page through SimpleApp::sendMessageToRenderer, which
// hands over to the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

#include "browser/GObjectRef.h"
#include "browser/SessionWorker.h"

class SimpleApp;

class SimpleHandler {
 public:
  SimpleHandler();
  ~SimpleHandler();
  SimpleHandler(const SimpleHandler&) = delete;
  SimpleHandler& operator=(const SimpleHandler&) = delete;

  static SimpleHandler* GetInstance();
  void SetApp(SimpleApp* app) { app_ = app; }
  // The view whose page last finished loading, or null (none yet, or it closed).
  WebKitWebView* GetCurrentBrowser() const { return current_browser_.get(); }
  // The open views in creation order.
  const std::vector<GObjectRef<WebKitWebView>>& browsers() const { return browser_list_; }

  // Opens a top-level window of 1200 x 700 with the caption "quillmark" holding a new view on url.
  WebKitWebView* CreateBrowser(const std::string& url);

  // What the views report. Public for the signal handlers in the .cpp; each runs on the main
  // thread from a GTK or WebKit signal.
  void OnProcessMessageReceived(WebKitWebView* browser, const std::string& message_name,
                                const std::vector<std::string>& args);
  void OnTitleChange(WebKitWebView* browser, const char* title);
  void OnAfterCreated(WebKitWebView* browser);
  // Asks to close the view's window. With confirm (the window's close button) a running tracking
  // run makes a dialog ask first, without holding up the main loop; the page's window.close()
  // closes without asking.
  void RequestClose(WebKitWebView* browser, bool confirm);
  // Every window, without asking (SIGINT, SIGTERM).
  void CloseAllBrowsers();
  // Starts closing the view's window: on the worker a running tracking run is stopped and waited
  // for, then the session logs out; the window is destroyed once both are done. Returns true: the
  // window stays until then, and asking again meanwhile changes nothing.
  bool DoClose(WebKitWebView* browser);
  // The answer to the dialog of RequestClose: GTK_RESPONSE_ACCEPT closes, anything else keeps.
  void OnConfirmResponse(WebKitWebView* browser, int response);
  void OnBeforeClose(WebKitWebView* browser);
  // F5 or Ctrl+R loads the page again, Shift with either bypassing the cache; on an error page
  // that is the address that failed. True when the key was one of those.
  bool OnKeyPress(WebKitWebView* browser, const GdkEventKey* event);
  void OnLoadingStateChange(WebKitWebView* browser, bool isLoading);
  void OnLoadError(WebKitWebView* browser, const GError* error, const char* failed_url);
  // A popup the page opens: a second view in a window of its own, related to the opener's.
  GtkWidget* OnCreatePopup(WebKitWebView* opener);

 private:
  void AttachView(WebKitWebView* browser, GtkWidget* window);

  bool IsClosing(WebKitWebView* browser) const;

  GObjectRef<WebKitWebView> current_browser_;            // main thread only
  std::vector<GObjectRef<WebKitWebView>> browser_list_;  // main thread only
  SimpleApp* app_ = nullptr;                             // not owned; main thread only
  // Views whose close steps are under way, and the open close-confirmation dialogs by view (each
  // destroyed with its answer or with its view). Main thread only.
  std::vector<WebKitWebView*> closing_;
  std::map<WebKitWebView*, GtkWidget*> confirm_dialogs_;
  // Declared last: destroyed first, so no step of it runs into the members above.
  SessionWorker worker_;
};
