/*
 * Connects WebKit's page and frame signals to the JavaScript bridge in the web process. Each
 * cleared window object gets a new generation and a freshly bound function; requests from that
 * function leave through SendToBrowser, and the window's replies come back through
 * OnProcessMessageReceived. A reply either runs the page's recvMessage or calls the callback filed
 * under its name and page. OnRenderThreadCreated must run before pages are created, or their
 * messages find no handler.
 */
#include "renderer/SimpleRenderer.h"

#include <exception>
#include <memory>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "renderer/CallbackMap.h"
#include "renderer/NativeJSHandler.h"

namespace {

SimpleRenderer* current_renderer = nullptr;  // main thread only

// The barrier between WebKit's C callbacks and the bridge: nothing is thrown through them; an
// exception here is a broken invariant, logged before the web process ends.
template <typename F>
auto Guarded(const char* where, F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] %s - %s", where, e.what());
    std::terminate();
  }
}

// The frame is already being finalized here, so its id travels in the data pointer and the frame
// itself isn't touched.
void OnFrameFinalized(gpointer frame_id, GObject*) {
  g_callbackMap.OnFrameGone(static_cast<uint64_t>(GPOINTER_TO_SIZE(frame_id)));
}

void OnWindowObjectCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer self) {
  Guarded("SimpleRenderer window-object-cleared",
          [&] { static_cast<SimpleRenderer*>(self)->OnContextCreated(page, frame); });
}

gboolean OnUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer self) {
  return Guarded("SimpleRenderer user-message-received", [&] {
    return static_cast<SimpleRenderer*>(self)->OnProcessMessageReceived(page, message) ? TRUE
                                                                                       : FALSE;
  });
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer self) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnUserMessage), self);
}

// Logs and clears an exception the page's code left in the context.
void ClearException(JSCContext* context, const char* where) {
  // The exception belongs to the context, so its message is read before the clearing below.
  JSCException* exception = jsc_context_get_exception(context);
  if (exception == nullptr) return;
  DebugLog(3, "[CEF] [ERROR] %s - exception[%s]", where, jsc_exception_get_message(exception));
  jsc_context_clear_exception(context);
}

// Reads only the first string of an array-of-strings payload; parameters of another type, or none,
// give count 0 and empty text.
std::string PayloadOf(WebKitUserMessage* message, int* count) {
  GVariant* params = webkit_user_message_get_parameters(message);
  *count = 0;
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING_ARRAY)) return {};
  *count = static_cast<int>(g_variant_n_children(params));
  if (*count == 0) return {};
  const char* text = nullptr;
  // "&s" lends a pointer into the variant instead of copying; the returned std::string makes the
  // copy.
  g_variant_get_child(params, 0, "&s", &text);
  return text != nullptr ? text : "";
}

}  // namespace

SimpleRenderer::SimpleRenderer(WebKitWebExtension* extension) : extension_(extension) {
  DebugLog(3, "[CEF] SimpleRenderer::SimpleRenderer()");
  // Lets NativeJSHandler::Execute, which holds no renderer pointer, find this object through
  // GetInstance.
  current_renderer = this;
}

SimpleRenderer::~SimpleRenderer() {
  DebugLog(3, "[CEF] SimpleRenderer::~SimpleRenderer()");
  // A later renderer may have taken the slot; only its current holder clears it.
  if (current_renderer == this) current_renderer = nullptr;
}

SimpleRenderer* SimpleRenderer::GetInstance() {
  return current_renderer;
}

void SimpleRenderer::OnRenderThreadCreated() {
  DebugLog(3, "[CEF] SimpleRenderer::OnRenderThreadCreated()");
  // The signals keep a bare pointer to this object and aren't disconnected in the destructor, so
  // it must outlive the pages and the script world.
  g_signal_connect(extension_, "page-created", G_CALLBACK(OnPageCreated), this);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowObjectCleared), this);
}

void SimpleRenderer::OnContextCreated(WebKitWebPage* page, WebKitFrame* frame) {
  DebugLog(3, "[CEF] SimpleRenderer::OnContextCreated()");
  const uint64_t frame_id = webkit_frame_get_id(frame);
  // First sight of this frame: when it goes, the filings made from it go stale with it.
  if (g_object_get_data(G_OBJECT(frame), "quillmark-watched") == nullptr) {
    // The signal comes again on each reload; the mark keeps the frame to a single weak reference.
    g_object_set_data(G_OBJECT(frame), "quillmark-watched", GINT_TO_POINTER(1));
    g_object_weak_ref(G_OBJECT(frame), OnFrameFinalized, GSIZE_TO_POINTER(frame_id));
  }
  // The generation is raised before binding so that the new function files under it. After a
  // reload takes the frame from 1 to 2, entries filed with 1 no longer match and their replies are
  // dropped.
  const uint64_t generation = g_callbackMap.OnWindowObjectCleared(frame_id);
  auto context = GObjectRef<JSCContext>::Adopt(webkit_frame_get_js_context(frame));
  NativeJSHandler::Bind(context.get(), webkit_web_page_get_id(page), frame_id, generation);
}

