#include "dispatch/EventPost.h"

#include <mutex>

#include "platform/Sha256.h"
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

std::string BatchKey(const std::string& records) {
  return platform::Sha256Hex(records);
}

PostResult PostEventBatch(const std::string& body, const std::string& records) {
  HttpPostOptions options;
  {
    SessionState& state = GetSessionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    options.bearer_token = state.sessionToken;
  }
  options.idempotency_key = BatchKey(records);
  const HttpPostResult sent = PostRequest(kEventPath, body.c_str(), options, nullptr);
  PostResult result;
  result.status = sent.status;
  result.timed_out = sent.timed_out;
  result.outcome = ClassifyStatus(sent.status);
  return result;
}
