// The client of the tracker window's web views. It keeps the open views ("browsers") and the one
// that messages for the page go to, puts the page title into the window caption, shows an error
// page when a load fails, turns the page's requests ("start", "stop", "login", "logout") into
// calls of the tracker, and on closing a window stops a running tracking run and logs out before
// it lets the window go. When the last view has closed it ends the GTK main loop.
//
// One instance per process: the constructor makes it the one GetInstance returns, the destructor
// clears that. Owned by SimpleApp. Thread: every member, GetInstance included, is used on the GTK
// main thread only; other threads reach the page through SimpleApp::sendMessageToRenderer, which
// hands over to the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "browser/GObjectRef.h"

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
  // Stops a running tracking run (waiting for its end), logs out; false lets the window close.
  bool DoClose(WebKitWebView* browser);
  void OnBeforeClose(WebKitWebView* browser);
  void OnLoadingStateChange(WebKitWebView* browser, bool isLoading);
  void OnLoadError(WebKitWebView* browser, const GError* error, const char* failed_url);
  // A popup the page opens: a second view in a window of its own, related to the opener's.
  GtkWidget* OnCreatePopup(WebKitWebView* opener);

 private:
  void AttachView(WebKitWebView* browser, GtkWidget* window);

  GObjectRef<WebKitWebView> current_browser_;            // main thread only
  std::vector<GObjectRef<WebKitWebView>> browser_list_;  // main thread only
  SimpleApp* app_ = nullptr;                             // not owned; main thread only
};
