/*
 * Builds the address the window opens, and masks session tokens by rewriting a copy of the text in
 * two passes, first the query form and then the JSON form.
 */
#include "browser/PageUrl.h"

#include <glib.h>

#include <memory>

std::string BuildPageUrl(const std::string& url_switch, const std::string& server_uri,
                         const std::string& session_token, bool signin_failed) {
  if (!url_switch.empty()) return url_switch;
  // No extra characters are let through and non-ASCII bytes are encoded too, so a token "a&b"
  // becomes "a%26b"; g_free releases the buffer on leaving.
  std::unique_ptr<char, decltype(&g_free)> escaped(
      g_uri_escape_string(session_token.c_str(), nullptr, FALSE), &g_free);
  std::string url = server_uri + "/tracker/webapp/" + "?sessionToken=" + escaped.get();
  if (signin_failed) url += "&signin=failed";
  return url;
}

namespace {
constexpr const char kMask[] = "***";

void MaskQueryValues(std::string& text) {
  static const std::string key = "sessionToken=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    size_t begin = at + key.size();
    size_t end = text.find_first_of("&#", begin);
    if (end == std::string::npos) end = text.size();
    text.replace(begin, end - begin, kMask);
    // The search resumes behind the mask, so "sessionToken=ab&x=1" becomes "sessionToken=***&x=1"
    // and the mask is not scanned again.
    at = begin + sizeof(kMask) - 1;
  }
}

// "sessionToken" ws ':' ws '"' value '"', the value ending at the first quote not escaped.
void MaskJsonValues(std::string& text) {
  static const std::string key = "\"sessionToken\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t p = text.find_first_not_of(" \t", at + key.size());
    if (p == std::string::npos || text[p] != ':') continue;
    p = text.find_first_not_of(" \t", p + 1);
    if (p == std::string::npos || text[p] != '"') continue;
    size_t begin = p + 1, end = begin;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // A backslash as the very last character makes the step of two land one past the end of the
    // text.
    if (end > text.size()) end = text.size();
    text.replace(begin, end - begin, kMask);
  }
}
}  // namespace

std::string MaskSessionToken(const std::string& text) {
  std::string masked = text;
  MaskQueryValues(masked);
  MaskJsonValues(masked);
  return masked;
}
