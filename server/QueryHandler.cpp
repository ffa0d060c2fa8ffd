/*
 * Turns a GET into store reads and writes the result as JSON or, for an export, as a streamed
 * body. Handle authenticates, splits the path and picks the method; a path that names a session
 * passes Owned before its method runs. A Call carries the request, reply and caller through these
 * steps and remembers whether a check failed, so a method reads its parameters first, tests ok()
 * and only then runs its own query. Listings page by offset or by a cursor built from the sort key
 * of the last row sent. Nothing is kept between requests, so threads share just the store and the
 * session lifetime.
 */
#include "QueryHandler.h"

#include <sodium.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ActivityExport.h"
#include "Secrets.h"
#include "SessionHandler.h"

using nlohmann::json;

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;
// Keeps offset + limit, which RunComparison adds up, far below the int64 limit: at most 2^40 +
// 1000.
constexpr int64_t kMaxOffset = int64_t{1} << 40;
constexpr size_t kMaxSearch = 1000;
constexpr const char kJson[] = "application/json; charset=utf-8";
constexpr size_t kExportPieceBytes = 64u << 10;
// Checked before any decoding. 8192 characters of unpadded base64 hold 6144 bytes of JSON.
constexpr size_t kMaxCursor = 8192;
constexpr size_t kMaxPath = 4096;
constexpr int64_t kMaxBuckets = 1000;
// This alphabet has no '+', '/' or '=', so a cursor fits into a query string without escaping.
constexpr int kCursorVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// The whole text must be one number: "12x", " 5" and "+5" fail, and so does a value beyond int64.
// A number that parses but lies outside low..high is still written to *out, so callers must go by
// the result and not by the value.
bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && *out >= low &&
         *out <= high;
}

// A path piece of the form of an id ("-?[0-9]+"), whatever its range.
bool LooksLikeId(const std::string& piece) {
  // A lone "-" fails because one character is not more than the one skipped. "99999999999" passes,
  // and Call::Id then answers it with 400 instead of the 404 of an unknown path.
  size_t digits = piece.rfind('-', 0) == 0 ? 1 : 0;
  return piece.size() > digits &&
         piece.find_first_not_of("0123456789", digits) == std::string::npos;
}

// Empty pieces are kept, so "sessions/" gives "sessions" and "". That makes two pieces, matches no
// route and ends as a 404.
std::vector<std::string> Pieces(const std::string& path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    pieces.push_back(path.substr(start, slash - start));
  }
  pieces.push_back(path.substr(start));
  return pieces;
}

json OptText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// A missing event becomes null, which clients can tell from an event without a time. Only the exec
// event is asked for with its type.
json EventJson(const std::optional<ProcessEvent>& event, bool with_type) {
  if (!event) return nullptr;
  json j{{"event_time", OptText(event->event_time)}, {"tz_hours", event->tz_hours}};
  if (with_type) j["type"] = event->type;
  return j;
}

// `now` is passed in so that all sessions of one page are judged live or not at the same moment.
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
              {"process_count", s.process_count},
              {"tree_count", s.tree_count},
              {"root_names", s.root_names},
              {"first_event_time", OptText(s.first_event_time)},
              {"last_event_time", OptText(s.last_event_time)}};
}

json ProcessJson(const ProcessSummary& p) {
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
              {"files_written", p.files_written},
              {"files_matched", p.files_matched}};
}

// Shared by Files and FileUses; the latter adds the process fields to the object.
json FileJson(const FileSummary& f) {
  return json{{"path", f.path},
              {"read", f.read},
              {"written", f.written},
              {"first_read_time", OptText(f.first_read_time)},
              {"first_write_time", OptText(f.first_write_time)},
              {"last_write_time", OptText(f.last_write_time)},
              {"tz_hours", f.tz_hours}};
}

json UseJson(const ComparedFile::Use& use) {
  return json{{"readers", use.readers}, {"writers", use.writers}};
}

// A keyset cursor: the sort key of the last row of a page, with the listing it belongs to, as
// URL-safe base64 of ["kind", time or null, id]. Opaque to clients; decoded and checked here.
std::string EncodeCursor(const char* kind, const PageKey& key) {
  // For kind "p", no time and id 7 the text is ["p",null,7].
  const std::string text =
      json::array({kind, key.time ? json(*key.time) : json(nullptr), key.id}).dump();
  // The length from libsodium includes the terminating zero, and base64 text holds no zero byte
  // itself, so the string is cut at the first one below.
  std::string out(sodium_base64_encoded_len(text.size(), kCursorVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), kCursorVariant);
  out.resize(out.find('\0'));
  return out;
}

