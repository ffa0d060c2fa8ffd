// The window's application object. It opens the one tracker window on the server's web app (or on
// the "url" switch), starts tracking runs on threads of their own, and carries messages from the
// tracker to the page.
//
// Ownership: created by the window entry before the window opens and kept for the rest of the
// process (a detached tracking run may still send its last notice through it while the process
// ends). It owns the SimpleHandler it creates. Threads: the constructor, OnContextInitialized and
// StartThread run on the GTK main thread; sendMessageToRenderer runs on any thread.
#pragma once

#include <memory>
#include <string>

#include "tracking/PageMessenger.h"

class SimpleHandler;

class SimpleApp : public PageMessenger {
 public:
  // Clears g_bTrackingActive and completes an empty server_uri with the built-in default.
  SimpleApp();
  ~SimpleApp() override;
  SimpleApp(const SimpleApp&) = delete;
  SimpleApp& operator=(const SimpleApp&) = delete;

  // Opens the window (1200 x 700, caption "quillmark") on url_switch when it is not empty, else on
  // the web app with the session token. Needs gtk_init. Once per object.
  void OnContextInitialized(const std::string& url_switch);

  // Starts a tracking run on a detached thread with copies of both patterns and returns at once.
  // A failing thread start throws std::system_error (not caught).
  void StartThread(const std::string& pname, const std::string& filepath);

  // Hands the message to the GTK main thread, which sends it to the page of the current view, or
  // drops it when no view is current (not yet loaded, or closed). Never blocks; any thread.
  void sendMessageToRenderer(const std::string& message_name, const std::string& text) override;

  // The handler of the window, or null before OnContextInitialized. Main thread.
  SimpleHandler* handler() const { return handler_.get(); }

 private:
  std::unique_ptr<SimpleHandler> handler_;  // main thread only
};
