#include "SqlStore.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "RunComparison.h"

namespace {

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

// Sessions with their record counts and event time span over both record kinds, from the summary
// rows that every stored batch keeps up to date (one per session, or a few stripes of one on
// PostgreSQL): the same cost whatever a session holds.
const std::string kSessionSummarySelect =
    std::string("SELECT ") + kSessionColumns +
    ", COALESCE((SELECT SUM(m.process_records) FROM session_summaries m WHERE m.sid = s.sid), 0)"
    ", COALESCE((SELECT SUM(m.file_records) FROM session_summaries m WHERE m.sid = s.sid), 0)"
    ", (SELECT MIN(m.first_event_time) FROM session_summaries m WHERE m.sid = s.sid)"
    ", (SELECT MAX(m.last_event_time) FROM session_summaries m WHERE m.sid = s.sid)"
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

// A process's summary of one file, over its READ and WRITE records.
const char* const kFirstRead = "MIN(CASE WHEN type = 'READ' THEN event_time END)";
const char* const kFirstWrite =
    "MIN(CASE WHEN type = 'WRITE' AND is_update = 0 THEN event_time END)";
const char* const kLastWrite =
    "MAX(CASE WHEN type = 'WRITE' AND is_update = 1 THEN event_time END)";
const std::string kFileColumns = std::string(kFirstRead) + ", " + kFirstWrite + ", " + kLastWrite +
                                 ", MAX(tz_hours), MAX(CASE WHEN type = 'READ' THEN 1 ELSE 0 END),"
                                 " MAX(CASE WHEN type = 'WRITE' THEN 1 ELSE 0 END)";

FileSummary ReadFile(const SqlRow& row, size_t at) {
  FileSummary f;
  f.path = AsText(row[at]);
  f.first_read_time = AsOptText(row[at + 1]);
  f.first_write_time = AsOptText(row[at + 2]);
  f.last_write_time = AsOptText(row[at + 3]);
  f.tz_hours = static_cast<int32_t>(AsInt(row[at + 4]));
  f.read = AsInt(row[at + 5]) != 0;
  f.written = AsInt(row[at + 6]) != 0;
  return f;
}

// The columns of the "listed" relation of ProcessListing, in order.
ProcessSummary ReadListedProcess(const SqlRow& row) {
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
    p.exit = ProcessEvent{"EXIT", AsOptText(row[10]), static_cast<int32_t>(AsInt(row[11]))};
  }
  return p;
}

// A search text as a LIKE pattern matching it anywhere, its wildcards taken literally (escaped
// with a backslash), in lower case to meet LOWER(column).
std::string LikePattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return pattern + "%";
}

}  // namespace

const char* const SqlStore::kTextRecordRank =
    "CASE WHEN type = 'EXEC' THEN 0 WHEN type <> 'EXIT' THEN 1 ELSE 2 END,"
    " CASE WHEN type = 'EXEC' THEN -id WHEN type <> 'EXIT' THEN id ELSE -id END";
const char* const SqlStore::kProgram = "COALESCE(NULLIF(executable, ''), pname)";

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

namespace {

const char* const kSummaryUpdate =
    " DO UPDATE SET process_records = s.process_records + excluded.process_records,"
    " file_records = s.file_records + excluded.file_records,"
    " first_event_time = CASE WHEN excluded.first_event_time IS NOT NULL AND"
    "  (s.first_event_time IS NULL OR excluded.first_event_time < s.first_event_time)"
    "  THEN excluded.first_event_time ELSE s.first_event_time END,"
    " last_event_time = CASE WHEN excluded.last_event_time IS NOT NULL AND"
    "  (s.last_event_time IS NULL OR excluded.last_event_time > s.last_event_time)"
    "  THEN excluded.last_event_time ELSE s.last_event_time END,"
    " process_count = s.process_count + excluded.process_count,"
    " tree_count = s.tree_count + excluded.tree_count";

}  // namespace

const std::string SqlStore::kUpsertSummary =
    std::string(
        "INSERT INTO session_summaries AS s (sid, process_records, file_records, first_event_time,"
        " last_event_time, process_count, tree_count) VALUES ($1, $2, $3, $4, $5, $6, $7)"
        " ON CONFLICT (sid)") +
    kSummaryUpdate;
const std::string SqlStore::kUpsertStripedSummary =
    std::string(
        "INSERT INTO session_summaries AS s (sid, process_records, file_records, first_event_time,"
        " last_event_time, process_count, tree_count, stripe)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (sid, stripe)") +
    kSummaryUpdate;

