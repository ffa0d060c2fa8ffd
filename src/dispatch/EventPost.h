// One post of a batch of records to the server's event endpoint, and what its answer means.
//
// Every post carries the session token (when the tracker has one) as a bearer token, and an
// Idempotency-Key derived from the batch's records alone: the SHA-256 of the records text, the
// records joined by ", " exactly as a spool line holds them after its count. A batch that is
// spooled and re-sent later, by this run or after a restart, therefore carries the same key as its
// first post, and a server that stored it once (and perhaps died before answering) stores it once.
//
// Any thread; nothing here keeps state. The token is never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class HttpConnection;

enum class PostOutcome {
  kAccepted,    // 200: the server has the batch
  kRetryLater,  // any answer that does not say the batch is bad: it may succeed later
  kRefused,     // 400, 413, 415, 422, or the server's 403 for records of another user's session
};

struct PostResult {
  PostOutcome outcome = PostOutcome::kRetryLater;
  int32_t status = 0;      // the HTTP status, 0 when no answer came
  bool timed_out = false;  // no answer because a time limit or the stop's budget ran out
};

// The text of the server's 403 for a batch whose records name a session that is not the sender's
// user's; other 403s (a proxy's, say) say nothing about the batch.
extern const char kForeignSessionAnswer[];

// What the answer (`status`, with the body `answer`) means for the batch that got it. Only an
// answer that says the batch itself is bad refuses it for good: 400, 413, 415, 422, and a 403 with
// kForeignSessionAnswer. Anything else keeps it for later: no answer, 5xx, 408, 429 (a 503 also
// when the server is busy, with Retry-After); a 401 (the sender's session is missing or has
// expired: FinishKeyedBatch marks the session for a fresh sign-in at the loop's next session
// check, and the spooled batch goes out under the new session);
// a redirect, 404 or 405 from a wrong address or a proxy in the way, which mending the address
// cures. `sessionless`: the batch holds records of no session (sid 0) that no session could be
// given yet; a 403 then only says that they wait for the next sign-in.
PostOutcome ClassifyStatus(int32_t status, std::string_view answer = {}, bool sessionless = false);

// The address batches are posted to: SessionState::server_uri followed by the event path.
std::string EventUploadUrl();

// The Idempotency-Key of a batch whose records text is `records`: 64 lower-case hex digits (empty,
// and the post goes without a key, should the digest fail).
std::string BatchKey(std::string_view records);

// Posts `body` (an upload or re-send envelope around `records`) to the event endpoint with the
// session token and the batch's key, and classifies the answer (ClassifyStatus, `sessionless` as
// there); over `connection` when one is given (see HttpPostOptions).
PostResult PostEventBatch(const std::string& body, std::string_view records,
                          bool sessionless = false, HttpConnection* connection = nullptr);
// The same with the batch's key already made (BatchKey of its records text).
PostResult PostKeyedBatch(const std::string& body, const std::string& key, bool sessionless = false,
                          HttpConnection* connection = nullptr);
// PostKeyedBatch in two steps over `connection` (see StartPostRequest): the answer's body goes to
// `answer`; `body` and `answer` must stay valid until the second returns.
void StartKeyedBatch(const std::string& body, const std::string& key, HttpConnection& connection,
                     std::string* answer);
PostResult FinishKeyedBatch(HttpConnection& connection, const std::string& answer,
                            bool sessionless);
