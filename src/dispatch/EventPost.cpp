#include "dispatch/EventPost.h"

#include <openssl/evp.h>

#include <mutex>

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(records.data(), records.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();  // no key: the post goes without one
  }
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0x0f];
  }
  return key;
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
