/*
 * Turns a page's call into a filed callback plus a message to the window. Bind puts a JavaScript
 * function backed by a heap-allocated handler into a window object; Trampoline leads each call to
 * Execute, which checks it against kRequests, files the callback in g_callbackMap and sends the
 * texts through SimpleRenderer. The ids given at binding tie each filing to the window object it
 * came from.
 */
#include "renderer/NativeJSHandler.h"

#include <string>
#include <vector>

#include "common/DebugLog.h"
#include "renderer/CallbackMap.h"
#include "renderer/SimpleRenderer.h"

namespace {
constexpr char kFunctionName[] = "cefSendToEventLogger";

// Where each request's callback sits and which arguments go to the window.
struct RequestShape {
  const char* name;
  // Also sets the least argument count, which is this index plus one.
  guint callback_index;
  std::vector<guint> text_indexes;
};
// Index 0 is the name itself: "start" needs at least five arguments, with texts at 1 to 3 and the
// callback at 4.
const RequestShape kRequests[] = {
    {"start", 4, {1, 2, 3}},
    {"stop", 1, {}},
    {"login", 3, {1, 2}},
    {"logout", 1, {}},
};

JSCValue* Argument(GPtrArray* arguments, guint index) {
  return static_cast<JSCValue*>(g_ptr_array_index(arguments, index));
}

// Text arguments that are no JavaScript strings read as empty text.
std::string TextOf(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  // The returned string is a new allocation, which g_free below releases.
  char* text = jsc_value_to_string(value);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// Called from C code, so a standard exception is logged and answered with undefined instead of
// passing through.
JSCValue* Trampoline(GPtrArray* arguments, gpointer self) noexcept {
  JSCContext* context = jsc_context_get_current();
  try {
    return static_cast<NativeJSHandler*>(self)->Execute(context, arguments);
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] NativeJSHandler::Execute() - %s", e.what());
    return jsc_value_new_undefined(context);
  }
}

void DeleteHandler(gpointer self) {
  delete static_cast<NativeJSHandler*>(self);
}
}  // namespace

NativeJSHandler::NativeJSHandler(uint64_t page_id, uint64_t frame_id, uint64_t generation)
    : page_id_(page_id), frame_id_(frame_id), generation_(generation) {
  DebugLog(3, "[CEF] NativeJSHandler::NativeJSHandler()");
}

NativeJSHandler::~NativeJSHandler() {
  DebugLog(3, "[CEF] NativeJSHandler::~NativeJSHandler()");
}

void NativeJSHandler::Bind(JSCContext* context, uint64_t page_id, uint64_t frame_id,
                           uint64_t generation) {
  // DeleteHandler frees the handler when the function is collected, so nothing here deletes it.
  auto* handler = new NativeJSHandler(page_id, frame_id, generation);
  auto function = GObjectRef<JSCValue>::Adopt(jsc_value_new_function_variadic(
      context, kFunctionName, G_CALLBACK(Trampoline), handler, DeleteHandler, JSC_TYPE_VALUE));
  auto global = GObjectRef<JSCValue>::Adopt(jsc_context_get_global_object(context));
  // A plain data property: writable, enumerable and deletable, as any page property.
  jsc_value_object_set_property(global.get(), kFunctionName, function.get());
}

JSCValue* NativeJSHandler::Execute(JSCContext* context, GPtrArray* arguments) {
  const guint argc = arguments != nullptr ? arguments->len : 0;
  std::string message_name = argc > 0 ? TextOf(Argument(arguments, 0)) : std::string();
  DebugLog(3, "[CEF] NativeJSHandler::Execute() name[%s] message_name[%s] argc[%d] browser_id[%d] ",
           kFunctionName, message_name.c_str(), static_cast<int>(argc), static_cast<int>(page_id_));

  const RequestShape* shape = nullptr;
  for (const RequestShape& r : kRequests) {
    if (message_name == r.name) shape = &r;
  }
  // Declined: another name, too few arguments to reach the callback, or a callback that cannot be
  // called. Nothing past the argument list is read.
  if (shape == nullptr || argc <= shape->callback_index ||
      !jsc_value_is_function(Argument(arguments, shape->callback_index))) {
    return jsc_value_new_undefined(context);
  }

  CallbackMap::Entry entry;
  // The entry outlives this call, so it takes shares of the context and callback instead of
  // borrowing them.
  entry.context = GObjectRef<JSCContext>::Share(context);
  entry.function = GObjectRef<JSCValue>::Share(Argument(arguments, shape->callback_index));
  entry.frame_id = frame_id_;
  entry.generation = generation_;
  // The result is ignored: while an earlier callback is still live, it stays filed and gets the
  // reply, yet this request is sent and answered "success" as well.
  g_callbackMap.File(message_name, page_id_, std::move(entry));

  std::vector<std::string> texts;
  // These indexes lie below callback_index, so the argument count checked above covers them.
  for (guint index : shape->text_indexes) texts.push_back(TextOf(Argument(arguments, index)));
  SimpleRenderer::GetInstance()->SendToBrowser(page_id_, message_name, texts);
  return jsc_value_new_string(context, "success");
}
