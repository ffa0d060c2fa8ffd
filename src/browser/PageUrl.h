// The address the window opens and the masking of the session token wherever an address or a
// login reply is logged. Pure functions; any thread.
#pragma once

#include <string>

// The "url" switch when it is not empty; otherwise server_uri + "/tracker/webapp/" +
// "?sessionToken=" + the token percent-encoded (every byte but the unreserved ones), so that a
// token holding '&', '#', '+' or blanks reaches the page whole. server_uri is joined as it is: a
// trailing slash gives two slashes before "tracker". With signin_failed the web app's address
// ends in "&signin=failed": the start-up sign-in with the account of tracker.conf did not succeed,
// and the page says so above its sign-in form.
std::string BuildPageUrl(const std::string& url_switch, const std::string& server_uri,
                         const std::string& session_token, bool signin_failed = false);

// The text with every session token replaced by "***": the value after "sessionToken=" up to the
// next '&' or '#', and the JSON string value of a "sessionToken" member.
std::string MaskSessionToken(const std::string& text);
