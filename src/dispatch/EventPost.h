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
  kRetryLater,  // no answer, a time-out, 5xx, 408, 429 or 401: the same batch may succeed later
  kRefused,     // any other status: the server will never take this batch as it is
};

struct PostResult {
  PostOutcome outcome = PostOutcome::kRetryLater;
  int32_t status = 0;      // the HTTP status, 0 when no answer came
  bool timed_out = false;  // no answer because a time limit or the stop's budget ran out
};

// What a status means for the batch that got it. A 401 says the sender's session is missing or
// has expired, not that the batch is wrong: the session is renewed and the batch sent again.
PostOutcome ClassifyStatus(int32_t status);

// The Idempotency-Key of a batch whose records text is `records`: 64 lower-case hex digits (empty,
// and the post goes without a key, should the digest fail).
std::string BatchKey(std::string_view records);

// Posts `body` (an upload or re-send envelope around `records`) to the event endpoint with the
// session token and the batch's key; over `connection` when one is given (see HttpPostOptions).
PostResult PostEventBatch(const std::string& body, std::string_view records,
                          HttpConnection* connection = nullptr);
// The same with the batch's key already made (BatchKey of its records text).
PostResult PostKeyedBatch(const std::string& body, const std::string& key,
                          HttpConnection* connection = nullptr);
// PostKeyedBatch in two steps over `connection` (see StartPostRequest): `body` must stay valid
// until the second returns.
void StartKeyedBatch(const std::string& body, const std::string& key, HttpConnection& connection);
PostResult FinishKeyedBatch(HttpConnection& connection);
