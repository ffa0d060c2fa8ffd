#include "dispatch/EventPost.h"

#include <mutex>
#include <optional>

#include "platform/Sha256.h"
#include "session/HttpConnection.h"
#include "session/HttpTransport.h"
#include "session/SessionState.h"

namespace {

constexpr char kEventPath[] = "/tracker/service/put/event/";

}  // namespace

PostOutcome ClassifyStatus(int32_t status) {
  if (status == 200) return PostOutcome::kAccepted;
  if (status == 0 || status >= 500 || status == 408 || status == 429 || status == 401) {
    return PostOutcome::kRetryLater;
  }
  return PostOutcome::kRefused;
}

std::string BatchKey(std::string_view records) {
  return platform::Sha256Hex(records);
}

PostResult PostEventBatch(const std::string& body, std::string_view records,
                          HttpConnection* connection) {
  return PostKeyedBatch(body, BatchKey(records), connection);
}

PostResult PostKeyedBatch(const std::string& body, const std::string& key,
                          HttpConnection* connection) {
  std::optional<HttpConnection> own;
  HttpConnection& used = connection != nullptr ? *connection : own.emplace();
  StartKeyedBatch(body, key, used);
  return FinishKeyedBatch(used);
}

void StartKeyedBatch(const std::string& body, const std::string& key, HttpConnection& connection) {
  HttpPostOptions options;
  {
    SessionState& state = GetSessionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    options.bearer_token = state.sessionToken;
  }
  options.idempotency_key = key;
  StartPostRequest(connection, kEventPath, body.c_str(), options, nullptr);
}

PostResult FinishKeyedBatch(HttpConnection& connection) {
  const HttpPostResult sent = FinishPostRequest(connection);
  PostResult result;
  result.status = sent.status;
  result.timed_out = sent.timed_out;
  result.outcome = ClassifyStatus(sent.status);
  return result;
}
