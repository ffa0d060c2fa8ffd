// The tracker's only way to the tracking server: HTTP POSTs through libcurl, to
// SessionState::server_uri followed directly by a path; a request waits for its answer, or is made
// in two steps by a caller with work to do meanwhile (StartPostRequest).
//
// Any thread may call at any time; calls may overlap (each has its own connection and response
// text, or the kept connection its caller owns and uses from one thread at a time). libcurl's
// global state is initialised once, before the first request, and cleaned up at process exit.
// Failures are results: the HTTP status of the answer, or 0 when none was obtained (unreachable,
// refused, dropped, timed out, malformed address); the easy handle's error text is logged at
// level 3. While a stop is under way (StopBudget), every request is bounded by the stop's deadline,
// also one that was already running when the stop came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HttpConnection;

// Time limits of every request. A server that accepts and never answers would otherwise hold the
// caller (the dispatcher thread, the stop of a run, the closing of the window) for ever; a request
// that runs out of time counts as failed (result 0).
struct HttpTransportLimits {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 60000;
};

// Replaces the limits for requests started afterwards. Any thread; tests shorten them.
void SetHttpTransportLimits(const HttpTransportLimits& limits);
HttpTransportLimits GetHttpTransportLimits();

// Extra request headers, and the connection to send over. Header values are sent as given and
// never logged.
struct HttpPostOptions {
  std::string bearer_token;     // not empty: "Authorization: Bearer <token>"
  std::string idempotency_key;  // not empty: "Idempotency-Key: <key>"
  // Not null: the request goes over this kept connection (opened by it when there is none yet),
  // which stays open for the owner's next request. Null: the request opens and closes its own.
  HttpConnection* connection = nullptr;
};

struct HttpPostResult {
  int32_t status = 0;      // the HTTP status, 0 when no answer was obtained
  bool timed_out = false;  // no answer because a time limit or the stop's budget ran out
};

// Posts `body` as SendHttpPostRequest does, with the headers of `options`, and tells a time-out
// apart from other failures. When the stop's budget is already spent nothing is sent: the result
// is 0, timed out.
HttpPostResult PostRequest(const char* path, const char* body, const HttpPostOptions& options,
                           std::string* response);

// PostRequest in two steps over `connection`, so that the caller may work while the server answers:
// the first returns once the request is written to the socket (or has failed), the second waits for
// and returns its result. The texts passed to the first must stay valid until the second returns.
void StartPostRequest(HttpConnection& connection, const char* path, const char* body,
                      const HttpPostOptions& options, std::string* response);
HttpPostResult FinishPostRequest(HttpConnection& connection);

// Posts `body` (sent unchanged; none: no body option) to server_uri + path. When `response` is
// given, the answer's body is appended to it (never cleared first); when it is null, the answer's
// body is discarded. Returns the HTTP status code, or 0 when no answer was obtained.
int32_t SendHttpPostRequest(const char* path, const char* body, std::string* response);

// libcurl write function for a response text (`userdata` is a std::string*): appends the bytes
// and returns size * count, so it never fails the transfer.
size_t WriteResponse(char* data, size_t size, size_t count, void* userdata);