// Gives nothing for any text that is not a cursor of this kind; a tree cursor sent to a process
// listing is refused by its first element.
std::optional<PageKey> DecodeCursor(const char* kind, const std::string& cursor) {
  // An empty cursor is an error and not a request for the first page, which is asked for by
  // leaving the parameter out.
  if (cursor.empty() || cursor.size() > kMaxCursor) return std::nullopt;
  // Decoded bytes are fewer than base64 characters, so the cursor's own length is room enough.
  std::string bytes(cursor.size(), '\0');
  size_t size = 0;
  // With no characters to ignore and no end pointer given, a stray character fails the whole
  // cursor instead of cutting it short.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), cursor.data(),
                        cursor.size(), nullptr, &size, nullptr, kCursorVariant) != 0) {
    return std::nullopt;
  }
  bytes.resize(size);
  // Without exceptions, broken JSON gives a discarded value, which the is_array test below
  // refuses.
  const json j = json::parse(bytes, nullptr, false);
  // The order of these tests matters: elements may be indexed only once the value is known to be
  // an array of three.
  if (!j.is_array() || j.size() != 3 || j[0] != kind || !(j[1].is_string() || j[1].is_null()) ||
      !j[2].is_number_integer()) {
    return std::nullopt;
  }
  const int64_t id = j[2].get<int64_t>();
  // Tested before the narrowing cast, which would turn 2147483648 into -2147483648 and page from
  // the wrong row.
  if (id < INT32_MIN || id > INT32_MAX) return std::nullopt;
  PageKey key;
  if (j[1].is_string()) key.time = j[1].get<std::string>();
  key.id = static_cast<int32_t>(id);
  return key;
}

}  // namespace

// One request on its way through the handler: its parameters read with range checks, and the
// reply. The first failing check sets the reply (400) and makes ok() false.
class QueryHandler::Call {
 public:
  // Keeps references only, so the request, the response and the caller's row must outlive the
  // Call.
  Call(const HttpRequest& request, HttpResponse& response, const SessionRow& caller)
      : request_(request), reply_(response), caller_(caller) {}

  const SessionRow& caller() const { return caller_; }
  bool ok() const { return ok_; }
  HttpResponse& reply() { return reply_; }

  void Reply(const json& body, int status = 200) {
    reply_.status = status;
    // Texts from records are not checked UTF-8; a broken byte becomes U+FFFD instead of failing.
    reply_.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
  }
  // Overwrites whatever reply was set before. The parameter checks therefore test ok_ first, which
  // keeps the message of the first failure.
  void Error(int status, const std::string& message) {
    ok_ = false;
    Reply(json{{"error", message}}, status);
  }

  bool Has(const char* name) const { return request_.has_param(name); }
  std::string Text(const char* name) const { return request_.get_param_value(name); }

