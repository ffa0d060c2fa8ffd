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

const char kForeignSessionAnswer[] = "records name a session that is not this user's";

PostOutcome ClassifyStatus(int32_t status, std::string_view answer, bool sessionless) {
  switch (status) {
    case 200:
      return PostOutcome::kAccepted;
    case 400:  // not a batch the server can read
    case 413:  // too large for it
    case 415:
    case 422:
      return PostOutcome::kRefused;
    case 403: {
      // Any 403 but the server's own word about the records' sessions may come from something in
      // the way (a proxy, a firewall) and ends when that is mended.
      const std::string_view foreign(kForeignSessionAnswer);
      const bool about_sessions = answer.substr(0, foreign.size()) == foreign;
      return about_sessions && !sessionless ? PostOutcome::kRefused : PostOutcome::kRetryLater;
    }
    default:
      return PostOutcome::kRetryLater;
  }
}

std::string EventUploadUrl() {
  SessionState& state = GetSessionState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.server_uri + kEventPath;
}

std::string BatchKey(std::string_view records) {
  return platform::Sha256Hex(records);
}

PostResult PostEventBatch(const std::string& body, std::string_view records, bool sessionless,
                          HttpConnection* connection) {
  return PostKeyedBatch(body, BatchKey(records), sessionless, connection);
}

PostResult PostKeyedBatch(const std::string& body, const std::string& key, bool sessionless,
                          HttpConnection* connection) {
  std::optional<HttpConnection> own;
  HttpConnection& used = connection != nullptr ? *connection : own.emplace();
  std::string answer;
  StartKeyedBatch(body, key, used, &answer);
  return FinishKeyedBatch(used, answer, sessionless);
}

void StartKeyedBatch(const std::string& body, const std::string& key, HttpConnection& connection,
                     std::string* answer) {
  HttpPostOptions options;
  {
    SessionState& state = GetSessionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    options.bearer_token = state.sessionToken;
  }
  options.idempotency_key = key;
  StartPostRequest(connection, kEventPath, body.c_str(), options, answer);
}

PostResult FinishKeyedBatch(HttpConnection& connection, const std::string& answer,
                            bool sessionless) {
  const HttpPostResult sent = FinishPostRequest(connection);
  PostResult result;
  result.status = sent.status;
  result.timed_out = sent.timed_out;
  result.outcome = ClassifyStatus(sent.status, answer, sessionless);
  if (sent.status == 401) {
    // The server no longer knows the session (expired, or a store that was replaced): the batch
    // waits in the spool, and the loop signs in afresh at its next session check instead of
    // posting under the dead token until the periodic renewal comes round.
    GetSessionState().last_auth_check_time.store(0);
  }
  return result;
}
