// The entry point WebKit calls when a web process loads the page bridge.
#include <webkit2/webkit-web-extension.h>

#include <exception>

#include "common/DebugLog.h"
#include "renderer/SimpleRenderer.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  try {
    // Lives as long as the web process.
    auto* renderer = new SimpleRenderer(extension);
    renderer->OnRenderThreadCreated();
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] webkit_web_extension_initialize() - %s", e.what());
  }
}
