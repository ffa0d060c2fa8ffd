// POST /tracker/service/get/session/: login, extend and logout, answered in the tracker's plain
// text ("0|sid|user_id|token", "0|sid|user_id", "0" or "1").
//
// Stateless apart from the Store; Handle runs on any request thread, many at once. A body that is
// not a JSON object, nests deeper than a request of the tracker could, or names an unknown mode
// gets a 400 with a one-line reason (bodies over kMaxBodyBytes never reach it: the server answers
// 413); store failures
// propagate as StoreError (the server answers 500).
#pragma once

#include <cstdint>
#include <string>

#include "HttpMessage.h"
#include "Store.h"

class SessionHandler {
 public:
  SessionHandler(Store& store, int64_t session_ttl_seconds)
      : store_(store), session_ttl_seconds_(session_ttl_seconds) {}

  static constexpr size_t kMaxBodyBytes = 64u << 10;

  void Handle(const HttpRequest& request, HttpResponse& response);

  // Whether a session can still be used at `now`: not logged out and extended within the TTL.
  static bool IsLive(const SessionRow& session, int64_t now, int64_t ttl_seconds);

 private:
  std::string Login(const std::string& name, const std::string& password,
                    const std::string& os_type, const std::string& version);
  std::string Extend(int64_t sid, const std::string& name, const std::string& password);
  std::string Logout(int64_t sid, const std::string& token);
  std::string NewSession(int32_t user_id, const std::string& os_type, const std::string& version);
  // The user whose password matches, or nothing.
  std::optional<UserRow> CheckCredentials(const std::string& name, const std::string& password);

  Store& store_;
  const int64_t session_ttl_seconds_;
};