const char* const SqlStore::kUpsertActivity =
    "INSERT INTO session_activity AS a (sid, second, reads, writes, stripe)"
    " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (sid, second, stripe)"
    " DO UPDATE SET reads = a.reads + excluded.reads, writes = a.writes + excluded.writes";

void SqlStore::AddToActivity(const EventBatch& batch, ActivityDeltas* deltas) {
  constexpr size_t kSecond = sizeof "YYYY-MM-DDTHH:MM:SS" - 1;
  for (const auto& r : batch.files) {
    if (!r.event_time || r.event_time->size() < kSecond) continue;
    std::string second = r.event_time->substr(0, kSecond);
    if (second[10] == ' ') second[10] = 'T';
    auto& counts = (*deltas)[{r.sid, std::move(second)}];
    if (r.type == "READ") ++counts.first;
    if (r.type == "WRITE") ++counts.second;
  }
}

const char* const SqlStore::kInsertUploadKey =
    "INSERT INTO upload_keys (sid, upload_key, received_at) VALUES ($1, $2, $3)"
    " ON CONFLICT DO NOTHING RETURNING sid";

void SqlStore::AddToSummaries(const EventBatch& batch, std::map<int32_t, SummaryDelta>* deltas) {
  auto widen = [](SummaryDelta& d, const std::optional<std::string>& time) {
    if (!time) return;
    if (!d.first_event_time || *time < *d.first_event_time) d.first_event_time = time;
    if (!d.last_event_time || *time > *d.last_event_time) d.last_event_time = time;
  };
  for (const auto& r : batch.processes) {
    SummaryDelta& d = (*deltas)[r.sid];
    ++d.process_records;
    // Event times are ISO-8601 texts ("2026-01-01T10:00:00.0000000Z"), except the end times the
    // tracker stamps on processes still running when a run stops, which have a space for the "T"
    // ("2026-01-01 10:00:05.000123"); a space sorts before "T", so compared as they are, a stop
    // time would come before every other time of its day. Spans keep and report the "T" form.
    std::optional<std::string> key = r.event_time;
    if (key) std::replace(key->begin(), key->end(), ' ', 'T');
    widen(d, key);
  }
  for (const auto& r : batch.files) {
    SummaryDelta& d = (*deltas)[r.sid];
    ++d.file_records;
    widen(d, r.event_time);
  }
}

std::vector<SqlValue> SqlStore::SummaryParams(int32_t sid, const SummaryDelta& d) {
  return {int64_t{sid},
          d.process_records,
          d.file_records,
          OptText(d.first_event_time),
          OptText(d.last_event_time),
          d.new_processes,
          d.new_trees};
}

const char* const SqlStore::kInsertSessionTree =
    "INSERT INTO session_trees (sid, ptgid) VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING sid";
// The casts name the values' type for PostgreSQL, which cannot infer it from "$3 IS NOT NULL".
const char* const SqlStore::kUpdateTreeRoot =
    "UPDATE session_trees SET"
    " root_time = CASE WHEN CAST($3 AS TEXT) IS NOT NULL AND"
    "  (root_time IS NULL OR CAST($3 AS TEXT) < root_time) THEN CAST($3 AS TEXT)"
    "  ELSE root_time END,"
    " exec_pname = COALESCE(CAST($4 AS TEXT), exec_pname),"
    " fork_pname = COALESCE(fork_pname, CAST($5 AS TEXT)),"
    " exit_pname = COALESCE(CAST($6 AS TEXT), exit_pname)"
    " WHERE sid = $1 AND ptgid = $2";

const char* const SqlStore::kUpdateTreeSpan =
    "UPDATE session_trees SET process_count = process_count + $3,"
    " last_time = CASE WHEN CAST($4 AS TEXT) IS NOT NULL AND"
    "  (last_time IS NULL OR CAST($4 AS TEXT) > last_time) THEN CAST($4 AS TEXT)"
    "  ELSE last_time END"
    " WHERE sid = $1 AND ptgid = $2";
// Apart, and only where it moves: the first time is indexed.
const char* const SqlStore::kUpdateTreeFirst =
    "UPDATE session_trees SET first_time = $3"
    " WHERE sid = $1 AND ptgid = $2 AND (first_time IS NULL OR first_time > $3)";

