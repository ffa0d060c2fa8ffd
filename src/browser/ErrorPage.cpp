#include "browser/ErrorPage.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdio>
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

std::string ScriptStringLiteral(const std::string& text) {
  std::string out = "\"";
  char buffer[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line inside a script of older engines.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      (void)std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string BuildErrorPage(const std::string& failed_url, const std::string& error_text, int code) {
  const std::string seconds = std::to_string(kErrorPageRetrySeconds);
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " +
         HtmlEscape(MaskSessionToken(failed_url)) + " with error " + HtmlEscape(error_text) + " (" +
         std::to_string(code) +
         ").</h2>\n"
         "<p><button id=\"retry\" autofocus>Retry</button> <span id=\"retry-note\">Trying again "
         "in " +
         seconds +
         " s.</span></p>\n"
         "<script>(function () {\n"
         "  var url = " +
         ScriptStringLiteral(failed_url) +
         ";\n"
         "  var left = " +
         seconds +
         ";\n"
         "  var note = document.getElementById('retry-note');\n"
         "  function retry() { clearInterval(timer); note.textContent = 'Trying again\\u2026'; "
         "location.replace(url); }\n"
         "  document.getElementById('retry').addEventListener('click', retry);\n"
         "  var timer = setInterval(function () {\n"
         "    left -= 1;\n"
         "    if (left <= 0) retry(); else note.textContent = 'Trying again in ' + left + ' s.';\n"
         "  }, 1000);\n"
         "})();</script></body></html>";
}
