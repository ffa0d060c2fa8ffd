// The page shown in place of one that failed to load, and the error number it shows. Pure
// functions; any thread.
#pragma once

#include <glib.h>

#include <string>

// The error numbers the page shows, in the numbering of the network stack the window was first
// built on, so that the error page reads the same on every engine.
constexpr int kLoadErrorAborted = -3;

// The number for a load error WebKit reports: -3 for a cancelled or interrupted load (nothing is
// shown then), -105 for a host name that does not resolve, -102 for a refused connection, -7 for a
// time-out, -6 for a missing file, -302 for an unknown scheme, -2 for anything else.
int LoadErrorCode(const GError* error);

// Seconds the error page waits before it loads the failed address again by itself.
constexpr int kErrorPageRetrySeconds = 5;

// "<html><body bgcolor="white"><h2>Failed to load URL " url " with error " text " (" code
// ").</h2>", then a Retry button (focused, so Enter retries) and a note counting down to the
// automatic retry after kErrorPageRetrySeconds, which loads failed_url again in place of the error
// page; then "</body></html>". The URL shown (its session token masked) and the error text are
// HTML-escaped, and the URL the script loads is a script string that no character can leave: the
// page runs with the bridge bound, so neither may carry markup or script into it.
std::string BuildErrorPage(const std::string& failed_url, const std::string& error_text, int code);

// The text as a double-quoted JavaScript string literal that is also safe inside an HTML script
// element: quotes, backslashes, control characters, '<', '>', '&', U+2028 and U+2029 are escaped.
std::string ScriptStringLiteral(const std::string& text);