void SqlStore::AddToShape(const EventBatch& batch, ShapeDelta* shape) {
  for (const auto& r : batch.processes) {
    shape->processes.emplace(r.sid, r.pid);
    shape->trees.emplace(r.sid, r.ptgid);
    shape->tree_processes.emplace(r.sid, r.ptgid, r.pid);
    std::optional<std::string> key = r.event_time;
    if (key) std::replace(key->begin(), key->end(), ' ', 'T');
    TreeSpan& span = shape->spans[{r.sid, r.ptgid}];
    if (key && (!span.first || *key < *span.first)) span.first = key;
    if (key && (!span.last || *key > *span.last)) span.last = key;
    if (r.pid != r.ptgid) continue;
    RootDelta& root = shape->roots[{r.sid, r.ptgid}];
    if (key && (!root.time || *key < *root.time)) root.time = key;
    if (r.type == "EXEC") {
      root.exec_pname = r.pname;
    } else if (r.type == "EXIT") {
      root.exit_pname = r.pname;
    } else if (!root.fork_pname) {
      root.fork_pname = r.pname;
    }
  }
}

void SqlStore::AddToProcesses(const ProcessRecord& r, int64_t id, ProcessDeltas* processes,
                              ProcessDeltas* tree_processes) {
  AddToProcess(r, id, &(*processes)[{r.sid, r.pid}]);
  AddToProcess(r, id, &(*tree_processes)[{r.sid, r.ptgid, r.pid}]);
}

void SqlStore::AddToProcess(const ProcessRecord& r, int64_t id, ProcessDelta* delta) {
  ProcessDelta& d = *delta;
  const int64_t rank = r.type == "EXEC" ? 0 : r.type != "EXIT" ? 1 : 2;
  // The same rule as the window ranking kTextRecordRank: the lowest rank, then the latest EXEC or
  // EXIT, or the earliest other creation record.
  const bool names = !d.text_rank || rank < *d.text_rank ||
                     (rank == *d.text_rank && (rank == 1 ? id < d.text_id : id > d.text_id));
  if (names) {
    d.text_rank = rank;
    d.text_id = id;
    d.ppid = r.ppid;
    d.ptgid = r.ptgid;
    d.pname = r.pname;
    d.executable = r.executable;
    d.cmdline = r.cmdline;
    d.ids = r.ids;
  }
  if (rank != 2 && (!d.start_id || id < *d.start_id)) {
    d.start_id = id;
    d.start_type = r.type;
    d.start_time = r.event_time;
    d.start_tz = r.tz_hours;
  }
  if (rank == 2 && (!d.exit_id || id > *d.exit_id)) {
    d.exit_id = id;
    d.exit_time = r.event_time;
    d.exit_tz = r.tz_hours;
  }
}

bool SqlStore::HasPart(const ProcessDelta& d, DeltaPart part) {
  switch (part) {
    case DeltaPart::kText:
      return d.text_rank.has_value();
    case DeltaPart::kStart:
      return d.start_id.has_value();
    case DeltaPart::kExit:
      return d.exit_id.has_value();
  }
  return false;
}

std::vector<std::pair<const char*, const char*>> SqlStore::PartColumns(DeltaPart part, bool tree) {
  switch (part) {
    case DeltaPart::kText: {
      std::vector<std::pair<const char*, const char*>> columns = {
          {"text_rank", "int"},   {"text_id", "bigint"}, {"ppid", "int"}, {"pname", "text"},
          {"executable", "text"}, {"cmdline", "text"},   {"ids", "text"}};
      if (!tree) columns.emplace_back("ptgid", "int");
      return columns;
    }
    case DeltaPart::kStart:
      return {{"start_id", "bigint"},
              {"start_type", "text"},
              {"start_time", "text"},
              {"start_tz", "int"}};
    case DeltaPart::kExit:
      return {{"exit_id", "bigint"}, {"exit_time", "text"}, {"exit_tz", "int"}};
  }
  return {};
}

std::vector<SqlValue> SqlStore::PartValues(const ProcessDelta& d, DeltaPart part, bool tree) {
  switch (part) {
    case DeltaPart::kText: {
      std::vector<SqlValue> values = {
          *d.text_rank, d.text_id, int64_t{d.ppid}, d.pname, d.executable, d.cmdline, d.ids};
      if (!tree) values.emplace_back(int64_t{d.ptgid});
      return values;
    }
    case DeltaPart::kStart:
      return {*d.start_id, d.start_type, OptText(d.start_time), int64_t{d.start_tz}};
    case DeltaPart::kExit:
      return {*d.exit_id, OptText(d.exit_time), int64_t{d.exit_tz}};
  }
  return {};
}

std::vector<std::pair<const char*, const char*>> SqlStore::AllColumns(bool tree) {
  std::vector<std::pair<const char*, const char*>> columns;
  for (DeltaPart part : {DeltaPart::kText, DeltaPart::kStart, DeltaPart::kExit}) {
    for (const auto& column : PartColumns(part, tree)) columns.push_back(column);
  }
  return columns;
}

