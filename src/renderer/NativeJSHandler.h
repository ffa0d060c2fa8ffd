// The native body of the page's cefSendToEventLogger: files the page's callback, forwards the
// request to the window, and answers the call at once with "success" (or undefined when declined).
//
// One object per window object it was bound into, owned by the JavaScript function (freed when the
// function is collected). Thread: the web process's main thread.
#pragma once

#include <jsc/jsc.h>

#include <cstdint>

class NativeJSHandler {
 public:
  NativeJSHandler(uint64_t page_id, uint64_t frame_id, uint64_t generation);
  ~NativeJSHandler();
  NativeJSHandler(const NativeJSHandler&) = delete;
  NativeJSHandler& operator=(const NativeJSHandler&) = delete;

  // Binds a new cefSendToEventLogger into the global object of context, owning a new handler.
  static void Bind(JSCContext* context, uint64_t page_id, uint64_t frame_id, uint64_t generation);

  // Handles one call. Returns the call's value (transfer full): "success" for an accepted
  // request; undefined for a declined one (another name, a non-string name, fewer arguments than
  // the name needs, a callback that is no function), which sends and files nothing.
  JSCValue* Execute(JSCContext* context, GPtrArray* arguments);

 private:
  const uint64_t page_id_;
  const uint64_t frame_id_;
  const uint64_t generation_;
};
