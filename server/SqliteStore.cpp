#include "SqliteStore.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "Cancellation.h"
#include "SchemaMigration.h"
#include "SqliteConnection.h"

namespace {

// Schema versions in order; a database at version N gets scripts N+1.. at start. Never edit a
// script that has shipped: add the next one.
const char* const kMigrations[] = {
    // 1: users, sessions, records, rejects.
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    "  password_hash TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE sessions (sid INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),"
    "  token_hash TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL, extended_at INTEGER NOT NULL,"
    "  ended_at INTEGER, os_type TEXT NOT NULL, version TEXT NOT NULL);"
    "CREATE INDEX sessions_by_user ON sessions (user_id, created_at);"
    "CREATE TABLE process_events (id INTEGER PRIMARY KEY, sid INTEGER NOT NULL, type TEXT NOT NULL,"
    "  ppid INTEGER NOT NULL, ptgid INTEGER NOT NULL, pid INTEGER NOT NULL, tgid TEXT NOT NULL,"
    "  pname TEXT NOT NULL, comm TEXT NOT NULL, executable TEXT NOT NULL, cwd TEXT NOT NULL,"
    "  cmdline TEXT NOT NULL, ids TEXT NOT NULL, exit_code TEXT NOT NULL, event_time TEXT,"
    "  tz_hours INTEGER NOT NULL, received_at INTEGER NOT NULL);"
    "CREATE INDEX process_events_by_tree ON process_events (sid, ptgid);"
    "CREATE TABLE file_events (id INTEGER PRIMARY KEY, sid INTEGER NOT NULL, type TEXT NOT NULL,"
    "  pid INTEGER NOT NULL, filepath TEXT NOT NULL, fd INTEGER NOT NULL,"
    "  accessmask TEXT NOT NULL, event_time TEXT, tz_hours INTEGER NOT NULL,"
    "  is_update INTEGER NOT NULL, received_at INTEGER NOT NULL);"
    "CREATE INDEX file_events_by_process ON file_events (sid, pid);"
    "CREATE TABLE rejects (id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL,"
    "  reason TEXT NOT NULL, raw TEXT NOT NULL);",
    // 2: per-session summaries kept by every stored batch (filled here from the records already
    // stored), and the idempotency keys of uploads.
    "CREATE TABLE session_summaries (sid INTEGER PRIMARY KEY, process_records INTEGER NOT NULL,"
    "  file_records INTEGER NOT NULL, first_event_time TEXT, last_event_time TEXT);"
    "INSERT INTO session_summaries SELECT sid, SUM(p), SUM(f), MIN(lo), MAX(hi) FROM ("
    "  SELECT sid, COUNT(*) AS p, 0 AS f, MIN(REPLACE(event_time, ' ', 'T')) AS lo,"
    "   MAX(REPLACE(event_time, ' ', 'T')) AS hi FROM process_events GROUP BY sid"
    "  UNION ALL SELECT sid, 0, COUNT(*), MIN(event_time), MAX(event_time) FROM file_events"
    "   GROUP BY sid) GROUP BY sid;"
    "CREATE TABLE upload_keys (sid INTEGER NOT NULL, upload_key TEXT NOT NULL,"
    "  received_at INTEGER NOT NULL, PRIMARY KEY (sid, upload_key)) WITHOUT ROWID;",
    // 3: the shape of each session kept as batches are stored: its pids and trees (counted in
    // the summary) and each tree root's name and first time (filled here from the records).
    "ALTER TABLE session_summaries ADD COLUMN process_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE session_summaries ADD COLUMN tree_count INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE session_processes (sid INTEGER NOT NULL, pid INTEGER NOT NULL,"
    "  PRIMARY KEY (sid, pid)) WITHOUT ROWID;"
    "CREATE TABLE session_trees (sid INTEGER NOT NULL, ptgid INTEGER NOT NULL,"
    "  root_time TEXT, exec_pname TEXT, fork_pname TEXT, exit_pname TEXT,"
    "  PRIMARY KEY (sid, ptgid));"
    "INSERT INTO session_processes SELECT DISTINCT sid, pid FROM process_events;"
    "INSERT INTO session_trees (sid, ptgid) SELECT DISTINCT sid, ptgid FROM process_events;"
    "UPDATE session_trees SET"
    "  root_time = (SELECT MIN(REPLACE(p.event_time, ' ', 'T')) FROM process_events p"
    "   WHERE p.sid = session_trees.sid AND p.ptgid = session_trees.ptgid AND p.pid = p.ptgid),"
    "  exec_pname = (SELECT p.pname FROM process_events p WHERE p.sid = session_trees.sid"
    "   AND p.ptgid = session_trees.ptgid AND p.pid = p.ptgid AND p.type = 'EXEC'"
    "   ORDER BY p.id DESC LIMIT 1),"
    "  fork_pname = (SELECT p.pname FROM process_events p WHERE p.sid = session_trees.sid"
    "   AND p.ptgid = session_trees.ptgid AND p.pid = p.ptgid AND p.type NOT IN ('EXEC', 'EXIT')"
    "   ORDER BY p.id LIMIT 1),"
    "  exit_pname = (SELECT p.pname FROM process_events p WHERE p.sid = session_trees.sid"
    "   AND p.ptgid = session_trees.ptgid AND p.pid = p.ptgid AND p.type = 'EXIT'"
    "   ORDER BY p.id DESC LIMIT 1);"
    "UPDATE session_summaries SET"
    "  process_count = (SELECT COUNT(*) FROM session_processes p WHERE p.sid = "
    "session_summaries.sid),"
    "  tree_count = (SELECT COUNT(*) FROM session_trees t WHERE t.sid = session_summaries.sid);",
    // 4: each process as the listings show it (the texts of its naming record, its start and its
    // exit), session-wide and within each tree, and each tree's span and process count, kept as
    // batches are stored (filled here from the records), so a page costs the same at any depth.
    "CREATE TABLE session_process_listing (sid INTEGER NOT NULL, pid INTEGER NOT NULL, ppid"
    " INTEGER, ptgid INTEGER, pname TEXT, executable TEXT, cmdline TEXT, ids TEXT, text_rank"
    " INTEGER, text_id INTEGER, start_id INTEGER, start_type TEXT, start_time TEXT, start_tz"
    " INTEGER, exit_id INTEGER, exit_time TEXT, exit_tz INTEGER, PRIMARY KEY (sid, pid))"
    " WITHOUT ROWID;"
    "INSERT INTO session_process_listing SELECT sid, pid, MAX(CASE WHEN t = 1 THEN ppid END),"
    " MAX(CASE WHEN t = 1 THEN ptgid END), MAX(CASE WHEN t = 1 THEN pname END), MAX(CASE WHEN"
    " t = 1 THEN executable END), MAX(CASE WHEN t = 1 THEN cmdline END), MAX(CASE WHEN t = 1"
    " THEN ids END), MAX(CASE WHEN t = 1 THEN CASE WHEN type = 'EXEC' THEN 0 WHEN type <>"
    " 'EXIT' THEN 1 ELSE 2 END END), MAX(CASE WHEN t = 1 THEN id END), MAX(CASE WHEN b = 1"
    " AND type <> 'EXIT' THEN id END), MAX(CASE WHEN b = 1 AND type <> 'EXIT' THEN type END),"
    " MAX(CASE WHEN b = 1 AND type <> 'EXIT' THEN event_time END), MAX(CASE WHEN b = 1 AND"
    " type <> 'EXIT' THEN tz_hours END), MAX(CASE WHEN e = 1 AND type = 'EXIT' THEN id END),"
    " MAX(CASE WHEN e = 1 AND type = 'EXIT' THEN event_time END), MAX(CASE WHEN e = 1 AND"
    " type = 'EXIT' THEN tz_hours END) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY sid,"
    " pid ORDER BY CASE WHEN type = 'EXEC' THEN 0 WHEN type <> 'EXIT' THEN 1 ELSE 2 END, CASE"
    " WHEN type = 'EXEC' THEN -id WHEN type <> 'EXIT' THEN id ELSE -id END) AS t,"
    " ROW_NUMBER() OVER (PARTITION BY sid, pid ORDER BY CASE WHEN type <> 'EXIT' THEN 0 ELSE"
    " 1 END, id) AS b, ROW_NUMBER() OVER (PARTITION BY sid, pid ORDER BY CASE WHEN type ="
    " 'EXIT' THEN 0 ELSE 1 END, id DESC) AS e FROM process_events) r GROUP BY sid, pid;"
    "DROP TABLE session_processes;"
    "ALTER TABLE session_process_listing RENAME TO session_processes;"
    "CREATE INDEX session_processes_by_start ON session_processes (sid, (start_time IS NULL),"
    " start_time, pid);"
    "CREATE TABLE tree_processes (sid INTEGER NOT NULL, ppid INTEGER, ptgid INTEGER NOT NULL,"
    " pname TEXT, executable TEXT, cmdline TEXT, ids TEXT, text_rank INTEGER, text_id"
    " INTEGER, start_id INTEGER, start_type TEXT, start_time TEXT, start_tz INTEGER, exit_id"
    " INTEGER, exit_time TEXT, exit_tz INTEGER, pid INTEGER NOT NULL, PRIMARY KEY (sid,"
    " ptgid, pid)) WITHOUT ROWID;"
    "INSERT INTO tree_processes (sid, ptgid, pid, ppid, pname, executable, cmdline, ids,"
    " text_rank, text_id, start_id, start_type, start_time, start_tz, exit_id, exit_time,"
    " exit_tz) SELECT sid, ptgid, pid, MAX(CASE WHEN t = 1 THEN ppid END), MAX(CASE WHEN t ="
    " 1 THEN pname END), MAX(CASE WHEN t = 1 THEN executable END), MAX(CASE WHEN t = 1 THEN"
    " cmdline END), MAX(CASE WHEN t = 1 THEN ids END), MAX(CASE WHEN t = 1 THEN CASE WHEN"
    " type = 'EXEC' THEN 0 WHEN type <> 'EXIT' THEN 1 ELSE 2 END END), MAX(CASE WHEN t = 1"
    " THEN id END), MAX(CASE WHEN b = 1 AND type <> 'EXIT' THEN id END), MAX(CASE WHEN b = 1"
    " AND type <> 'EXIT' THEN type END), MAX(CASE WHEN b = 1 AND type <> 'EXIT' THEN"
    " event_time END), MAX(CASE WHEN b = 1 AND type <> 'EXIT' THEN tz_hours END), MAX(CASE"
    " WHEN e = 1 AND type = 'EXIT' THEN id END), MAX(CASE WHEN e = 1 AND type = 'EXIT' THEN"
    " event_time END), MAX(CASE WHEN e = 1 AND type = 'EXIT' THEN tz_hours END) FROM (SELECT"
    " *, ROW_NUMBER() OVER (PARTITION BY sid, ptgid, pid ORDER BY CASE WHEN type = 'EXEC'"
    " THEN 0 WHEN type <> 'EXIT' THEN 1 ELSE 2 END, CASE WHEN type = 'EXEC' THEN -id WHEN"
    " type <> 'EXIT' THEN id ELSE -id END) AS t, ROW_NUMBER() OVER (PARTITION BY sid, ptgid,"
    " pid ORDER BY CASE WHEN type <> 'EXIT' THEN 0 ELSE 1 END, id) AS b, ROW_NUMBER() OVER"
    " (PARTITION BY sid, ptgid, pid ORDER BY CASE WHEN type = 'EXIT' THEN 0 ELSE 1 END, id"
    " DESC) AS e FROM process_events) r GROUP BY sid, ptgid, pid;"
    "CREATE INDEX tree_processes_by_start ON tree_processes (sid, ptgid, (start_time IS"
    " NULL), start_time, pid);"
    "ALTER TABLE session_trees ADD COLUMN process_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE session_trees ADD COLUMN first_time TEXT;"
    "ALTER TABLE session_trees ADD COLUMN last_time TEXT;"
    "UPDATE session_trees AS t SET process_count = c.n, first_time = c.lo, last_time = c.hi"
    " FROM (SELECT sid, ptgid, COUNT(DISTINCT pid) AS n, MIN(REPLACE(event_time, ' ', 'T'))"
    " AS lo, MAX(REPLACE(event_time, ' ', 'T')) AS hi FROM process_events GROUP BY sid,"
    " ptgid) c WHERE c.sid = t.sid AND c.ptgid = t.ptgid;"
    "CREATE INDEX session_trees_by_start ON session_trees (sid, (first_time IS NULL),"
    " first_time, ptgid);",
    // 5: for the file view, the records of a path by process; for the timeline, the file records
    // counted per second of event time, kept as batches are stored (filled here from the records).
    "CREATE INDEX file_events_by_path ON file_events (sid, filepath, pid);"
    // Without statistics SQLite takes the new index for a process's files too (it spares the sort
    // by path) and reads the whole session: the shape of a session (many records per sid, about a
    // hundred per pid or path) says which index to take, and a read of a whole session goes
    // through the process index, whose order keeps a process's records together (the path index
    // is stated as no narrower than the table for a sid alone). ANALYZE writes measured ones
    // instead; the second ANALYZE of the (index-free) schema table has the connection load these.
    "ANALYZE sqlite_schema;"
    "DELETE FROM sqlite_stat1 WHERE idx IN ('file_events_by_path', 'file_events_by_process');"
    "INSERT INTO sqlite_stat1 VALUES ('file_events', 'file_events_by_path',"
    " '10000000 10000000 100 10'), ('file_events', 'file_events_by_process',"
    " '10000000 1000000 100');"
    "ANALYZE sqlite_schema;"
    "CREATE TABLE session_activity (sid INTEGER NOT NULL, second TEXT NOT NULL, stripe INTEGER"
    " NOT NULL, reads INTEGER NOT NULL, writes INTEGER NOT NULL, PRIMARY KEY (sid, second,"
    " stripe)) WITHOUT ROWID;"
    "INSERT INTO session_activity SELECT sid, REPLACE(SUBSTR(event_time, 1, 19), ' ', 'T'), 0,"
    " SUM(CASE WHEN type = 'READ' THEN 1 ELSE 0 END), SUM(CASE WHEN type = 'WRITE' THEN 1 ELSE 0"
    " END) FROM file_events WHERE LENGTH(event_time) >= 19 GROUP BY 1, 2;",
};

// Ends a failed transaction; a failure here adds nothing to the error already on its way.
void RollBack(SqliteConnection& db) {
  try {
    db.Exec("ROLLBACK");
  } catch (const StoreError&) {
  }
}

// Binding of one value; the texts stay alive until the statement has run. Binding an index the
// statement has fails only on a programming error, which Step then reports.
void BindInt(sqlite3_stmt* stmt, int index, int64_t value) {
  sqlite3_bind_int64(stmt, index, value);
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

SqlValue Nullable(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

void BindText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  if (text) return BindText(stmt, index, *text);
  sqlite3_bind_null(stmt, index);
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path)
    : path_(path), pool_([path] { return std::make_unique<SqliteConnection>(path); }) {
  // A folder that is not there is a mistyped path far more often than a wish for a new one.
  std::error_code ec;
  auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    throw StoreError("the folder of the database " + path + " does not exist");
  }
  Migrate();
  checkpointer_ = std::thread([this] { CheckpointLoop(); });
}

SqliteStore::~SqliteStore() {
  {
    std::lock_guard<std::mutex> lock(checkpoint_mutex_);
    stopping_ = true;
  }
  checkpoint_cv_.notify_all();
  checkpointer_.join();
}

void SqliteStore::CheckpointLoop() {
  // A connection of its own, outside the pool. A passive checkpoint of an idle log costs next to
  // nothing, so a fixed period is enough. Under steady writing a passive checkpoint never catches
  // up (each pass finds new frames behind readers' snapshots) and the log only grows, which slows
  // every read; past kWalLimitBytes the writers are held off while a truncating checkpoint copies
  // the rest, so the log stays bounded under any load.
  std::unique_ptr<SqliteConnection> db;
  try {
    db = std::make_unique<SqliteConnection>(path_);
  } catch (const StoreError& e) {
    fprintf(stderr, "quillmark-server: [ERROR] no checkpoint connection: %s\n", e.what());
    return;
  }
  const std::string wal = path_ + "-wal";
  std::unique_lock<std::mutex> lock(checkpoint_mutex_);
  while (!stopping_) {
    checkpoint_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    lock.unlock();
    db->Checkpoint();
    std::error_code ec;
    const auto size = std::filesystem::file_size(wal, ec);
    if (!ec && size > kWalLimitBytes) {
      std::lock_guard<std::mutex> write(write_mutex_);
      db->CheckpointAndTruncate();
    }
    lock.lock();
  }
}

void SqliteStore::Migrate() {
  auto db = pool_.Take();
  std::lock_guard<std::mutex> write(write_mutex_);
  // IMMEDIATE takes the file's write lock first, so two servers starting on one file migrate
  // one after the other.
  db->Exec("BEGIN IMMEDIATE");
  try {
    MigrateSchema(*db, kMigrations);
    db->Exec("COMMIT");
  } catch (...) {
    RollBack(*db);
    throw;
  }
}

std::vector<SqlRow> SqliteStore::Query(const std::string& sql,
                                       const std::vector<SqlValue>& params) {
  auto db = pool_.Take();
  if (db->IsWrite(sql)) {
    std::lock_guard<std::mutex> write(write_mutex_);
    return db->Run(sql, params);
  }
  // Reads end early when their request is cancelled; writes are short and always finish.
  Cancellation::Hook hook([&db] { db->Interrupt(); });
  return db->Run(sql, params);
}

void SqliteStore::QueryEach(const std::string& sql, const std::vector<SqlValue>& params,
                            const std::function<bool(const SqlRow&)>& row) {
  auto db = pool_.Take();
  Cancellation::Hook hook([&db] { db->Interrupt(); });
  db->Each(sql, params, row);
}

namespace {

// A connection outside the pool. Only its temporary tables are written, which takes no lock of
// the database file, so it needs no turn at the store's write lock.
class PinnedSqlite : public SqlStore::Pinned {
 public:
  explicit PinnedSqlite(const std::string& path) : db_(path) {}
  void Exec(const std::string& script) override {
    Cancellation::Hook hook([this] { db_.Interrupt(); });
    db_.Exec(script.c_str());
  }
  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& params) override {
    Cancellation::Hook hook([this] { db_.Interrupt(); });
    return db_.Run(sql, params);
  }

