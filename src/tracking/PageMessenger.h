// How the tracking core reaches the page. The window's SimpleApp implements it; the core holds
// only this interface, so it links no GTK or WebKit and runs headless.
#pragma once

#include <string>

class PageMessenger {
 public:
  virtual ~PageMessenger() = default;
  // Sends a message (name and payload text) to the page. May be called from the tracking-run and
  // dispatcher threads; the implementation marshals to its UI thread and must not block on it.
  virtual void sendMessageToRenderer(const std::string& message_name, const std::string& text) = 0;
};