std::vector<SqlValue> SqlStore::AllValues(const ProcessDelta& delta, bool tree) {
  std::vector<SqlValue> values;
  for (DeltaPart part : {DeltaPart::kText, DeltaPart::kStart, DeltaPart::kExit}) {
    if (HasPart(delta, part)) {
      for (auto& value : PartValues(delta, part, tree)) values.push_back(std::move(value));
    } else {
      values.resize(values.size() + PartColumns(part, tree).size());
    }
  }
  return values;
}

std::string SqlStore::PartUpdate(const char* table, DeltaPart part, bool tree,
                                 const std::function<std::string(const char*)>& value,
                                 const std::string& from, const std::string& key) {
  std::string sql = std::string("UPDATE ") + table + " AS s SET ";
  bool first = true;
  for (const auto& [column, type] : PartColumns(part, tree)) {
    (void)type;
    if (!first) sql += ", ";
    first = false;
    sql += std::string(column) + " = " + value(column);
  }
  sql += from + " WHERE " + key + " AND ";
  // The same rule as the window ranking kTextRecordRank, and the earliest start, the latest exit.
  switch (part) {
    case DeltaPart::kText: {
      const std::string rank = value("text_rank"), id = value("text_id");
      sql += "(s.text_rank IS NULL OR " + rank + " < s.text_rank OR (" + rank +
             " = s.text_rank AND CASE WHEN " + rank + " = 1 THEN " + id + " < s.text_id ELSE " +
             id + " > s.text_id END))";
      break;
    }
    case DeltaPart::kStart:
      sql += "(s.start_id IS NULL OR " + value("start_id") + " < s.start_id)";
      break;
    case DeltaPart::kExit:
      sql += "(s.exit_id IS NULL OR " + value("exit_id") + " > s.exit_id)";
      break;
  }
  return sql;
}

std::vector<SqlValue> SqlStore::RootParams(const std::pair<int32_t, int32_t>& tree,
                                           const RootDelta& root) {
  return {int64_t{tree.first},      int64_t{tree.second},     OptText(root.time),
          OptText(root.exec_pname), OptText(root.fork_pname), OptText(root.exit_pname)};
}

std::vector<SqlValue> SqlStore::RejectParams(const RejectedRecord& r, int64_t received_at) {
  return {received_at, r.reason, r.raw};
}

SqlStore::SqlStore() = default;
SqlStore::~SqlStore() = default;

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

Page<SessionSummary> SqlStore::ListSessions(int32_t user_id, bool with_records_only,
                                            const PageRequest& page) {
  const std::string where =
      std::string("WHERE s.user_id = $1") +
      (with_records_only ? " AND EXISTS (SELECT 1 FROM session_summaries m WHERE m.sid = s.sid"
                           "  AND m.process_records + m.file_records > 0)"
                         : "");
  Page<SessionSummary> result;
  result.total = Count("SELECT COUNT(*) FROM sessions s " + where, {int64_t{user_id}});
  auto rows = Query(
      kSessionSummarySelect + where + " ORDER BY s.created_at DESC, s.sid DESC LIMIT $2 OFFSET $3",
      {int64_t{user_id}, page.limit, page.offset});
  for (const auto& row : rows) {
    result.items.push_back(ReadSessionSummary(row));
    AddSessionShape(&result.items.back());
  }
  return result;
}

std::optional<SessionSummary> SqlStore::GetSession(int32_t sid) {
  auto rows = Query(kSessionSummarySelect + "WHERE s.sid = $1", {int64_t{sid}});
  if (rows.empty()) return std::nullopt;
  SessionSummary summary = ReadSessionSummary(rows[0]);
  AddSessionShape(&summary);
  return summary;
}

void SqlStore::AddSessionShape(SessionSummary* summary) {
  const int64_t sid = summary->session.sid;
  // Both kept by every stored batch (session_summaries, session_trees): the cost does not grow
  // with the records a session holds.
  auto counts = Query(
      "SELECT COALESCE(SUM(process_count), 0), COALESCE(SUM(tree_count), 0)"
      " FROM session_summaries WHERE sid = $1",
      {sid});
  if (!counts.empty()) {
    summary->process_count = AsInt(counts[0][0]);
    summary->tree_count = AsInt(counts[0][1]);
  }
  // The roots in the order their trees began, each named as its tree listing names it (its last
  // EXEC, else its first creation record, else its last record).
  auto roots = Query(
      "SELECT COALESCE(exec_pname, fork_pname, exit_pname) FROM session_trees"
      " WHERE sid = $1 AND COALESCE(exec_pname, fork_pname, exit_pname) IS NOT NULL"
      " ORDER BY (root_time IS NULL), root_time, ptgid LIMIT 50",
      {sid});
  for (const auto& row : roots) {
    std::string name = AsText(row[0]);
    if (name.empty()) continue;
    auto& names = summary->root_names;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (names.size() == kRootNames) break;
  }
}