 private:
  SqliteConnection db_;
};

}  // namespace

std::unique_ptr<SqlStore::Pinned> SqliteStore::Pin() {
  return std::make_unique<PinnedSqlite>(path_);
}

StoreOutcome SqliteStore::StoreBatch(const EventBatch& batch, int64_t received_at,
                                     const UploadKey* key) {
  auto db = pool_.Take();
  std::lock_guard<std::mutex> write(write_mutex_);
  // The statements are looked up once per batch and the values bound straight from the records:
  // building a value list per record cost as much as the insert itself.
  static const std::string process_sql = kInsertProcess;
  static const std::string file_sql = kInsertFile;
  sqlite3_stmt* process = db->Prepare(process_sql);
  sqlite3_stmt* file = db->Prepare(file_sql);
  // The parts of the listings of session_processes and tree_processes, each value a placeholder
  // after the key's values.
  static const auto statements = [] {
    std::vector<std::string> sql;
    for (bool tree : {false, true}) {
      for (DeltaPart part : {DeltaPart::kText, DeltaPart::kStart, DeltaPart::kExit}) {
        const auto columns = PartColumns(part, tree);
        const size_t keys = tree ? 3 : 2;
        sql.push_back(PartUpdate(
            tree ? "tree_processes" : "session_processes", part, tree,
            [&columns, keys](const char* column) {
              for (size_t i = 0; i < columns.size(); ++i) {
                if (std::string(columns[i].first) == column) {
                  return "$" + std::to_string(keys + i + 1);
                }
              }
              return std::string("NULL");
            },
            "", tree ? "s.sid = $1 AND s.ptgid = $2 AND s.pid = $3" : "s.sid = $1 AND s.pid = $2"));
      }
    }
    return sql;
  }();
  // A process new to the table gets its whole row at once; the parts above update known ones.
  static const auto inserts = [] {
    std::vector<std::string> sql;
    for (bool tree : {false, true}) {
      std::string columns = tree ? "sid, ptgid, pid" : "sid, pid";
      std::string values = tree ? "$1, $2, $3" : "$1, $2";
      size_t at = tree ? 3 : 2;
      for (const auto& column : AllColumns(tree)) {
        columns += std::string(", ") + column.first;
        values += ", $" + std::to_string(++at);
      }
      sql.push_back(std::string("INSERT INTO ") + (tree ? "tree_processes" : "session_processes") +
                    " (" + columns + ") VALUES (" + values +
                    ") ON CONFLICT DO NOTHING RETURNING sid");
    }
    return sql;
  }();
  ProcessDeltas processes, tree_processes;
  db->Exec("BEGIN IMMEDIATE");
  try {
    if (key && db->Run(kInsertUploadKey, {int64_t{key->sid}, key->key, received_at}).empty()) {
      db->Exec("ROLLBACK");
      return StoreOutcome::kRepeat;
    }
    for (const auto& r : batch.processes) {
      int i = 0;
      BindInt(process, ++i, r.sid);
      BindText(process, ++i, r.type);
      BindInt(process, ++i, r.ppid);
      BindInt(process, ++i, r.ptgid);
      BindInt(process, ++i, r.pid);
      BindText(process, ++i, r.tgid);
      BindText(process, ++i, r.pname);
      BindText(process, ++i, r.comm);
      BindText(process, ++i, r.executable);
      BindText(process, ++i, r.cwd);
      BindText(process, ++i, r.cmdline);
      BindText(process, ++i, r.ids);
      BindText(process, ++i, r.exit_code);
      BindText(process, ++i, r.event_time);
      BindInt(process, ++i, r.tz_hours);
      BindInt(process, ++i, received_at);
      db->Step(process);
      AddToProcesses(r, db->LastInsertId(), &processes, &tree_processes);
    }
    for (const auto& r : batch.files) {
      int i = 0;
      BindInt(file, ++i, r.sid);
      BindText(file, ++i, r.type);
      BindInt(file, ++i, r.pid);
      BindText(file, ++i, r.filepath);
      BindInt(file, ++i, r.fd);
      BindText(file, ++i, r.accessmask);
      BindText(file, ++i, r.event_time);
      BindInt(file, ++i, r.tz_hours);
      BindInt(file, ++i, r.update);
      BindInt(file, ++i, received_at);
      db->Step(file);
    }
    for (const auto& r : batch.rejects) db->Run(kInsertReject, RejectParams(r, received_at));
    std::map<int32_t, SummaryDelta> summaries;
    AddToSummaries(batch, &summaries);
    ShapeDelta shape;
    AddToShape(batch, &shape);
    for (const auto& [sid, ptgid] : shape.trees) {
      if (!db->Run(kInsertSessionTree, {int64_t{sid}, int64_t{ptgid}}).empty()) {
        ++summaries[sid].new_trees;
      }
    }
    for (const auto& [tree, root] : shape.roots) db->Run(kUpdateTreeRoot, RootParams(tree, root));
    for (bool tree : {false, true}) {
      for (const auto& [key, delta] : tree ? tree_processes : processes) {
        std::vector<SqlValue> row(key.begin(), key.end());
        for (auto& value : AllValues(delta, tree)) row.push_back(std::move(value));
        if (!db->Run(inserts[tree ? 1 : 0], row).empty()) {
          if (tree) {
            ++shape.spans[{key[0], key[1]}].new_processes;
          } else {
            ++summaries[key[0]].new_processes;
          }
          continue;
        }
        size_t statement = tree ? 3 : 0;
        for (DeltaPart part : {DeltaPart::kText, DeltaPart::kStart, DeltaPart::kExit}) {
          if (HasPart(delta, part)) {
            std::vector<SqlValue> values(key.begin(), key.end());
            for (auto& value : PartValues(delta, part, tree)) values.push_back(std::move(value));
            db->Run(statements[statement], values);
          }
          ++statement;
        }
      }
    }
    for (const auto& [tree, span] : shape.spans) {
      db->Run(kUpdateTreeSpan,
              {int64_t{tree.first}, int64_t{tree.second}, span.new_processes, Nullable(span.last)});
      if (span.first)
        db->Run(kUpdateTreeFirst, {int64_t{tree.first}, int64_t{tree.second}, *span.first});
    }
    for (const auto& [sid, delta] : summaries) db->Run(kUpsertSummary, SummaryParams(sid, delta));
    ActivityDeltas activity;
    AddToActivity(batch, &activity);
    for (const auto& [key, counts] : activity) {
      db->Run(kUpsertActivity,
              {int64_t{key.first}, key.second, counts.first, counts.second, int64_t{0}});
    }
    db->Exec("COMMIT");
    return StoreOutcome::kStored;
  } catch (...) {
    RollBack(*db);
    throw;
  }
}
