// POST /tracker/service/get/session/: login, extend and logout, answered in the tracker's plain
// text ("0|sid|user_id|token", "0|sid|user_id", "0" or "1").
//
// Passwords are checked on the HashingPool, never on the request thread itself: when its threads
// and queue are full the sign-in is answered 503 with Retry-After at once. Failed sign-ins slow
// down per client address and per user name (SignInThrottle): an attempt inside the wait is
// answered 429 with Retry-After and its password is not checked. The tracker takes either as a
// failed sign-in, as it takes any answer other than 200.
//
// Handle runs on any request thread, many at once; the state besides the Store is the throttle's.
// A body that is not a JSON object, nests deeper than a request of the tracker could, or names an
// unknown mode gets a 400 with a one-line reason (bodies over kMaxBodyBytes never reach it: the
// server answers 413); store failures propagate as StoreError (the server answers 500).
#pragma once

#include <cstdint>
#include <string>

#include "HashingPool.h"
#include "HttpMessage.h"
#include "SignInThrottle.h"
#include "Store.h"

class SessionHandler {
 public:
  // Passwords are checked on `hashing`, which must outlive the handler.
  SessionHandler(Store& store, int64_t session_ttl_seconds, HashingPool& hashing)
      : store_(store), session_ttl_seconds_(session_ttl_seconds), hashing_(hashing) {}

  static constexpr size_t kMaxBodyBytes = 64u << 10;

  void Handle(const HttpRequest& request, HttpResponse& response);

  // Whether a session can still be used at `now`: not logged out and extended within the TTL.
  static bool IsLive(const SessionRow& session, int64_t now, int64_t ttl_seconds);

 private:
  // Whose credentials a login or extend carries: a user, a refusal, or no check made (the
  // client is to wait `retry_after` seconds; `status` 429 or 503).
  struct Check {
    std::optional<UserRow> user;
    int status = 200;
    int retry_after = 0;
  };

  std::string Login(const UserRow& user, const std::string& os_type, const std::string& version);
  std::string Extend(const UserRow& user, int64_t sid);
  std::string Logout(int64_t sid, const std::string& token);
  std::string NewSession(int32_t user_id, const std::string& os_type, const std::string& version);
  static Check Busy();
  Check CheckCredentials(const std::string& address, const std::string& name,
                         const std::string& password);

  Store& store_;
  const int64_t session_ttl_seconds_;
  HashingPool& hashing_;
  SignInThrottle throttle_;
};
