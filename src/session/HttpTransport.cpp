#include "session/HttpTransport.h"

#include <curl/curl.h>
#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/DebugLog.h"
#include "session/HttpConnection.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"

namespace {

std::atomic<long> g_connectTimeoutMs{HttpTransportLimits{}.connect_timeout_ms};
std::atomic<long> g_totalTimeoutMs{HttpTransportLimits{}.total_timeout_ms};

// libcurl's global state: initialised on first use (a function-local static is initialised once,
// thread-safely) and cleaned up when the process's statics are destroyed.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_ALL)) {}
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

bool EnsureCurlGlobal() {
  static CurlGlobal global;
  return global.code() == CURLE_OK;
}

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Appends one header line; false when libcurl could not allocate it (the list stays as it was).
bool AppendHeader(CurlSlist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` is the same list, one line longer
  list.reset(grown);
  return true;
}

// A request that was running when a stop came must not outlive the stop's budget: libcurl calls
// this at least once a second while a transfer waits, and a non-zero result aborts it.
int AbortWhenStopBudgetSpent(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return GetStopBudget().Spent() ? 1 : 0;
}

#if defined(__linux__)
// A connection is kept open between requests: a program the process starts meanwhile must not
// inherit it, or it would stay open there after the tracker has closed it.
curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
#endif

// Callers that pass no response text only want the status; without a write function libcurl
// would print the answer's body on standard output.
size_t DiscardResponse(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

void SetHttpTransportLimits(const HttpTransportLimits& limits) {
  g_connectTimeoutMs.store(limits.connect_timeout_ms);
  g_totalTimeoutMs.store(limits.total_timeout_ms);
}

HttpTransportLimits GetHttpTransportLimits() {
  HttpTransportLimits limits;
  limits.connect_timeout_ms = g_connectTimeoutMs.load();
  limits.total_timeout_ms = g_totalTimeoutMs.load();
  return limits;
}

size_t WriteResponse(char* data, size_t size, size_t count, void* userdata) {
  const size_t bytes = size * count;
  // No exception may cross into libcurl: an allocation failure ends the transfer instead
  // (a short count is libcurl's signal for a write error).
  try {
    static_cast<std::string*>(userdata)->append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

int32_t SendHttpPostRequest(const char* path, const char* body, std::string* response) {
  return PostRequest(path, body, HttpPostOptions{}, response).status;
}

HttpPostResult PostRequest(const char* path, const char* body, const HttpPostOptions& options,
                           std::string* response) {
  // Without a kept connection the request has one of its own, closed when the call returns.
  std::optional<HttpConnection> own;
  HttpConnection& connection = options.connection != nullptr ? *options.connection : own.emplace();
  StartPostRequest(connection, path, body, options, response);
  return FinishPostRequest(connection);
}

void StartPostRequest(HttpConnection& connection, const char* path, const char* body,
                      const HttpPostOptions& options, std::string* response) {
  std::string url;
  {
    SessionState& state = GetSessionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    url = state.server_uri;
  }
  url += path != nullptr ? path : "";
  DebugLog(3, "[TRACKER] SendHttpPostRequest - full_url[%s]", url.c_str());

  HttpPostResult failed;
  long connect_ms = g_connectTimeoutMs.load();
  long total_ms = g_totalTimeoutMs.load();
  if (const std::optional<StopBudget::Clock::time_point> deadline = GetStopBudget().Deadline()) {
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - StopBudget::Clock::now())
            .count());
    if (left <= 0) {
      DebugLog(3,
               "[TRACKER] [ERROR] SendHttpPostRequest - the stop's time budget is spent; not sent");
      failed.timed_out = true;
      connection.Settle(failed);
      return;
    }
    connect_ms = std::min(connect_ms, left);
    total_ms = std::min(total_ms, left);
  }

  if (!EnsureCurlGlobal()) {
    DebugLog(3, "[TRACKER] [ERROR] SendHttpPostRequest - curl_global_init failed");
    connection.Settle(failed);
    return;
  }

  CurlSlist headers;
  bool headers_ok = true;
  if (!options.bearer_token.empty()) {
    headers_ok = AppendHeader(headers, "Authorization: Bearer " + options.bearer_token);
  }
  if (headers_ok && !options.idempotency_key.empty()) {
    headers_ok = AppendHeader(headers, "Idempotency-Key: " + options.idempotency_key);
  }
  if (!headers_ok) {
    DebugLog(3, "[TRACKER] [ERROR] SendHttpPostRequest - out of memory for the headers");
    connection.Settle(failed);
    return;
  }

  const bool has_headers = headers != nullptr;
  CURL* h = connection.Begin(headers.release());
  if (h == nullptr) {
    connection.Settle(failed);
    return;
  }
  // Signals are no way to time out a resolve on a multi-threaded process; the limits below
  // still hold without them.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopBudgetSpent);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
#if defined(__linux__)
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);
#endif
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK && has_headers) {
    rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, connection.Headers());
  }
  // The body's length is given, so that libcurl does not measure it again.
  const size_t body_bytes = body != nullptr ? std::strlen(body) : 0;
  if (rc == CURLE_OK && body != nullptr) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  if (rc == CURLE_OK && body != nullptr) {
    rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_bytes));
  }
  if (rc == CURLE_OK) {
    if (response != nullptr) {
      rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteResponse);
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
    } else {
      rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardResponse);
    }
  }
  if (rc != CURLE_OK) {
    connection.Fail(rc);
    return;
  }
  connection.Send(body_bytes);
}

HttpPostResult FinishPostRequest(HttpConnection& connection) {
  int code = CURLE_OK;
  const HttpPostResult result = connection.Finish(&code);
  const CURLcode rc = static_cast<CURLcode>(code);
  if (rc != CURLE_OK) {
    const char* error = connection.ErrorText();
    DebugLog(3, "[TRACKER] [ERROR] SendHttpPostRequest - curl[%d] error[%s]", static_cast<int>(rc),
             error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  return result;
}
