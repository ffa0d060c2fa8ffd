#include "QueryHandler.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "Secrets.h"
#include "SessionHandler.h"

using nlohmann::json;

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kMaxOffset = int64_t{1} << 40;

void Reply(HttpResponse& response, const json& body, int status = 200) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

void Error(HttpResponse& response, int status, const std::string& message) {
  Reply(response, json{{"error", message}}, status);
}

bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && *out >= low &&
         *out <= high;
}

// A path id from the route's capture; false (and a 400 set) when out of the 32-bit range.
bool PathId(const HttpRequest& request, size_t index, const char* name, int32_t* out,
            HttpResponse& response) {
  int64_t value = 0;
  if (!ParseInt(request.matches[index].str(), INT32_MIN, INT32_MAX, &value)) {
    Error(response, 400, std::string(name) + " is not a 32-bit integer");
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

bool ReadPage(const HttpRequest& request, PageRequest* page, HttpResponse& response) {
  page->limit = kDefaultLimit;
  page->offset = 0;
  if (request.has_param("limit") &&
      !ParseInt(request.get_param_value("limit"), 1, kMaxLimit, &page->limit)) {
    Error(response, 400, "limit must be a number from 1 to 1000");
    return false;
  }
  if (request.has_param("offset") &&
      !ParseInt(request.get_param_value("offset"), 0, kMaxOffset, &page->offset)) {
    Error(response, 400, "offset must be a number of 0 or more");
    return false;
  }
  return true;
}

json OptText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

template <typename T, typename F>
json PageJson(const Page<T>& page, const PageRequest& request, F&& item) {
  json items = json::array();
  for (const auto& element : page.items) items.push_back(item(element));
  return json{{"total", page.total},
              {"offset", request.offset},
              {"limit", request.limit},
              {"items", std::move(items)}};
}

}  // namespace

std::optional<SessionRow> QueryHandler::Authorize(const HttpRequest& request) {
  std::string token;
  const std::string authorization = request.get_header_value("Authorization");
  constexpr const char kBearer[] = "Bearer ";
  if (authorization.rfind(kBearer, 0) == 0) {
    token = authorization.substr(sizeof kBearer - 1);
  } else if (request.has_param("sessionToken")) {
    token = request.get_param_value("sessionToken");
  }
  if (token.empty()) return std::nullopt;
  // Looked up by the hash of a 256-bit random token; the constant-time compare keeps the final
  // check free of timing differences whatever the database does.
  const std::string hash = Secrets::HashToken(token);
  auto session = store_.FindSessionByTokenHash(hash);
  if (!session || !Secrets::SameHash(hash, session->token_hash)) return std::nullopt;
  if (!SessionHandler::IsLive(*session, time(nullptr), session_ttl_seconds_)) return std::nullopt;
  return session;
}

void QueryHandler::Register(HttpRouter& server) {
  using Method =
      void (QueryHandler::*)(const SessionRow&, const HttpRequest&, HttpResponse&);
  auto route = [this](Method method) {
    return [this, method](const HttpRequest& request, HttpResponse& response) {
      auto caller = Authorize(request);
      if (!caller) {
        response.set_header("WWW-Authenticate", "Bearer");
        return Error(response, 401, "unauthorized");
      }
      (this->*method)(*caller, request, response);
    };
  };
  server.Get("/tracker/api/me", route(&QueryHandler::Me));
  server.Get("/tracker/api/sessions", route(&QueryHandler::Sessions));
  server.Get(R"(/tracker/api/sessions/(-?\d+))", route(&QueryHandler::Session));
  server.Get(R"(/tracker/api/sessions/(-?\d+)/trees)", route(&QueryHandler::Trees));
  server.Get(R"(/tracker/api/sessions/(-?\d+)/trees/(-?\d+))", route(&QueryHandler::Tree));
  server.Get(R"(/tracker/api/sessions/(-?\d+)/processes/(-?\d+)/files)",
             route(&QueryHandler::Files));
  server.Get(R"(/tracker/api/.*)", [](const HttpRequest&, HttpResponse& response) {
    Error(response, 404, "not found");
  });
}

std::optional<int32_t> QueryHandler::OwnedSid(const SessionRow& caller,
                                              const HttpRequest& request,
                                              HttpResponse& response) {
  int32_t sid = 0;
  if (!PathId(request, 1, "sid", &sid, response)) return std::nullopt;
  // Someone else's session answers exactly like a missing one.
  auto session = store_.FindSession(sid);
  if (!session || session->user_id != caller.user_id) {
    Error(response, 404, "not found");
    return std::nullopt;
  }
  return sid;
}

namespace {

json SessionJson(const SessionSummary& s, int64_t now, int64_t ttl) {
  const SessionRow& row = s.session;
  return json{{"sid", row.sid},
              {"created_at", row.created_at},
              {"extended_at", row.extended_at},
              {"ended_at", row.ended_at ? json(*row.ended_at) : json(nullptr)},
              {"live", SessionHandler::IsLive(row, now, ttl)},
              {"os_type", row.os_type},
              {"version", row.version},
              {"process_records", s.process_records},
              {"file_records", s.file_records},
              {"first_event_time", OptText(s.first_event_time)},
              {"last_event_time", OptText(s.last_event_time)}};
}

json EventJson(const std::optional<ProcessEvent>& event, bool with_type) {
  if (!event) return nullptr;
  json j{{"event_time", OptText(event->event_time)}, {"tz_hours", event->tz_hours}};
  if (with_type) j["type"] = event->type;
  return j;
}

}  // namespace

void QueryHandler::Me(const SessionRow& caller, const HttpRequest&,
                      HttpResponse& response) {
  auto name = store_.UserName(caller.user_id);
  Reply(response, json{{"user_id", caller.user_id},
                       {"name", name ? *name : std::string()},
                       {"sid", caller.sid},
                       {"created_at", caller.created_at},
                       {"extended_at", caller.extended_at},
                       {"expires_at", caller.extended_at + session_ttl_seconds_}});
}

void QueryHandler::Sessions(const SessionRow& caller, const HttpRequest& request,
                            HttpResponse& response) {
  PageRequest page;
  if (!ReadPage(request, &page, response)) return;
  auto sessions = store_.ListSessions(caller.user_id, page);
  const int64_t now = time(nullptr);
  Reply(response, PageJson(sessions, page, [&](const SessionSummary& s) {
          return SessionJson(s, now, session_ttl_seconds_);
        }));
}

void QueryHandler::Session(const SessionRow& caller, const HttpRequest& request,
                           HttpResponse& response) {
  auto sid = OwnedSid(caller, request, response);
  if (!sid) return;
  auto summary = store_.GetSession(*sid);
  if (!summary) return Error(response, 404, "not found");
  Reply(response, SessionJson(*summary, time(nullptr), session_ttl_seconds_));
}

void QueryHandler::Trees(const SessionRow& caller, const HttpRequest& request,
                         HttpResponse& response) {
  PageRequest page;
  auto sid = OwnedSid(caller, request, response);
  if (!sid || !ReadPage(request, &page, response)) return;
  auto trees = store_.ListTrees(*sid, page);
  json body = PageJson(trees, page, [](const TreeSummary& t) {
    return json{{"ptgid", t.ptgid},
                {"root_pname", t.root_pname},
                {"process_count", t.process_count},
                {"first_event_time", OptText(t.first_event_time)},
                {"last_event_time", OptText(t.last_event_time)}};
  });
  body["sid"] = *sid;
  Reply(response, body);
}

void QueryHandler::Tree(const SessionRow& caller, const HttpRequest& request,
                        HttpResponse& response) {
  PageRequest page;
  int32_t ptgid = 0;
  auto sid = OwnedSid(caller, request, response);
  if (!sid || !PathId(request, 2, "ptgid", &ptgid, response) ||
      !ReadPage(request, &page, response)) {
    return;
  }
  auto processes = store_.ListTreeProcesses(*sid, ptgid, page);
  if (processes.total == 0) return Error(response, 404, "not found");
  json body = PageJson(processes, page, [](const ProcessSummary& p) {
    return json{{"pid", p.pid},
                {"ppid", p.ppid},
                {"ptgid", p.ptgid},
                {"pname", p.pname},
                {"executable", p.executable},
                {"cmdline", p.cmdline},
                {"uid", p.uid},
                {"exec", EventJson(p.exec, true)},
                {"exit", EventJson(p.exit, false)},
                {"files_read", p.files_read},
                {"files_written", p.files_written}};
  });
  body["sid"] = *sid;
  body["ptgid"] = ptgid;
  Reply(response, body);
}

void QueryHandler::Files(const SessionRow& caller, const HttpRequest& request,
                         HttpResponse& response) {
  PageRequest page;
  int32_t pid = 0;
  auto sid = OwnedSid(caller, request, response);
  if (!sid || !PathId(request, 2, "pid", &pid, response) || !ReadPage(request, &page, response)) {
    return;
  }
  auto files = store_.ListFiles(*sid, pid, page);
  json body = PageJson(files, page, [](const FileSummary& f) {
    return json{{"path", f.path},
                {"first_read_time", OptText(f.first_read_time)},
                {"first_write_time", OptText(f.first_write_time)},
                {"last_write_time", OptText(f.last_write_time)},
                {"tz_hours", f.tz_hours}};
  });
  body["sid"] = *sid;
  body["pid"] = pid;
  Reply(response, body);
}
