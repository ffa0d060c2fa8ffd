#include "session/HttpTransport.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/DebugLog.h"
#include "session/SessionState.h"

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
  std::string url;
  {
    SessionState& state = GetSessionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    url = state.server_uri;
  }
  url += path != nullptr ? path : "";
  DebugLog(3, "[TRACKER] SendHttpPostRequest - full_url[%s]", url.c_str());

  if (!EnsureCurlGlobal()) {
    DebugLog(3, "[TRACKER] [ERROR] SendHttpPostRequest - curl_global_init failed");
    return 0;
  }
  CurlEasy curl(curl_easy_init());
  if (!curl) return 0;

  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  // Signals are no way to time out a resolve on a multi-threaded process; the limits below
  // still hold without them.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, g_totalTimeoutMs.load());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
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
    return 0;
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return static_cast<int32_t>(status);
}