Page<TreeSummary> SqlStore::ListTrees(int32_t sid, const PageRequest& page) {
  // Kept per tree by every stored batch; the page is read in order from the
  // session_trees_by_start index, and the total from the session's summary.
  Page<TreeSummary> result;
  result.total = Count("SELECT COALESCE(SUM(tree_count), 0) FROM session_summaries WHERE sid = $1",
                       {int64_t{sid}});
  Params params({int64_t{sid}});
  const std::string order = " ORDER BY (t.first_time IS NULL), t.first_time, t.ptgid";
  // One row more than the page tells whether another follows.
  const std::string limit = params.Add(page.limit + 1);
  const std::string offset = params.Add(page.offset);
  const std::string select =
      "SELECT t.ptgid, COALESCE(t.exec_pname, t.fork_pname, t.exit_pname, '') AS root_pname,"
      " t.process_count, t.first_time, t.last_time FROM session_trees t WHERE t.sid = $1";
  std::string sql;
  if (page.after) {
    const std::string rows = KeysetRows(select, "t", "first_time", "ptgid", *page.after,
                                        params.Add(page.limit + page.offset + 1), &params);
    sql = "SELECT * FROM (" + rows + ") AS t" + order;
  } else {
    sql = select + order;
  }
  auto rows = Query(sql + " LIMIT " + limit + " OFFSET " + offset, params.values);
  result.more = static_cast<int64_t>(rows.size()) > page.limit;
  if (result.more) rows.pop_back();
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

Page<ProcessSummary> SqlStore::ListProcesses(int32_t sid, const ProcessFilter& filter,
                                             const PageRequest& page) {
  Params params({int64_t{sid}});
  std::string sql = ProcessListing(filter.ptgid, &params);
  std::string where = " WHERE 1 = 1";
  std::string matched = "0";
  if (!filter.search.empty()) {
    const std::string like = params.Add(LikePattern(filter.search));
    const std::string exact = params.Add(filter.search);
    auto contains = [&like](const std::string& column) {
      return "LOWER(" + column + ") LIKE " + like + " ESCAPE '\\'";
    };
    where += " AND (" + contains("l.pname") + " OR " + contains("l.executable") + " OR " +
             contains("l.cmdline") + " OR CAST(l.pid AS TEXT) = " + exact +
             " OR EXISTS (SELECT 1 FROM file_events f WHERE f.sid = $1 AND f.pid = l.pid AND " +
             contains("f.filepath") + "))";
    matched =
        "(SELECT COUNT(DISTINCT f.filepath) FROM file_events f WHERE f.sid = $1"
        " AND f.pid = sel.pid AND " +
        contains("f.filepath") + ")";
  }
  if (filter.only_writers) {
    where +=
        " AND EXISTS (SELECT 1 FROM file_events f WHERE f.sid = $1 AND f.pid = l.pid"
        " AND f.type = 'WRITE')";
  }
  const std::string order = " ORDER BY (%.start_time IS NULL), %.start_time, %.pid";
  auto ordered = [&order](const std::string& table) {
    std::string text = order;
    for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, table);
    return text;
  };
  // Without a condition the page is read in order from an index of session_processes and the
  // total is the count every stored batch keeps; with one, the rows that match are counted in the
  // same pass that finds them (or apart, for a keyset page, which sees only the rows after its
  // key).
  const bool filtered = !filter.search.empty() || filter.only_writers;
  const std::vector<SqlValue> count_params = params.values;
  // One row more than the page tells whether another follows.
  const std::string limit = params.Add(page.limit + 1);
  const std::string offset = params.Add(page.offset);
  std::string paged;
  if (page.after) {
    const std::string rows =
        KeysetRows("SELECT l.*, 0 AS total FROM listed l" + where, "l", "start_time", "pid",
                   *page.after, params.Add(page.limit + page.offset + 1), &params);
    paged = "SELECT u.* FROM (" + rows + ") AS u" + ordered("u");
  } else {
    paged = "SELECT l.*, " + std::string(filtered ? "COUNT(*) OVER ()" : "0") +
            " AS total FROM listed l" + where + ordered("l");
  }
  // Paged first, so the file counts are taken only for the rows of the page.
  auto rows = Query(sql +
                        " SELECT sel.*,"
                        " (SELECT COUNT(DISTINCT f.filepath) FROM file_events f"
                        "   WHERE f.sid = $1 AND f.pid = sel.pid AND f.type = 'READ'),"
                        " (SELECT COUNT(DISTINCT f.filepath) FROM file_events f"
                        "   WHERE f.sid = $1 AND f.pid = sel.pid AND f.type = 'WRITE'), " +
                        matched + " FROM (" + paged + " LIMIT " + limit + " OFFSET " + offset +
                        ") sel" + ordered("sel"),
                    params.values);
  Page<ProcessSummary> result;
  result.more = static_cast<int64_t>(rows.size()) > page.limit;
  if (result.more) rows.pop_back();
  for (const auto& row : rows) {
    result.items.push_back(ReadListedProcess(row));
    result.total = AsInt(row[12]);
    result.items.back().files_read = AsInt(row[13]);
    result.items.back().files_written = AsInt(row[14]);
    result.items.back().files_matched = AsInt(row[15]);
  }
  if (!filtered) {
    result.total =
        filter.ptgid
            ? Count("SELECT process_count FROM session_trees WHERE sid = $1 AND ptgid = $2",
                    {int64_t{sid}, int64_t{*filter.ptgid}})
            : Count("SELECT COALESCE(SUM(process_count), 0) FROM session_summaries WHERE sid = $1",
                    {int64_t{sid}});
  } else if (rows.empty() || page.after) {
    // A page past the end, or one after a key: the total still counts every match.
    result.total = Count(sql + " SELECT COUNT(*) FROM listed l" + where, count_params);
  }
  return result;
}

