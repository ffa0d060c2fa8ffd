// The page address, the token masking and the error page: texts the window builds.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "browser/ErrorPage.h"
#include "browser/PageUrl.h"

namespace {

TEST(PageUrl, SwitchOrWebAppWithEncodedToken) {
  struct Case {
    const char* name;
    const char* url_switch;
    const char* server_uri;
    const char* token;
    const char* expected;
  } cases[] = {
      {"switch wins", "http://10.0.0.1:9/x", "http://s", "t", "http://10.0.0.1:9/x"},
      {"empty switch opens the web app", "", "http://s:8080", "abc",
       "http://s:8080/tracker/webapp/?sessionToken=abc"},
      {"trailing slash kept", "", "http://s/", "abc", "http://s//tracker/webapp/?sessionToken=abc"},
      {"no token", "", "http://s", "", "http://s/tracker/webapp/?sessionToken="},
      {"token percent-encoded", "", "http://s", "a b&c+d#e/f=%",
       "http://s/tracker/webapp/?sessionToken=a%20b%26c%2Bd%23e%2Ff%3D%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildPageUrl(c.url_switch, c.server_uri, c.token), c.expected);
  }
}

// Two forms are masked, the query parameter and the JSON field. In a query the token ends at the
// next &, so "se%26cret&x=1#f" becomes "***&x=1#f". In JSON an escaped quote belongs to the token;
// stopping there would leave its tail readable.
TEST(PageUrl, MasksEveryToken) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"query", "http://s/tracker/webapp/?sessionToken=secret",
       "http://s/tracker/webapp/?sessionToken=***"},
      {"query with more", "http://s/?sessionToken=se%26cret&x=1#f",
       "http://s/?sessionToken=***&x=1#f"},
      {"login reply",
       R"({"return_code":0, "return_message": "success", "data": {"userId":"5", "sessionToken": "s\"e\\cret"}})",
       R"({"return_code":0, "return_message": "success", "data": {"userId":"5", "sessionToken": "***"}})"},
      {"long token", "x?sessionToken=" + std::string(3000, 'k'), "x?sessionToken=***"},
      {"nothing to mask", R"({"return_code":1000, "return_message": "fail"})",
       R"({"return_code":1000, "return_message": "fail"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSessionToken(c.text), c.expected);
  }
}

// The heading shows the address with the token masked and the markup escaped:
// "sessionToken=tok&a=<b>" turns into "sessionToken=***&amp;a=&lt;b&gt;". The error text is
// escaped as well, quotes included.
TEST(ErrorPage, ShowsUrlTextAndCodeEscaped) {
  struct Case {
    const char* name;
    const char* url;
    const char* error;
    int code;
    const char* heading;
  } cases[] = {
      {"plain", "http://h.invalid/", "Error resolving", -105,
       "<html><body bgcolor=\"white\"><h2>Failed to load URL http://h.invalid/ with error "
       "Error resolving (-105).</h2>"},
      {"markup and token", "http://h/?sessionToken=tok&a=<b>", "bad <i>\"x\"</i>", -2,
       "<html><body bgcolor=\"white\"><h2>Failed to load URL "
       "http://h/?sessionToken=***&amp;a=&lt;b&gt; with error bad &lt;i&gt;&quot;x&quot;&lt;/i&gt; "
       "(-2).</h2>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = BuildErrorPage(c.url, c.error, c.code);
    // Only the start of the page is compared, cut to the length of the expected heading.
    EXPECT_EQ(page.substr(0, std::string(c.heading).size()), c.heading);
    EXPECT_NE(page.find("<button id=\"retry\" autofocus>Retry</button>"), std::string::npos);
    // The retry loads the address itself, token and all.
    EXPECT_NE(page.find("var url = " + ScriptStringLiteral(c.url) + ";"), std::string::npos);
    // The closing tags count 9 + 7 + 7 = 23 characters, so this compares the very end of the page.
    EXPECT_EQ(page.substr(page.size() - 23), "</script></body></html>");
  }
}

TEST(ErrorPage, ScriptStringLiteralCannotLeaveTheScript) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "http://h/x?a=1", "\"http://h/x?a=1\""},
      {"quotes and backslash", "a\"b\\c'd", "\"a\\\"b\\\\c'd\""},
      {"end of script", "x</script><script>alert(1)</script>",
       "\"x\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
      {"comment opener and entity", "<!--&amp;", "\"\\u003c!--\\u0026amp;\""},
      {"control characters", std::string("a\nb\r\x01", 5), "\"a\\u000ab\\u000d\\u0001\""},
      {"line and paragraph separators", "a\u2028b\u2029c\u00e9", "\"a\\u2028b\\u2029c\u00e9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScriptStringLiteral(c.text), c.expected);
  }
}

TEST(ErrorPage, CodesForLoadErrors) {
  struct Case {
    // GError codes are unique only within their domain, so the mapping has to look at both.
    GQuark domain;
    int code;
    int expected;
  } cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, kLoadErrorAborted},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       kLoadErrorAborted},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, -105},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -102},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, -2},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the expected code labels a failure; the two aborted rows share one
    // label.
    SCOPED_TRACE(c.expected);
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    // A non-fatal check, so that the error is still freed when the code differs.
    EXPECT_EQ(LoadErrorCode(error), c.expected);
    g_error_free(error);
  }
}

}  // namespace