  // A 32-bit id from a path piece or a parameter.
  int32_t Id(const std::string& text, const char* name) {
    // After a failure the returned number means nothing (0 if an earlier check had failed), so
    // callers test ok() before they use it.
    int64_t value = 0;
    if (ok_ && !ParseInt(text, INT32_MIN, INT32_MAX, &value)) {
      Error(400, std::string(name) + " is not a 32-bit integer");
    }
    return static_cast<int32_t>(value);
  }
  std::optional<int32_t> OptionalId(const char* name) {
    // Absent means no filter, but a parameter given with an empty value goes on to Id and is a
    // 400.
    if (!Has(name)) return std::nullopt;
    return Id(Text(name), name);
  }
  bool Flag(const char* name) {
    const std::string value = Text(name);
    if (value.empty() || value == "0" || value == "false") return false;
    if (value == "1" || value == "true") return true;
    if (ok_) Error(400, std::string(name) + " must be 1 or 0");
    return false;
  }
  std::string Search() {
    std::string text = Text("q");
    if (ok_ && text.size() > kMaxSearch) Error(400, "q is longer than 1000 bytes");
    return text;
  }
  // One of `choices` (the first when the parameter is absent); its index.
  size_t Choice(const char* name, const std::vector<const char*>& choices) {
    // The index is used by callers as an enum value or a yes/no, so the order of `choices` is part
    // of their logic. After a failure 0 is returned as well; ok() tells the two apart.
    if (!Has(name)) return 0;
    const std::string value = Text(name);
    for (size_t i = 0; i < choices.size(); ++i) {
      if (value == choices[i]) return i;
    }
    if (ok_) {
      std::string list;
      for (const char* c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
      Error(400, std::string(name) + " must be one of " + list);
    }
    return 0;
  }
  // `kind` names the listing whose cursors `after` takes (nullptr: none).
  PageRequest Page(const char* kind = nullptr) {
    PageRequest page;
    // These defaults stay when the parameter is absent; PageJson reports them back, so a client
    // sees which limit was applied.
    page.limit = kDefaultLimit;
    page.offset = 0;
    if (ok_ && Has("limit") && !ParseInt(Text("limit"), 1, kMaxLimit, &page.limit)) {
      Error(400, "limit must be a number from 1 to 1000");
    }
    if (ok_ && Has("offset") && !ParseInt(Text("offset"), 0, kMaxOffset, &page.offset)) {
      Error(400, "offset must be a number of 0 or more");
    }
    // Listings that pass no kind do not look at `after` here. FileUses reads its own, because its
    // key must have a text part.
    if (ok_ && kind && Has("after")) {
      page.after = DecodeCursor(kind, Text("after"));
      if (!page.after) Error(400, "after is not a cursor of this listing");
    }
    return page;
  }

 private:
  const HttpRequest& request_;
  HttpResponse& reply_;
  const SessionRow& caller_;
  bool ok_ = true;
};

namespace {

// `item` turns one element into its JSON. The offset and limit are those of the request, while
// total comes from the store.
template <typename T, typename F>
json PageJson(const Page<T>& page, const PageRequest& request, F&& item) {
  json items = json::array();
  for (const auto& element : page.items) items.push_back(item(element));
  return json{{"total", page.total},
              {"offset", request.offset},
              {"limit", request.limit},
              {"items", std::move(items)}};
}

// A keyset-paged answer: PageJson plus "next", the cursor of the page after it (null at the end).
template <typename T, typename F, typename K>
json KeysetPageJson(const Page<T>& page, const PageRequest& request, const char* kind, F&& item,
                    K&& key) {
  json body = PageJson(page, request, item);
  // The emptiness test guards back(), which is undefined on an empty page.
  body["next"] = page.more && !page.items.empty() ? json(EncodeCursor(kind, key(page.items.back())))
                                                  : json(nullptr);
  return body;
}

// Tree, Processes and Timeline share "p" because they page by the same ProcessKey. A cursor holds
// neither the session nor the filters, so a client repeats those with each page.
constexpr const char kProcessCursor[] = "p";
constexpr const char kTreeCursor[] = "t";
constexpr const char kFileUseCursor[] = "f";

// A process without an exec event, or with one that has no time, gets a null time and is placed by
// its pid alone. The key has to follow the order ListProcesses sorts by, or pages would skip or
// repeat rows.
PageKey ProcessKey(const ProcessSummary& p) {
  return PageKey{p.exec ? p.exec->event_time : std::nullopt, p.pid};
}

PageKey TreeKey(const TreeSummary& t) {
  return PageKey{t.first_event_time, t.ptgid};
}

}  // namespace

// Gives the caller's session, or nothing for each reason to refuse; Handle makes the same 401 of
// them all, so the reply does not tell which it was.
std::optional<SessionRow> QueryHandler::Authorize(const HttpRequest& request) {
  std::string token;
  const std::string authorization = request.get_header_value("Authorization");
  constexpr const char kBearer[] = "Bearer ";
  // The header wins over the query parameter. "Bearer " with nothing after it leaves the token
  // empty and is refused without trying the parameter, while a header of another scheme does fall
  // through to it.
  if (authorization.rfind(kBearer, 0) == 0) {
    // sizeof counts the terminating zero, so 7 characters are skipped.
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
  // Finding the row is not enough: a session that is no longer live is refused although its token
  // still matches.
  if (!SessionHandler::IsLive(*session, time(nullptr), session_ttl_seconds_)) return std::nullopt;
  return session;
}

// Authorization comes before routing, so an unknown path without a token is a 401 and not a 404.
void QueryHandler::Handle(const HttpRequest& request, HttpResponse& response) {
  auto caller = Authorize(request);
  if (!caller) {
    // Declared before the Call, which keeps a reference to it.
    const SessionRow nobody;
    Call call(request, response, nobody);
    call.Error(401, "unauthorized");
    response.set_header("WWW-Authenticate", "Bearer");
    return;
  }
  Call call(request, response, *caller);
  constexpr const char kPrefix[] = "/tracker/api/";
  // A path outside the prefix gives no pieces, so no route matches and the reply is a 404.
  const auto pieces = request.path.rfind(kPrefix, 0) == 0
                          ? Pieces(request.path.substr(sizeof kPrefix - 1))
                          : std::vector<std::string>();
  const size_t n = pieces.size();
  // Both helpers test the index against n, so a condition may name a piece the path does not have.
  auto is = [&pieces, n](size_t i, const char* word) { return i < n && pieces[i] == word; };
  auto id_at = [&pieces, n](size_t i) { return i < n && LooksLikeId(pieces[i]); };

  if (n == 1 && is(0, "me")) {
    Me(call);
  } else if (n == 1 && is(0, "sessions")) {
    Sessions(call);
  } else if (n == 1 && is(0, "compare")) {
    Compare(call);
  } else if (n >= 2 && is(0, "sessions") && id_at(1)) {
    // An sid out of range sets a 400 here. The branches below test ok() before Owned, so no store
    // lookup is made for it.
    const int32_t sid = call.Id(pieces[1], "sid");
    if (n == 2) {
      if (call.ok() && Owned(call, sid)) Session(call, sid);
    } else if (n == 3 && is(2, "trees")) {
      if (call.ok() && Owned(call, sid)) Trees(call, sid);
    } else if (n == 4 && is(2, "trees") && id_at(3)) {
      const int32_t ptgid = call.Id(pieces[3], "ptgid");
      if (call.ok() && Owned(call, sid)) Tree(call, sid, ptgid);
    } else if (n == 3 && is(2, "processes")) {
      if (call.ok() && Owned(call, sid)) Processes(call, sid);
    } else if (n == 5 && is(2, "processes") && id_at(3) && is(4, "files")) {
      // Read before Owned, so that a bad pid is reported as a 400 without asking the store.
      const int32_t pid = call.Id(pieces[3], "pid");
      if (call.ok() && Owned(call, sid)) Files(call, sid, pid);
    } else if (n == 3 && is(2, "files")) {
      if (call.ok() && Owned(call, sid)) FileUses(call, sid);
    } else if (n == 3 && is(2, "timeline")) {
      if (call.ok() && Owned(call, sid)) Timeline(call, sid);
    } else if (n == 3 && is(2, "export")) {
      if (call.ok() && Owned(call, sid)) Export(call, sid);
    } else {
      // Also replaces the 400 of an out-of-range sid: a path of unknown form is a 404 whatever its
      // ids are.
      call.Error(404, "not found");
    }
  } else {
    call.Error(404, "not found");
  }
}

void QueryHandler::Register(HttpRouter& server) {
  // The handler is captured by pointer and must live as long as the router can call it.
  server.GetPrefix("/tracker/api/", [this](const HttpRequest& request, HttpResponse& response) {
    Handle(request, response);
  });
}

bool QueryHandler::Owned(Call& call, int32_t sid) {
  // Someone else's session answers exactly like a missing one.
  auto session = store_.FindSession(sid);
  // The user is compared, not the session, so a caller can read every session of the same user,
  // including ended ones.
  if (!session || session->user_id != call.caller().user_id) {
    call.Error(404, "not found");
    return false;
  }
  return true;
}

void QueryHandler::Me(Call& call) {
  const SessionRow& caller = call.caller();
  auto name = store_.UserName(caller.user_id);
  // expires_at is worked out here: extended_at 1000 with a lifetime of 3600 seconds gives 4600. A
  // user without a stored name gets an empty string, so the field is always text.
  call.Reply(json{{"user_id", caller.user_id},
                  {"name", name ? *name : std::string()},
                  {"sid", caller.sid},
                  {"created_at", caller.created_at},
                  {"extended_at", caller.extended_at},
                  {"expires_at", caller.extended_at + session_ttl_seconds_}});
}

void QueryHandler::Sessions(Call& call) {
  const PageRequest page = call.Page();
  const bool with_records = call.Flag("with_records");
  // Both parameters have been read by now, so one test covers them before the query.
  if (!call.ok()) return;
  auto sessions = store_.ListSessions(call.caller().user_id, with_records, page);
  const int64_t now = time(nullptr);
  call.Reply(PageJson(sessions, page, [&](const SessionSummary& s) {
    return SessionJson(s, now, session_ttl_seconds_);
  }));
}

void QueryHandler::Session(Call& call, int32_t sid) {
  auto summary = store_.GetSession(sid);
  // Owned found the session a moment ago, but this is a second read and can still come back empty.
  if (!summary) return call.Error(404, "not found");
  call.Reply(SessionJson(*summary, time(nullptr), session_ttl_seconds_));
}

void QueryHandler::Trees(Call& call, int32_t sid) {
  const PageRequest page = call.Page(kTreeCursor);
  if (!call.ok()) return;
  auto trees = store_.ListTrees(sid, page);
  json body = KeysetPageJson(
      trees, page, kTreeCursor,
      [](const TreeSummary& t) {
        return json{{"ptgid", t.ptgid},
                    {"root_pname", t.root_pname},
                    {"process_count", t.process_count},
                    {"first_event_time", OptText(t.first_event_time)},
                    {"last_event_time", OptText(t.last_event_time)}};
      },
      TreeKey);
  body["sid"] = sid;
  call.Reply(body);
}

void QueryHandler::Tree(Call& call, int32_t sid, int32_t ptgid) {
  const PageRequest page = call.Page(kProcessCursor);
  if (!call.ok()) return;
  ProcessFilter filter;
  filter.ptgid = ptgid;
  auto processes = store_.ListProcesses(sid, filter, page);
  // A tree is known only by its processes, so a total of zero means there is no such tree in this
  // session.
  if (processes.total == 0) return call.Error(404, "not found");
  json body = KeysetPageJson(processes, page, kProcessCursor, ProcessJson, ProcessKey);
  body["sid"] = sid;
  body["ptgid"] = ptgid;
  call.Reply(body);
}

void QueryHandler::Processes(Call& call, int32_t sid) {
  ProcessFilter filter;
  // The filters are read before the page, so when several parameters are wrong, ptgid is reported
  // first.
  filter.ptgid = call.OptionalId("ptgid");
  filter.search = call.Search();
  filter.only_writers = call.Flag("writers");
  const PageRequest page = call.Page(kProcessCursor);
  if (!call.ok()) return;
  auto processes = store_.ListProcesses(sid, filter, page);
  json body = KeysetPageJson(processes, page, kProcessCursor, ProcessJson, ProcessKey);
  body["sid"] = sid;
  body["q"] = filter.search;
  call.Reply(body);
}

void QueryHandler::Files(Call& call, int32_t sid, int32_t pid) {
  FileFilter filter;
  filter.search = call.Search();
  // The index is cast straight to the enum, so this list must stay in the order of
  // FileFilter::SortKey; a new sort key has to be added at the same place in both. Without the
  // parameters the order is by path, ascending.
  filter.sort = static_cast<FileFilter::SortKey>(
      call.Choice("sort", {"path", "first_read_time", "first_write_time", "last_write_time"}));
  filter.descending = call.Choice("order", {"asc", "desc"}) == 1;
  const PageRequest page = call.Page();
  if (!call.ok()) return;
  // The pid is not looked up first, so this method gives no 404 for a pid the session does not
  // have.
  auto files = store_.ListFiles(sid, pid, filter, page);
  json body = PageJson(files, page, FileJson);
  body["sid"] = sid;
  body["pid"] = pid;
  call.Reply(body);
}

void QueryHandler::FileUses(Call& call, int32_t sid) {
  FileUseRequest request;
  request.folder = call.Has("folder");
  // Equal means both were given or neither, and exactly one is wanted.
  if (request.folder == call.Has("path")) return call.Error(400, "give either path or folder");
  request.path = call.Text(request.folder ? "folder" : "path");
  // Measured before a separator is added below, so a folder can reach the store with 4097 bytes.
  if (request.path.empty() || request.path.size() > kMaxPath) {
    return call.Error(400,
                      std::string(request.folder ? "folder" : "path") + " must be 1 to 4096 bytes");
  }
  if (request.folder && request.path.back() != '/' && request.path.back() != '\\') {
    // A folder named without its final separator: the one its path uses.
    const bool windows =
        request.path.find('\\') != std::string::npos && request.path.find('/') == std::string::npos;
    // "C:\work" has only backslashes and gets another one; "/home/u" gets '/', and so does "src",
    // which has no separator to go by.
    request.path += windows ? '\\' : '/';
  }
  const PageRequest page = call.Page();
  if (call.ok() && call.Has("after")) {
    const auto key = DecodeCursor(kFileUseCursor, call.Text("after"));
    // In this cursor the path sits in the slot that other listings use for the time, so a cursor
    // with null there cannot be used.
    if (!key || !key->time) return call.Error(400, "after is not a cursor of this listing");
    request.after = FileUseKey{*key->time, key->id};
  }
  if (!call.ok()) return;
  request.limit = page.limit;
  const Page<FileUse> uses = store_.ListFileUses(sid, request);
  json items = json::array();
  for (const FileUse& use : uses.items) {
    json item = FileJson(use.file);
    item["pid"] = use.pid;
    item["ptgid"] = use.ptgid;
    item["pname"] = use.pname;
    item["executable"] = use.executable;
    items.push_back(std::move(item));
  }
  json next = nullptr;
  if (uses.more && !uses.items.empty()) {
    // The path goes into PageKey's time field, the same slot that is read back above. Path and pid
    // together mark the row, since several processes can use one file.
    next =
        EncodeCursor(kFileUseCursor, PageKey{uses.items.back().file.path, uses.items.back().pid});
  }
  // The path is returned as it was searched, with any separator added above.
  call.Reply(json{{"sid", sid},
                  {request.folder ? "folder" : "path", request.path},
                  {"limit", page.limit},
                  {"items", std::move(items)},
                  {"next", std::move(next)}});
}

void QueryHandler::Timeline(Call& call, int32_t sid) {
  HistogramRequest request;
  for (const char* name : {"from", "to"}) {
    // Once one time was refused the other is skipped, which keeps the first error.
    if (!call.Has(name) || !call.ok()) continue;
    // A time of the records' form; its whole seconds count.
    std::string text = call.Text(name).substr(0, 19);
    // A space between date and time is taken as 'T'. The cut to 19 characters has already dropped
    // any fraction or zone.
    if (text.size() == 19 && text[10] == ' ') text[10] = 'T';
    // A '0' here stands for any digit, and the other characters must match exactly. Only the form
    // is tested, not whether the calendar has such a day.
    static const std::string kForm = "0000-00-00T00:00:00";
    bool well_formed = text.size() == kForm.size();
    for (size_t i = 0; well_formed && i < text.size(); ++i) {
      well_formed = kForm[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kForm[i];
    }
    if (!well_formed) {
      call.Error(400, std::string(name) + " must be a time of the form YYYY-MM-DDTHH:MM:SS");
      continue;
    }
    (std::string(name) == "from" ? request.from : request.to) = text;
  }
  // Without the parameter, the default of HistogramRequest stays.
  if (call.ok() && call.Has("buckets") &&
      !ParseInt(call.Text("buckets"), 1, kMaxBuckets, &request.buckets)) {
    call.Error(400, "buckets must be a number from 1 to 1000");
  }
  ProcessFilter filter;
  filter.ptgid = call.OptionalId("ptgid");
  const PageRequest page = call.Page(kProcessCursor);
  if (!call.ok()) return;
  // Comparing as text gives the order in time, because both have the same fixed width with the
  // largest unit first. Equal times are allowed.
  if (request.from && request.to && *request.to < *request.from) {
    return call.Error(400, "to is before from");
  }
  // The activity covers the whole session within from..to. ptgid and the page narrow only the
  // process list, and from..to does not narrow that list.
  const ActivityHistogram histogram = store_.FileActivity(sid, request);
  json buckets = json::array();
  // Each bucket is a pair of numbers: 3 reads and 1 write become [3,1].
  for (const auto& [reads, writes] : histogram.buckets) buckets.push_back({reads, writes});
  const Page<ProcessSummary> processes = store_.ListProcesses(sid, filter, page);
  // A bar has a null start or end when that event, or its time, is not known.
  json bars = KeysetPageJson(
      processes, page, kProcessCursor,
      [](const ProcessSummary& p) {
        return json{{"pid", p.pid},
                    {"ppid", p.ppid},
                    {"ptgid", p.ptgid},
                    {"pname", p.pname},
                    {"start", p.exec ? OptText(p.exec->event_time) : json(nullptr)},
                    {"end", p.exit ? OptText(p.exit->event_time) : json(nullptr)},
                    {"files_read", p.files_read},
                    {"files_written", p.files_written}};
      },
      ProcessKey);
  call.Reply(json{{"sid", sid},
                  {"activity", json{{"from", OptText(histogram.from)},
                                    {"bucket_seconds", histogram.bucket_seconds},
                                    {"buckets", std::move(buckets)}}},
                  {"processes", std::move(bars)}});
}

void QueryHandler::Export(Call& call, int32_t sid) {
  const bool csv = call.Choice("format", {"jsonl", "csv"}) == 1;
  const auto ptgid = call.OptionalId("ptgid");
  if (!call.ok()) return;
  // Checked while the reply can still become a 404; the body below is sent under status 200.
  if (ptgid && !store_.HasTree(sid, *ptgid)) return call.Error(404, "not found");
  HttpResponse& reply = call.reply();
  reply.status = 200;
  reply.content_type = csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
  // Only digits go into the name, so the header needs no quoting rules.
  std::string name = "quillmark-session-" + std::to_string(sid);
  if (ptgid) name += "-tree-" + std::to_string(*ptgid);
  reply.set_header("Content-Disposition",
                   "attachment; filename=\"" + name + (csv ? ".csv" : ".jsonl") + "\"");
  // Written out as the rows are read: the first line at once, then in pieces of about
  // kExportPieceBytes. A client that leaves ends it (Write is false).
  reply.stream = [&store = store_, sid, ptgid, csv](BodyWriter& out) {
    // The CSV header waits here and leaves with the first row or, when there are no rows, with the
    // last Write. An empty JSON Lines export writes nothing.
    std::string piece = csv ? ActivityExport::CsvHeader() : std::string();
    bool first = true;
    store.ExportRows(sid, ptgid, [&](const ExportRow& row) {
      if (csv) {
        ActivityExport::AppendCsvLine(row, &piece);
      } else {
        ActivityExport::AppendJsonLine(row, &piece);
      }
      // Returning true asks for the next row without writing; `first` sends the first row out
      // whatever its size.
      if (!first && piece.size() < kExportPieceBytes) return true;
      first = false;
      const bool more = out.Write(piece);
      // Cleared even when the write failed, so the last Write below is skipped for a client that
      // has left.
      piece.clear();
      return more;
    });
    // Sends the rows gathered since the last full piece.
    if (!piece.empty()) out.Write(piece);
  };
}

void QueryHandler::Compare(Call& call) {
  if (!call.Has("a") || !call.Has("b")) return call.Error(400, "a and b name the two sessions");
  const int32_t a = call.Id(call.Text("a"), "a");
  const int32_t b = call.Id(call.Text("b"), "b");
  // Index 0 selects every list, and index i stands for ComparedList i - 1, so the names must keep
  // the order of that enum. "files_changed", at 5, becomes value 4.
  static const std::vector<const char*> kSections = {
      "all", "programs_only_a", "programs_only_b", "files_only_a", "files_only_b", "files_changed"};
  const size_t section = call.Choice("section", kSections);
  const PageRequest page = call.Page();
  // Both sessions must belong to the caller, and the first that fails sets the 404.
  if (!call.ok() || !Owned(call, a) || !Owned(call, b)) return;
  auto file = [](const ComparedFile& f) {
    return json{{"path", f.path}, {"a", UseJson(f.a)}, {"b", UseJson(f.b)}};
  };
  json body{{"a", a}, {"b", b}};
  for (size_t i = 1; i < kSections.size(); ++i) {
    if (section != 0 && section != i) continue;
    const auto list = static_cast<ComparedList>(i - 1);
    // The same offset and limit apply to each list, so with "all" a short list can be empty on a
    // page where a longer one still has items.
    const ComparedPage found = store_.Compare(a, b, list, page);
    json items = json::array();
    // RunComparison fills either programs or files, depending on the list, so at most one of these
    // two loops adds items.
    for (const auto& program : found.programs) items.push_back(program);
    for (const auto& f : found.files) items.push_back(file(f));
    body[kSections[i]] = json{
        {"total", found.total}, {"offset", page.offset}, {"limit", page.limit}, {"items", items}};
  }
  call.Reply(body);
}