Page<FileSummary> SqlStore::ListFiles(int32_t sid, int32_t pid, const FileFilter& filter,
                                      const PageRequest& page) {
  Params params({int64_t{sid}, int64_t{pid}});
  std::string where = " WHERE sid = $1 AND pid = $2";
  if (!filter.search.empty()) {
    where += " AND LOWER(filepath) LIKE " + params.Add(LikePattern(filter.search)) + " ESCAPE '\\'";
  }
  const char* key = "filepath";
  switch (filter.sort) {
    case FileFilter::SortKey::kPath:
      break;
    case FileFilter::SortKey::kFirstRead:
      key = kFirstRead;
      break;
    case FileFilter::SortKey::kFirstWrite:
      key = kFirstWrite;
      break;
    case FileFilter::SortKey::kLastWrite:
      key = kLastWrite;
      break;
  }
  const std::string direction = filter.descending ? " DESC" : "";
  std::string order = " ORDER BY ";
  if (filter.sort != FileFilter::SortKey::kPath) {
    order += std::string("(") + key + " IS NULL), " + key + direction + ", filepath";
  } else {
    order += "filepath" + direction;
  }
  const std::string limit = params.Add(page.limit);
  const std::string offset = params.Add(page.offset);
  auto rows = Query(std::string("SELECT filepath, ") + kFileColumns +
                        ", COUNT(*) OVER () FROM file_events" + where + " GROUP BY filepath" +
                        order + " LIMIT " + limit + " OFFSET " + offset,
                    params.values);
  Page<FileSummary> result;
  for (const auto& row : rows) {
    result.items.push_back(ReadFile(row, 0));
    result.total = AsInt(row[7]);
  }
  if (rows.empty()) {
    params.values.resize(params.values.size() - 2);
    result.total = Count("SELECT COUNT(DISTINCT filepath) FROM file_events" + where, params.values);
  }
  return result;
}

Page<FileUse> SqlStore::ListFileUses(int32_t sid, const FileUseRequest& request) {
  Params params({int64_t{sid}, request.path});
  std::string where = " WHERE sid = $1 AND filepath = $2";
  if (request.folder && !request.path.empty()) {
    // The paths that begin with the folder's: from it up to the text after it in byte order (its
    // separator, '/' or '\\', counted one up: an ASCII character whatever the encoding).
    std::string end = request.path;
    ++end.back();
    where = " WHERE sid = $1 AND filepath >= $2 AND filepath < " + params.Add(end);
  }
  if (request.after) {
    // The path bound alone as well: it is what starts the index range in both stores.
    const std::string path = params.Add(request.after->path);
    where += " AND filepath >= " + path + " AND (filepath, pid) > (" + path + ", " +
             params.Add(int64_t{request.after->pid}) + ")";
  }
  // Grouped in the order of the file_events_by_path index, so the page ends the reading; the
  // names are looked up for the page's rows only.
  auto rows = Query(
      std::string("SELECT g.*, p.ptgid, p.pname, p.executable FROM (SELECT filepath, ") +
          kFileColumns + ", pid FROM file_events" + where +
          " GROUP BY filepath, pid ORDER BY filepath, pid LIMIT " + params.Add(request.limit + 1) +
          ") g LEFT JOIN session_processes p ON p.sid = $1 AND p.pid = g.pid"
          " ORDER BY g.filepath, g.pid",
      params.values);
  Page<FileUse> result;
  result.more = static_cast<int64_t>(rows.size()) > request.limit;
  if (result.more) rows.pop_back();
  for (const auto& row : rows) {
    FileUse use;
    use.file = ReadFile(row, 0);
    use.pid = static_cast<int32_t>(AsInt(row[7]));
    use.ptgid = static_cast<int32_t>(AsInt(row[8]));
    use.pname = AsText(row[9]);
    use.executable = AsText(row[10]);
    result.items.push_back(std::move(use));
  }
  return result;
}

