// The page bridge inside each web process: binds cefSendToEventLogger on the window object of
// every frame (again after every navigation), and turns messages from the window into calls in
// the page: "addLog" runs recvMessage in the main frame, any other name calls the callback filed
// under it.
//
// One instance per web process, created by the extension's entry point and kept for the life of
// the process. Thread: the web process's main thread only.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <vector>

class SimpleRenderer {
 public:
  explicit SimpleRenderer(WebKitWebExtension* extension);
  ~SimpleRenderer();
  SimpleRenderer(const SimpleRenderer&) = delete;
  SimpleRenderer& operator=(const SimpleRenderer&) = delete;

  static SimpleRenderer* GetInstance();

  // Connects to the extension's pages and to the default script world.
  void OnRenderThreadCreated();
  // A frame's window object was created or cleared: file its generation, bind the function.
  void OnContextCreated(WebKitWebPage* page, WebKitFrame* frame);
  // A message from the window for this page. Always handled.
  bool OnProcessMessageReceived(WebKitWebPage* page, WebKitUserMessage* message);
  // Sends a request of the page to the window; dropped when the page is gone.
  void SendToBrowser(uint64_t page_id, const std::string& message_name,
                     const std::vector<std::string>& args);

 private:
  void RunRecvMessage(WebKitWebPage* page, const std::string& payload);
  void CallFiledCallback(uint64_t page_id, const std::string& message_name,
                         const std::string& payload);

  WebKitWebExtension* extension_;  // not owned; lives as long as the process
};
