#include "UploadHandler.h"

#include <ctime>
#include <set>

#include "Secrets.h"
#include "SessionHandler.h"

namespace {

void Refuse(HttpResponse& response, int status, const std::string& reason, const char* note) {
  response.status = status;
  response.set_content(reason, "text/plain; charset=utf-8");
  if (status == 401) response.set_header("WWW-Authenticate", "Bearer");
  response.log_note = note;
}

std::set<int32_t> SidsOf(const EventBatch& batch) {
  std::set<int32_t> sids;
  for (const auto& r : batch.processes) sids.insert(r.sid);
  for (const auto& r : batch.files) sids.insert(r.sid);
  return sids;
}

}  // namespace

std::optional<SessionRow> UploadHandler::SessionOfToken(const std::string& authorization) {
  constexpr const char kBearer[] = "Bearer ";
  if (authorization.rfind(kBearer, 0) != 0) return std::nullopt;
  const std::string token = authorization.substr(sizeof kBearer - 1);
  if (token.empty()) return std::nullopt;
  const std::string hash = Secrets::HashToken(token);
  auto session = store_.FindSessionByTokenHash(hash);
  if (!session || !Secrets::SameHash(hash, session->token_hash)) return std::nullopt;
  if (!SessionHandler::IsLive(*session, time(nullptr), session_ttl_seconds_)) return std::nullopt;
  return session;
}

bool UploadHandler::OwnsRecords(const SessionRow& caller, const EventBatch& batch) {
  for (int32_t sid : SidsOf(batch)) {
    if (sid == caller.sid) continue;
    auto session = store_.FindSession(sid);
    if (!session || session->user_id != caller.user_id) return false;
  }
  return true;
}

bool UploadHandler::Authorize(const HttpRequest& request, HttpResponse& response,
                              std::optional<SessionRow>* caller) {
  if (request.has_header("Authorization")) {
    *caller = SessionOfToken(request.get_header_value("Authorization"));
    if (!*caller) {
      Refuse(response, 401, "unknown or expired session token", "auth=refused");
      return false;
    }
  } else if (!allow_anonymous_) {
    Refuse(response, 401, "an upload needs Authorization: Bearer and the session token",
           "auth=none");
    return false;
  }
  return true;
}

bool UploadHandler::Admit(const HttpRequest& request, HttpResponse& response) {
  std::optional<SessionRow> caller;
  return Authorize(request, response, &caller);
}

void UploadHandler::Handle(const HttpRequest& request, HttpResponse& response) {
  std::optional<SessionRow> caller;
  if (!Authorize(request, response, &caller)) return;
  const char* form = caller ? "auth=token" : "auth=anonymous";

  const std::string key_text = request.get_header_value("Idempotency-Key");
  if (key_text.size() > kMaxKeyBytes) {
    return Refuse(response, 400, "Idempotency-Key longer than 200 bytes", form);
  }
  EventBatch batch;
  std::string error;
  if (!EventBatch::Parse(request.body, &batch, &error)) return Refuse(response, 400, error, form);
  if (caller && !OwnsRecords(*caller, batch)) {
    // Trackers tell this refusal of the batch from a 403 of something in the way by its text, and
    // quarantine the batch only for this one: the text stays as it is.
    return Refuse(response, 403, "records name a session that is not this user's", form);
  }

  std::optional<UploadKey> key;
  if (!key_text.empty()) {
    int32_t sid = 0;
    if (caller) {
      sid = caller->sid;
    } else if (auto sids = SidsOf(batch); sids.size() == 1) {
      sid = *sids.begin();
    }
    key = UploadKey{sid, key_text};
  }
  const StoreOutcome outcome =
      store_.StoreBatch(batch, static_cast<int64_t>(time(nullptr)), key ? &*key : nullptr);
  response.log_note = form;
  if (outcome == StoreOutcome::kRepeat) {
    response.log_note += " repeat";
    response.set_content("already stored", "text/plain; charset=utf-8");
    return;
  }
  response.set_content("stored " + std::to_string(batch.processes.size() + batch.files.size()) +
                           " rejected " + std::to_string(batch.rejects.size()),
                       "text/plain; charset=utf-8");
}
