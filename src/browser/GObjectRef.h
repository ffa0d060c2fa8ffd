// One owned reference to a GObject (a web view, a JavaScriptCore value or context, a user
// message). The holder takes a reference it is given (adopt) or adds one (share), and drops it when
// it goes. Header-only; used by the window and by the web-process extension.
//
// Thread: a holder is used on the thread that owns the object (the GTK main thread for widgets, the
// web process's main thread for JavaScriptCore objects).
#pragma once

#include <glib-object.h>

#include <utility>

template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller already owns (a "transfer full" result).
  static GObjectRef Adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own (a "transfer none" result or a borrowed pointer).
  static GObjectRef Share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectRef(object);
  }

  GObjectRef(const GObjectRef& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectRef() { reset(); }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};
