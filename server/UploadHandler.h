// POST /tracker/service/put/event/: stores one upload envelope (with or without os_type and
// version) in one transaction and answers 200 only after the commit.
//
// Who may post: the request carries "Authorization: Bearer TOKEN" with the token of a live
// session, and every record names a session of that session's user (the token's own, or an
// earlier one whose records a tracker re-sends from its spool); else 401 (no or unknown token) or
// 403 (a session that is not the user's), and nothing is stored. With allow_anonymous, an upload
// without the header is stored as before tokens existed; a header that is sent is checked all the
// same. The log note says which form each upload used. Admit makes the same check from the head
// alone, before the body is read (HttpRouter's head check); Handle makes it again.
//
// An "Idempotency-Key" header makes a re-sent batch count once: a key already stored for the
// session (the token's, or for an anonymous upload the one session its records name) answers 200
// and stores nothing again. Keys are kept as long as the store.
//
// Records that are neither "P" nor "FA" go to the rejects table with their raw text; a body that
// is not an envelope gets a 400 with a one-line reason. Any request thread, many at once.
#pragma once

#include <cstdint>

#include "HttpMessage.h"
#include "Store.h"

class UploadHandler {
 public:
  UploadHandler(Store& store, int64_t session_ttl_seconds, bool allow_anonymous)
      : store_(store),
        session_ttl_seconds_(session_ttl_seconds),
        allow_anonymous_(allow_anonymous) {}

  void Handle(const HttpRequest& request, HttpResponse& response);
  // False with the 401 in `response` when the head shows the upload will be refused.
  bool Admit(const HttpRequest& request, HttpResponse& response);

  static constexpr size_t kMaxKeyBytes = 200;

 private:
  // The live session the bearer token opens, or nothing.
  std::optional<SessionRow> SessionOfToken(const std::string& authorization);
  // Whether the request may post (*caller: the token's session, if one was sent); false with the
  // 401 in `response`.
  bool Authorize(const HttpRequest& request, HttpResponse& response,
                 std::optional<SessionRow>* caller);
  // Whether every record of the batch names a session of the caller's user.
  bool OwnsRecords(const SessionRow& caller, const EventBatch& batch);

  Store& store_;
  const int64_t session_ttl_seconds_;
  const bool allow_anonymous_;
};
