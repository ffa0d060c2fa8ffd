#include "session/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/DebugLog.h"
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

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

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
  HttpPostResult result;
  std::string url;
  {
    SessionState& state = GetSessionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    url = state.server_uri;
  }
  url += path != nullptr ? path : "";
  DebugLog(3, "[TRACKER] SendHttpPostRequest - full_url[%s]", url.c_str());

  long connect_ms = g_connectTimeoutMs.load();
  long total_ms = g_totalTimeoutMs.load();
  if (const std::optional<StopBudget::Clock::time_point> deadline = GetStopBudget().Deadline()) {
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - StopBudget::Clock::now())
            .count());
    if (left <= 0) {
      DebugLog(3,
               "[TRACKER] [ERROR] SendHttpPostRequest - the stop's time budget is spent; not sent");
      result.timed_out = true;
      return result;
    }
    connect_ms = std::min(connect_ms, left);
    total_ms = std::min(total_ms, left);
  }

  if (!EnsureCurlGlobal()) {
    DebugLog(3, "[TRACKER] [ERROR] SendHttpPostRequest - curl_global_init failed");
    return result;
  }
  CurlEasy curl(curl_easy_init());
  if (!curl) return result;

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
    return result;
  }

  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  // Signals are no way to time out a resolve on a multi-threaded process; the limits below
  // still hold without them.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopBudgetSpent);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK && headers) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (rc == CURLE_OK && body != nullptr) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  if (rc == CURLE_OK) {
    if (response != nullptr) {
      rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteResponse);
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
    } else {
      rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardResponse);
    }
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    DebugLog(3, "[TRACKER] [ERROR] SendHttpPostRequest - curl[%d] error[%s]", static_cast<int>(rc),
             error[0] != '\0' ? error : curl_easy_strerror(rc));
    result.timed_out = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK;
    return result;
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return result;
  result.status = static_cast<int32_t>(status);
  return result;
}