namespace {

// Whole seconds since 1970 of "YYYY-MM-DDTHH:MM:SS" (or a prefix of it, the rest taken as the
// start of the period) into *out; false when the text is not of that form.
bool EpochSeconds(const std::string& text, int64_t* out) {
  static const std::string kStart = "0000-01-01T00:00:00";
  if (text.size() > kStart.size()) return false;
  const std::string full = text + kStart.substr(text.size());
  struct tm t = {};
  char sep = 0;
  int consumed = 0;
  if (sscanf(full.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &sep,
             &t.tm_hour, &t.tm_min, &t.tm_sec, &consumed) != 7 ||
      consumed != static_cast<int>(full.size()) || (sep != 'T' && sep != ' ')) {
    return false;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *out = static_cast<int64_t>(timegm(&t));
  return true;
}

std::string SecondText(int64_t epoch) {
  const time_t value = static_cast<time_t>(epoch);
  struct tm t = {};
  gmtime_r(&value, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
  return text;
}

}  // namespace

ActivityHistogram SqlStore::FileActivity(int32_t sid, const HistogramRequest& request) {
  ActivityHistogram histogram;
  std::optional<std::string> from = request.from, to = request.to;
  if (!from || !to) {
    auto span = Query("SELECT MIN(second), MAX(second) FROM session_activity WHERE sid = $1",
                      {int64_t{sid}});
    if (!from && !span.empty()) from = AsOptText(span[0][0]);
    if (!to && !span.empty()) to = AsOptText(span[0][1]);
  }
  int64_t first_second = 0, last_second = 0;
  if (!from || !to || !EpochSeconds(*from, &first_second) || !EpochSeconds(*to, &last_second) ||
      last_second < first_second || request.buckets < 1) {
    return histogram;
  }
  // Counted in the database by the coarsest period of time (a prefix of the second's text) that
  // still fits the buckets, so at most kMaxRows groups come back whatever the span.
  constexpr int64_t kMaxRows = 20000;
  struct Period {
    int64_t seconds;
    int prefix;
  };
  const Period periods[] = {{1, 19}, {60, 16}, {3600, 13}, {86400, 10}};
  const int64_t span = last_second - first_second + 1;
  const int64_t wanted = (span + request.buckets - 1) / request.buckets;
  Period period = periods[3];
  for (const Period& p : periods) {
    if (span / p.seconds <= kMaxRows && p.seconds <= std::max<int64_t>(wanted, 1)) period = p;
  }
  // Buckets begin at a whole period; their width is a whole number of periods, enough for the
  // span from there to fit the buckets asked for.
  const int64_t start = first_second - first_second % period.seconds;
  const int64_t width = (last_second - start + request.buckets) / request.buckets;
  histogram.bucket_seconds = (width + period.seconds - 1) / period.seconds * period.seconds;
  const int64_t count = (last_second - start) / histogram.bucket_seconds + 1;
  histogram.from = SecondText(start) + "Z";
  histogram.buckets.assign(static_cast<size_t>(count), {0, 0});
  const std::string prefix = "SUBSTR(second, 1, " + std::to_string(period.prefix) + ")";
  auto rows = Query("SELECT " + prefix +
                        ", SUM(reads), SUM(writes) FROM session_activity"
                        " WHERE sid = $1 AND second >= $2 AND second < $3 GROUP BY " +
                        prefix,
                    {int64_t{sid}, SecondText(start), SecondText(last_second + 1)});
  for (const auto& row : rows) {
    int64_t at = 0;
    if (!EpochSeconds(AsText(row[0]), &at) || at < start) continue;
    const int64_t bucket = (at - start) / histogram.bucket_seconds;
    if (bucket >= count) continue;
    histogram.buckets[static_cast<size_t>(bucket)].first += AsInt(row[1]);
    histogram.buckets[static_cast<size_t>(bucket)].second += AsInt(row[2]);
  }
  return histogram;
}

bool SqlStore::HasTree(int32_t sid, int32_t ptgid) {
  return !Query("SELECT 1 FROM session_trees WHERE sid = $1 AND ptgid = $2",
                {int64_t{sid}, int64_t{ptgid}})
              .empty();
}

bool SqlStore::ExportRows(int32_t sid, std::optional<int32_t> ptgid,
                          const std::function<bool(const ExportRow&)>& each) {
  // The processes in listing order through one cursor, and each process's files through a query
  // of its own on the (sid, pid) index: rows go out as they are read, and a tree's export reads
  // only the records of its processes.
  Params params({int64_t{sid}});
  const std::string processes =
      ProcessListing(ptgid, &params) +
      " SELECT l.* FROM listed l ORDER BY (l.start_time IS NULL), l.start_time, l.pid";
  const std::string files = std::string("SELECT filepath, ") + kFileColumns +
                            " FROM file_events WHERE sid = $1 AND pid = $2"
                            " GROUP BY filepath ORDER BY filepath";
  bool more = true;
  ExportRow line;
  QueryEach(processes, params.values, [&](const SqlRow& process) {
    line.process = ReadListedProcess(process);
    bool any = false;
    QueryEach(files, {int64_t{sid}, int64_t{line.process.pid}}, [&](const SqlRow& file) {
      any = true;
      line.file = ReadFile(file, 0);
      more = each(line);
      return more;
    });
    if (more && !any) {
      line.file = FileSummary();
      more = each(line);
    }
    return more;
  });
  return more;
}

ComparedPage SqlStore::Compare(int32_t a, int32_t b, ComparedList list, const PageRequest& page) {
  std::call_once(comparisons_once_, [this] {
    comparisons_ = std::make_unique<RunComparison>([this] { return Pin(); }, ByteOrder());
  });
  // Kept comparisons stand while neither run gets records.
  std::string version;
  for (int32_t sid : {a, b}) {
    version += std::to_string(Count("SELECT COALESCE(SUM(process_records + file_records), 0)"
                                    " FROM session_summaries WHERE sid = $1",
                                    {int64_t{sid}})) +
               "/";
  }
  return comparisons_->Page(a, b, version, list, page);
}

int64_t SqlStore::CountRejects() {
  return Count("SELECT COUNT(*) FROM rejects", {});
}

std::string SqlStore::Params::Add(SqlValue value) {
  values.push_back(std::move(value));
  return "$" + std::to_string(values.size());
}

std::string SqlStore::ProcessListing(std::optional<int32_t> ptgid, Params* params) {
  // One row per pid, as every stored batch keeps it in session_processes: the texts of its naming
  // record, its first creation record (the start) and its last exit record.
  // A tree's processes as tree_processes keeps them, from the records within the tree. Not
  // materialized: a keyset page reads it twice, each time as a range of its index.
  std::string where = "sid = $1";
  if (ptgid) where += " AND ptgid = " + params->Add(int64_t{*ptgid});
  return std::string(
             "WITH listed AS NOT MATERIALIZED (SELECT pid, ppid, ptgid, pname, executable, "
             "cmdline, ids,"
             " start_type, start_time, start_tz, exit_time, exit_tz FROM ") +
         (ptgid ? "tree_processes" : "session_processes") + " WHERE " + where + ")";
}

std::string SqlStore::KeysetRows(const std::string& select, const std::string& alias,
                                 const std::string& time, const std::string& id,
                                 const PageKey& after, const std::string& limit,
                                 Params* params) const {
  // A row value comparison with a NULL in it is NULL, and neither store reads an index range
  // for one led by an expression: the rows with a time and those without are read apart, each
  // as a range of the index.
  const std::string t = alias + "." + time, i = alias + "." + id;
  const std::string order = std::string(" ORDER BY ") +
                            (KeysetOrderNamesNullFlag() ? "(" + t + " IS NULL), " : "") + t + ", " +
                            i + " LIMIT " + limit;
  const std::string without_time =
      "SELECT * FROM (" + select + " AND (" + t + " IS NULL) = TRUE" +
      (after.time ? "" : " AND " + i + " > " + params->Add(int64_t{after.id})) + order + ") AS n";
  if (!after.time) return without_time;
  const std::string key_time = params->Add(*after.time);
  const std::string key_id = params->Add(int64_t{after.id});
  // The time bound alone as well: a range whose size PostgreSQL can estimate from its statistics.
  return "SELECT * FROM (" + select + " AND (" + t + " IS NULL) = FALSE AND " + t +
         " >= " + key_time + " AND (" + t + ", " + i + ") > (" + key_time + ", " + key_id + ")" +
         order + ") AS k UNION ALL " + without_time;
}
