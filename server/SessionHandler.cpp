#include "SessionHandler.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "JsonDepth.h"
#include "Secrets.h"

using nlohmann::json;

namespace {

constexpr const char* kRefused = "1";
constexpr int kSessionIdAttempts = 16;
// The tracker's session requests nest two levels ("credentials" inside the request).
constexpr size_t kMaxDepth = 8;

std::string TextField(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tracker sends sid as a JSON string of decimal digits; a number is taken too. Anything else
// reads as 0, which no session has.
int64_t SidField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const auto& text = it->get_ref<const std::string&>();
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

void BadRequest(HttpResponse& response, const std::string& reason) {
  response.status = 400;
  response.set_content(reason, "text/plain; charset=utf-8");
}

}  // namespace

bool SessionHandler::IsLive(const SessionRow& session, int64_t now, int64_t ttl_seconds) {
  return !session.ended_at && now - session.extended_at < ttl_seconds;
}

void SessionHandler::Handle(const HttpRequest& request, HttpResponse& response) {
  json body;
  const JsonParse parsed = ParseBounded(request.body, kMaxDepth, &body);
  if (parsed == JsonParse::kTooDeep)
    return BadRequest(response, "session request nested too deeply");
  if (parsed != JsonParse::kOk || !body.is_object()) {
    return BadRequest(response, "session request is not a JSON object");
  }
  std::string mode = TextField(body, "mode");
  auto credentials = body.find("credentials");
  const json empty = json::object();
  const json& creds = credentials != body.end() && credentials->is_object() ? *credentials : empty;

  if (mode == "logout") {
    return response.set_content(Logout(SidField(creds, "sid"), TextField(creds, "sessionToken")),
                                "text/plain; charset=utf-8");
  }
  if (mode != "login" && mode != "extend") return BadRequest(response, "unknown session mode");
  const Check check =
      CheckCredentials(request.remote_addr, TextField(creds, "name"), TextField(creds, "password"));
  if (check.status != 200) {
    response.status = check.status;
    response.set_header("Retry-After", std::to_string(check.retry_after));
    response.log_note = check.status == 429 ? "sign-in=throttled" : "sign-in=busy";
    return response.set_content(check.status == 429
                                    ? "too many failed sign-ins; try again later"
                                    : "the server is busy checking passwords; try again later",
                                "text/plain; charset=utf-8");
  }
  std::string answer = kRefused;
  if (check.user && mode == "login") {
    answer = Login(*check.user, TextField(body, "os_type"), TextField(body, "version"));
  } else if (check.user) {
    answer = Extend(*check.user, SidField(body, "sid"));
  }
  response.set_content(answer, "text/plain; charset=utf-8");
}

// The hashing pool is full: the client is to try again in a second, when it has most likely
// drained (a verification takes tens of milliseconds).
SessionHandler::Check SessionHandler::Busy() {
  Check check;
  check.status = 503;
  check.retry_after = 1;
  return check;
}

SessionHandler::Check SessionHandler::CheckCredentials(const std::string& address,
                                                       const std::string& name,
                                                       const std::string& password) {
  Check check;
  const auto now = SignInThrottle::Clock::now();
  if (int wait = throttle_.WaitSeconds(address, name, now); wait > 0) {
    check.status = 429;
    check.retry_after = wait;
    return check;
  }
  if (hashing_.Full()) return Busy();
  // An unknown name still pays for one password verification, so timing does not tell which
  // names exist.
  // A NUL would end the name early on its way to PostgreSQL: "alice\0x" must not be alice.
  bool usable = !name.empty() && name.find('\0') == std::string::npos;
  auto user = usable ? store_.FindUser(name) : std::nullopt;
  const std::optional<bool> ok = hashing_.Verify(password, user ? &user->password_hash : nullptr);
  if (!ok) return Busy();
  if (!*ok) {
    throttle_.Failed(address, name, SignInThrottle::Clock::now());
    return check;
  }
  throttle_.Succeeded(address, name);
  check.user = std::move(user);
  return check;
}

std::string SessionHandler::NewSession(int32_t user_id, const std::string& os_type,
                                       const std::string& version) {
  const int64_t now = time(nullptr);
  for (int attempt = 0; attempt < kSessionIdAttempts; ++attempt) {
    SessionRow row;
    row.sid = Secrets::NewSessionId();
    row.user_id = user_id;
    std::string token = Secrets::NewToken();
    row.token_hash = Secrets::HashToken(token);
    row.created_at = row.extended_at = now;
    row.os_type = os_type;
    row.version = version;
    if (store_.CreateSession(row)) {
      return "0|" + std::to_string(row.sid) + "|" + std::to_string(user_id) + "|" + token;
    }
  }
  throw StoreError("no free session id after several attempts");
}

std::string SessionHandler::Login(const UserRow& user, const std::string& os_type,
                                  const std::string& version) {
  return NewSession(user.id, os_type, version);
}

std::string SessionHandler::Extend(const UserRow& user, int64_t sid) {
  std::optional<SessionRow> session;
  if (sid > 0 && sid <= INT32_MAX) session = store_.FindSession(static_cast<int32_t>(sid));
  // Another user's session is not this user's to extend, and not to be replaced either.
  if (session && session->user_id != user.id) return kRefused;
  const int64_t now = time(nullptr);
  if (session && IsLive(*session, now, session_ttl_seconds_)) {
    store_.ExtendSession(session->sid, now);
    // No token field: the tracker keeps the token its page was opened with.
    return "0|" + std::to_string(session->sid) + "|" + std::to_string(user.id);
  }
  // Zero, unknown, ended or expired: a fresh session, as a login gives.
  return NewSession(user.id, session ? session->os_type : "", session ? session->version : "");
}

std::string SessionHandler::Logout(int64_t sid, const std::string& token) {
  if (sid <= 0 || sid > INT32_MAX || token.empty()) return kRefused;
  auto session = store_.FindSession(static_cast<int32_t>(sid));
  const int64_t now = time(nullptr);
  if (!session || !IsLive(*session, now, session_ttl_seconds_)) return kRefused;
  if (!Secrets::SameHash(Secrets::HashToken(token), session->token_hash)) return kRefused;
  store_.EndSession(session->sid, now);
  return "0";
}