bool SimpleRenderer::OnProcessMessageReceived(WebKitWebPage* page, WebKitUserMessage* message) {
  const char* raw_name = webkit_user_message_get_name(message);
  const std::string message_name = raw_name != nullptr ? raw_name : "";
  int count = 0;
  const std::string payload = PayloadOf(message, &count);
  const uint64_t page_id = webkit_web_page_get_id(page);
  DebugLog(3, "[CEF] SimpleRenderer::OnProcessMessageReceived() arg.size[%d] message_name[%s]",
           count, message_name.c_str());
  // "addLog" is pushed by the window without a request, so it goes to a page function; other names
  // are looked up among the filed callbacks.
  if (message_name == "addLog") {
    DebugLog(3, "[CEF] SimpleRenderer::OnProcessMessageReceived() %s arg1[%s]",
             message_name.c_str(), payload.c_str());
    RunRecvMessage(page, payload);
  } else {
    DebugLog(3, "[CEF] SimpleRenderer::OnProcessMessageReceived() others");
    CallFiledCallback(page_id, message_name, payload);
  }
  DebugLog(3,
           "[CEF] SimpleRenderer::OnProcessMessageReceived() end message_name[%s] browser_id[%d]",
           message_name.c_str(), static_cast<int>(page_id));
  // True for unknown names too: the signal counts as handled and goes to no further handler.
  return true;
}

void SimpleRenderer::RunRecvMessage(WebKitWebPage* page, const std::string& payload) {
  // Deprecated for site isolation, which this API generation does not turn on: the main frame is
  // in this process whenever its page is.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr) return;
  // The payload goes whole into a string literal; the escaper also turns control characters into
  // escapes, so line breaks reach the page as they were sent.
  const std::string script = "recvMessage(\"" + JsonEscape(payload) + "\");";
  auto context = GObjectRef<JSCContext>::Adopt(webkit_frame_get_js_context(frame));
  const char* uri = webkit_frame_get_uri(frame);
  auto result = GObjectRef<JSCValue>::Adopt(jsc_context_evaluate_with_source_uri(
      context.get(), script.c_str(), static_cast<gssize>(script.size()), uri, 1));
  // A page that doesn't define recvMessage throws here; the exception is logged and cleared so it
  // doesn't linger in the context.
  ClearException(context.get(), "SimpleRenderer::OnProcessMessageReceived() recvMessage");
}

void SimpleRenderer::CallFiledCallback(uint64_t page_id, const std::string& message_name,
                                       const std::string& payload) {
  const CallbackMap::Entry* entry = g_callbackMap.FindLive(message_name, page_id);
  // The page was reloaded or left, or never filed this name: the reply is dropped silently.
  if (entry == nullptr) return;
  // Hold our own references: the callback may file anew and replace this entry.
  GObjectRef<JSCContext> context = entry->context;
  GObjectRef<JSCValue> function = entry->function;
  auto argument = GObjectRef<JSCValue>::Adopt(jsc_value_new_string(context.get(), payload.c_str()));
  // The array only borrows the argument, which stays referenced until the call is over.
  JSCValue* args[] = {argument.get()};
  auto result = GObjectRef<JSCValue>::Adopt(jsc_value_function_callv(function.get(), 1, args));
  ClearException(context.get(), "SimpleRenderer::OnProcessMessageReceived() callback");
}

void SimpleRenderer::SendToBrowser(uint64_t page_id, const std::string& message_name,
                                   const std::vector<std::string>& args) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension_, page_id);
  // The page may have closed meanwhile; the request is then dropped, and the caller isn't told.
  if (page == nullptr) return;
  // GVariant strings must be UTF-8; JavaScript strings can hold lone surrogates.
  std::vector<std::unique_ptr<char, decltype(&g_free)>> valid;
  // Borrows from the strings held in valid. Growth of that vector moves the owners but not the
  // characters, so these pointers stay good.
  std::vector<const char*> strv;
  for (const std::string& a : args) {
    // Makes a new string with invalid bytes replaced by U+FFFD; the length -1 means reading up to
    // the first NUL.
    valid.emplace_back(g_utf8_make_valid(a.c_str(), -1), &g_free);
    strv.push_back(valid.back().get());
  }
  // The explicit length stands in for a null terminator, and "stop" and "logout" send an empty
  // array. The variant copies the strings, so the locals may go afterwards.
  GVariant* params = g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size()));
  // The message takes over the floating variant, and the send below takes over the floating
  // message, so neither is released here.
  WebKitUserMessage* message = webkit_user_message_new(message_name.c_str(), params);
  // No completion callback is given: an answer arrives later as a separate message to
  // OnProcessMessageReceived.
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}
