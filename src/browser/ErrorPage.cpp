#include "browser/ErrorPage.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "browser/PageUrl.h"

int LoadErrorCode(const GError* error) {
  if (error == nullptr) return -2;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return kLoadErrorAborted;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        return -6;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        return -302;
      default:
        return -2;
    }
  }
  // A navigation turned into a download or stopped by policy ends the load the way an abort does.
  if (error->domain == WEBKIT_POLICY_ERROR) return kLoadErrorAborted;
  if (error->domain == G_RESOLVER_ERROR) return -105;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return kLoadErrorAborted;
      case G_IO_ERROR_CONNECTION_REFUSED:
        return -102;
      case G_IO_ERROR_TIMED_OUT:
        return -7;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return -105;
      default:
        return -2;
    }
  }
  return -2;
}

namespace {
std::string HtmlEscape(const std::string& text) {
  std::unique_ptr<char, decltype(&g_free)> escaped(g_markup_escape_text(text.c_str(), -1), &g_free);
  return escaped.get();
}
}  // namespace

std::string BuildErrorPage(const std::string& failed_url, const std::string& error_text, int code) {
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " +
         HtmlEscape(MaskSessionToken(failed_url)) + " with error " + HtmlEscape(error_text) + " (" +
         std::to_string(code) + ").</h2></body></html>";
}
