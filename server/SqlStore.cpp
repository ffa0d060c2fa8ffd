#include "SqlStore.h"

#include <ctime>

namespace {

int64_t AsInt(const SqlValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return std::stoll(*s);
  return 0;
}

std::string AsText(const SqlValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return {};
}

std::optional<std::string> AsOptText(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return AsText(v);
}

SqlValue OptText(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

const char* const kSessionColumns =
    "s.sid, s.user_id, s.token_hash, s.created_at, s.extended_at, s.ended_at, s.os_type, "
    "s.version";

SessionRow ReadSession(const SqlRow& row) {
  SessionRow s;
  s.sid = static_cast<int32_t>(AsInt(row[0]));
  s.user_id = static_cast<int32_t>(AsInt(row[1]));
  s.token_hash = AsText(row[2]);
  s.created_at = AsInt(row[3]);
  s.extended_at = AsInt(row[4]);
  if (!std::holds_alternative<std::monostate>(row[5])) s.ended_at = AsInt(row[5]);
  s.os_type = AsText(row[6]);
  s.version = AsText(row[7]);
  return s;
}

// An event time as a text whose order is time order. Event times are ISO-8601 texts
// ("2026-01-01T10:00:00.0000000Z"), except the end times the tracker stamps on processes still
// running when a run stops, which have a space for the "T" ("2026-01-01 10:00:05.000123"); a space
// sorts before "T", so compared as they are, a stop time would come before every other time of
// its day. Spans are reported in this form.
std::string TimeKey(const char* column) {
  return std::string("REPLACE(") + column + ", ' ', 'T')";
}

// Sessions with their record counts and event time span, taken over both record kinds.
const std::string kSessionSummarySelect =
    std::string("SELECT ") + kSessionColumns +
    ", (SELECT COUNT(*) FROM process_events p WHERE p.sid = s.sid)"
    ", (SELECT COUNT(*) FROM file_events f WHERE f.sid = s.sid)"
    ", (SELECT MIN(t) FROM (SELECT MIN(" +
    TimeKey("event_time") +
    ") AS t FROM process_events WHERE sid = s.sid"
    "   UNION ALL SELECT MIN(event_time) FROM file_events WHERE sid = s.sid) AS lo)"
    ", (SELECT MAX(t) FROM (SELECT MAX(" +
    TimeKey("event_time") +
    ") AS t FROM process_events WHERE sid = s.sid"
    "   UNION ALL SELECT MAX(event_time) FROM file_events WHERE sid = s.sid) AS hi)"
    " FROM sessions s ";

SessionSummary ReadSessionSummary(const SqlRow& row) {
  SessionSummary summary;
  summary.session = ReadSession(row);
  summary.process_records = AsInt(row[8]);
  summary.file_records = AsInt(row[9]);
  summary.first_event_time = AsOptText(row[10]);
  summary.last_event_time = AsOptText(row[11]);
  return summary;
}

}  // namespace

const char* const SqlStore::kInsertProcess =
    "INSERT INTO process_events (sid, type, ppid, ptgid, pid, tgid, pname, comm, executable, cwd,"
    " cmdline, ids, exit_code, event_time, tz_hours, received_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)";
const char* const SqlStore::kInsertFile =
    "INSERT INTO file_events (sid, type, pid, filepath, fd, accessmask, event_time, tz_hours,"
    " is_update, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
const char* const SqlStore::kInsertReject =
    "INSERT INTO rejects (received_at, reason, raw) VALUES ($1, $2, $3)";

std::vector<SqlValue> SqlStore::ProcessParams(const ProcessRecord& r, int64_t received_at) {
  return {int64_t{r.sid}, r.type,  int64_t{r.ppid}, int64_t{r.ptgid},      int64_t{r.pid},
          r.tgid,         r.pname, r.comm,          r.executable,          r.cwd,
          r.cmdline,      r.ids,   r.exit_code,     OptText(r.event_time), int64_t{r.tz_hours},
          received_at};
}

std::vector<SqlValue> SqlStore::FileParams(const FileRecord& r, int64_t received_at) {
  return {int64_t{r.sid},    r.type,       int64_t{r.pid},        r.filepath,
          int64_t{r.fd},     r.accessmask, OptText(r.event_time), int64_t{r.tz_hours},
          int64_t{r.update}, received_at};
}

std::vector<SqlValue> SqlStore::RejectParams(const RejectedRecord& r, int64_t received_at) {
  return {received_at, r.reason, r.raw};
}

int64_t SqlStore::Count(const std::string& sql, const std::vector<SqlValue>& params) {
  auto rows = Query(sql, params);
  return rows.empty() ? 0 : AsInt(rows[0][0]);
}

bool SqlStore::AddUser(const std::string& name, const std::string& password_hash) {
  auto rows = Query(
      "INSERT INTO users (name, password_hash, created_at) VALUES ($1, $2, $3)"
      " ON CONFLICT (name) DO NOTHING RETURNING id",
      {name, password_hash, static_cast<int64_t>(time(nullptr))});
  return !rows.empty();
}

std::optional<UserRow> SqlStore::FindUser(const std::string& name) {
  auto rows = Query("SELECT id, name, password_hash FROM users WHERE name = $1", {name});
  if (rows.empty()) return std::nullopt;
  return UserRow{static_cast<int32_t>(AsInt(rows[0][0])), AsText(rows[0][1]), AsText(rows[0][2])};
}

std::optional<std::string> SqlStore::UserName(int32_t user_id) {
  auto rows = Query("SELECT name FROM users WHERE id = $1", {int64_t{user_id}});
  if (rows.empty()) return std::nullopt;
  return AsText(rows[0][0]);
}

bool SqlStore::CreateSession(const SessionRow& s) {
  auto rows = Query(
      "INSERT INTO sessions (sid, user_id, token_hash, created_at, extended_at, os_type, version)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING RETURNING sid",
      {int64_t{s.sid}, int64_t{s.user_id}, s.token_hash, s.created_at, s.extended_at, s.os_type,
       s.version});
  return !rows.empty();
}

std::optional<SessionRow> SqlStore::FindSession(int32_t sid) {
  auto rows = Query(std::string("SELECT ") + kSessionColumns + " FROM sessions s WHERE s.sid = $1",
                    {int64_t{sid}});
  if (rows.empty()) return std::nullopt;
  return ReadSession(rows[0]);
}

std::optional<SessionRow> SqlStore::FindSessionByTokenHash(const std::string& token_hash) {
  auto rows =
      Query(std::string("SELECT ") + kSessionColumns + " FROM sessions s WHERE s.token_hash = $1",
            {token_hash});
  if (rows.empty()) return std::nullopt;
  return ReadSession(rows[0]);
}

void SqlStore::ExtendSession(int32_t sid, int64_t now) {
  Query("UPDATE sessions SET extended_at = $2 WHERE sid = $1", {int64_t{sid}, now});
}

void SqlStore::EndSession(int32_t sid, int64_t now) {
  Query("UPDATE sessions SET ended_at = $2 WHERE sid = $1 AND ended_at IS NULL",
        {int64_t{sid}, now});
}

Page<SessionSummary> SqlStore::ListSessions(int32_t user_id, const PageRequest& page) {
  Page<SessionSummary> result;
  result.total = Count("SELECT COUNT(*) FROM sessions WHERE user_id = $1", {int64_t{user_id}});
  auto rows = Query(kSessionSummarySelect +
                        "WHERE s.user_id = $1 ORDER BY s.created_at DESC, s.sid DESC"
                        " LIMIT $2 OFFSET $3",
                    {int64_t{user_id}, page.limit, page.offset});
  for (const auto& row : rows) result.items.push_back(ReadSessionSummary(row));
  return result;
}

std::optional<SessionSummary> SqlStore::GetSession(int32_t sid) {
  auto rows = Query(kSessionSummarySelect + "WHERE s.sid = $1", {int64_t{sid}});
  if (rows.empty()) return std::nullopt;
  return ReadSessionSummary(rows[0]);
}

Page<TreeSummary> SqlStore::ListTrees(int32_t sid, const PageRequest& page) {
  Page<TreeSummary> result;
  result.total =
      Count("SELECT COUNT(DISTINCT ptgid) FROM process_events WHERE sid = $1", {int64_t{sid}});
  // "(x IS NULL)" first in the order keys puts missing times last in both databases.
  const std::string first = "MIN(" + TimeKey("g.event_time") + ")";
  const std::string last = "MAX(" + TimeKey("g.event_time") + ")";
  auto rows = Query(
      "SELECT g.ptgid,"
      " COALESCE((SELECT r.pname FROM process_events r WHERE r.sid = $1 AND r.ptgid = g.ptgid"
      "   AND r.pid = g.ptgid ORDER BY r.id LIMIT 1), ''),"
      " COUNT(DISTINCT g.pid), " +
          first + ", " + last +
          " FROM process_events g WHERE g.sid = $1 GROUP BY g.ptgid"
          " ORDER BY (" +
          first + " IS NULL), " + first + ", g.ptgid LIMIT $2 OFFSET $3",
      {int64_t{sid}, page.limit, page.offset});
  for (const auto& row : rows) {
    TreeSummary t;
    t.ptgid = static_cast<int32_t>(AsInt(row[0]));
    t.root_pname = AsText(row[1]);
    t.process_count = AsInt(row[2]);
    t.first_event_time = AsOptText(row[3]);
    t.last_event_time = AsOptText(row[4]);
    result.items.push_back(std::move(t));
  }
  return result;
}

Page<ProcessSummary> SqlStore::ListTreeProcesses(int32_t sid, int32_t ptgid,
                                                 const PageRequest& page) {
  Page<ProcessSummary> result;
  result.total =
      Count("SELECT COUNT(DISTINCT pid) FROM process_events WHERE sid = $1 AND ptgid = $2",
            {int64_t{sid}, int64_t{ptgid}});
  // One row per pid: its first creation record and its last exit record (a pid reused inside one
  // session shows once). The descriptive texts come from the creation, else from the exit. The
  // joins stay inside the tree's own records, which the (sid, ptgid) index finds.
  auto rows = Query(
      "WITH tree AS (SELECT id, type, ppid, ptgid, pid, pname, executable, cmdline, ids,"
      "   event_time, tz_hours FROM process_events WHERE sid = $1 AND ptgid = $2),"
      " procs AS (SELECT pid,"
      "   MIN(CASE WHEN type <> 'EXIT' THEN id END) AS exec_id,"
      "   MAX(CASE WHEN type = 'EXIT' THEN id END) AS exit_id"
      "   FROM tree GROUP BY pid)"
      " SELECT p.pid, d.ppid, d.ptgid, d.pname, d.executable, d.cmdline, d.ids,"
      "  e.type, e.event_time, e.tz_hours, x.type, x.event_time, x.tz_hours,"
      "  (SELECT COUNT(DISTINCT f.filepath) FROM file_events f"
      "    WHERE f.sid = $1 AND f.pid = p.pid AND f.type = 'READ'),"
      "  (SELECT COUNT(DISTINCT f.filepath) FROM file_events f"
      "    WHERE f.sid = $1 AND f.pid = p.pid AND f.type = 'WRITE')"
      " FROM procs p"
      " JOIN tree d ON d.id = COALESCE(p.exec_id, p.exit_id)"
      " LEFT JOIN tree e ON e.id = p.exec_id"
      " LEFT JOIN tree x ON x.id = p.exit_id"
      " ORDER BY (e.event_time IS NULL), e.event_time, p.pid LIMIT $3 OFFSET $4",
      {int64_t{sid}, int64_t{ptgid}, page.limit, page.offset});
  for (const auto& row : rows) {
    ProcessSummary p;
    p.pid = static_cast<int32_t>(AsInt(row[0]));
    p.ppid = static_cast<int32_t>(AsInt(row[1]));
    p.ptgid = static_cast<int32_t>(AsInt(row[2]));
    p.pname = AsText(row[3]);
    p.executable = AsText(row[4]);
    p.cmdline = AsText(row[5]);
    p.uid = AsText(row[6]);
    if (!std::holds_alternative<std::monostate>(row[7])) {
      p.exec = ProcessEvent{AsText(row[7]), AsOptText(row[8]), static_cast<int32_t>(AsInt(row[9]))};
    }
    if (!std::holds_alternative<std::monostate>(row[10])) {
      p.exit =
          ProcessEvent{AsText(row[10]), AsOptText(row[11]), static_cast<int32_t>(AsInt(row[12]))};
    }
    p.files_read = AsInt(row[13]);
    p.files_written = AsInt(row[14]);
    result.items.push_back(std::move(p));
  }
  return result;
}

Page<FileSummary> SqlStore::ListFiles(int32_t sid, int32_t pid, const PageRequest& page) {
  Page<FileSummary> result;
  result.total =
      Count("SELECT COUNT(DISTINCT filepath) FROM file_events WHERE sid = $1 AND pid = $2",
            {int64_t{sid}, int64_t{pid}});
  auto rows = Query(
      "SELECT filepath,"
      " MIN(CASE WHEN type = 'READ' THEN event_time END),"
      " MIN(CASE WHEN type = 'WRITE' AND is_update = 0 THEN event_time END),"
      " MAX(CASE WHEN type = 'WRITE' AND is_update = 1 THEN event_time END),"
      " MAX(tz_hours)"
      " FROM file_events WHERE sid = $1 AND pid = $2 GROUP BY filepath ORDER BY filepath"
      " LIMIT $3 OFFSET $4",
      {int64_t{sid}, int64_t{pid}, page.limit, page.offset});
  for (const auto& row : rows) {
    FileSummary f;
    f.path = AsText(row[0]);
    f.first_read_time = AsOptText(row[1]);
    f.first_write_time = AsOptText(row[2]);
    f.last_write_time = AsOptText(row[3]);
    f.tz_hours = static_cast<int32_t>(AsInt(row[4]));
    result.items.push_back(std::move(f));
  }
  return result;
}

int64_t SqlStore::CountRejects() {
  return Count("SELECT COUNT(*) FROM rejects", {});
}
