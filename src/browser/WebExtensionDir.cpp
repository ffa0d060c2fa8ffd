/*
 * Derives the extension folder from the running executable's own path and gives it to WebKit
 * through a signal on the default context. UseWebExtensionDir checks for the module and connects
 * the handler once; the handler sets the folder whenever the signal fires.
 */
#include "browser/WebExtensionDir.h"

#include <webkit2/webkit2.h>

#include <memory>

#include "common/DebugLog.h"

namespace {
using GCharPtr = std::unique_ptr<char, decltype(&g_free)>;

void OnInitializeExtensions(WebKitWebContext* context, gpointer) {
  // Looked up at the first signal and kept for the life of the process, so later signals reuse the
  // same folder.
  static const std::string dir = WebExtensionDir();
  if (!dir.empty()) webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}
}  // namespace

std::string WebExtensionDir() {
  GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr), &g_free);
  if (!exe) return {};
  GCharPtr dir(g_path_get_dirname(exe.get()), &g_free);
  // Build tree: a folder beside the executable. Install tree: <prefix>/lib/quillmark beside
  // <prefix>/bin.
  GCharPtr beside(g_build_filename(dir.get(), QM_WEBEXT_DIR_NAME, nullptr), &g_free);
  if (g_file_test(beside.get(), G_FILE_TEST_IS_DIR)) return beside.get();
  GCharPtr installed(g_build_filename(dir.get(), "..", "lib", "quillmark", nullptr), &g_free);
  if (g_file_test(installed.get(), G_FILE_TEST_IS_DIR)) return installed.get();
  return beside.get();
}

void UseWebExtensionDir() {
  static bool connected = false;
  if (connected) return;
  connected = true;
  std::string dir = WebExtensionDir();
  GCharPtr module(g_build_filename(dir.c_str(), "libquillmark-webext.so", nullptr), &g_free);
  // An empty dir is tested first: the joined path is then the bare module name, which would be
  // looked up in the working directory.
  if (dir.empty() || !g_file_test(module.get(), G_FILE_TEST_IS_REGULAR)) {
    DebugLog(3, "[CEF] [ERROR] UseWebExtensionDir() - page bridge not found [%s]", module.get());
  }
  // WebKit asks for the folder each time it starts a web process.
  g_signal_connect(webkit_web_context_get_default(), "initialize-web-extensions",
                   G_CALLBACK(OnInitializeExtensions), nullptr);
}
