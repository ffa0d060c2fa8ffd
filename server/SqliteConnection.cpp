/*
 * Opens a SQLite database in WAL mode and runs SQL on it through a cache of prepared statements.
 * Query text goes through Prepare, which compiles it on first use and afterwards hands back the
 * cached statement. Run collects the rows that Each streams, while Step serves callers that bind
 * values themselves. Both paths reset the statement and clear its bindings when done, because the
 * next caller with the same text gets the same object. Failures surface as StoreError, except in
 * the two checkpoint calls.
 */
#include "SqliteConnection.h"

#include <cctype>

namespace {

// The shared statements are written with PostgreSQL's $N placeholders; SQLite spells them ?N.
// Only constant SQL of this program passes through here, never a value.
std::string ToSqlitePlaceholders(const std::string& sql) {
  std::string out = sql;
  // Only a '$' directly before a digit changes, so "$12" becomes "?12" and the length stays the
  // same. Writing the bound as i + 1 keeps an empty string from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  }
  return out;
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed here: the
    // destructor does not run when a constructor throws.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw StoreError("cannot open SQLite database " + path + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A writer waits here only for a checkpoint or another process; our own writers queue on the
  // store's write lock.
  sqlite3_busy_timeout(db_, 10000);
  // Commits never checkpoint: SqliteStore's checkpoint thread does, so no request waits for the
  // fsyncs a checkpoint takes.
  Exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
      " PRAGMA wal_autocheckpoint=0; PRAGMA journal_size_limit=67108864;");
}

void SqliteConnection::Checkpoint() {
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

bool SqliteConnection::CheckpointAndTruncate() {
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

SqliteConnection::~SqliteConnection() {
  // Finalized before the close, since sqlite3_close_v2 keeps a handle alive as long as it has
  // unfinalized statements.
  statements_.clear();
  sqlite3_close_v2(db_);
}

void SqliteConnection::Fail(const char* what) {
  throw StoreError(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_));
}

void SqliteConnection::Exec(const char* script) {
  char* message = nullptr;
  if (sqlite3_exec(db_, script, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw StoreError("SQLite exec: " + text);
  }
}

sqlite3_stmt* SqliteConnection::Prepare(const std::string& sql) {
  // The key is the text as the caller wrote it, with $N, so a hit skips the rewriting too.
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  std::string text = ToSqlitePlaceholders(sql);
  if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                         SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    Fail("prepare");
  }
  statements_.emplace(sql, Statement(raw));
  return raw;
}

bool SqliteConnection::IsWrite(const std::string& sql) {
  return !sqlite3_stmt_readonly(Prepare(sql));
}

void SqliteConnection::Step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  // Copied before the reset, which may replace the connection's error text. A returned row counts
  // as failure here as well.
  std::string message = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc != SQLITE_DONE) throw StoreError("SQLite step: " + message);
}

std::vector<SqlRow> SqliteConnection::Run(const std::string& sql,
                                          const std::vector<SqlValue>& params) {
  std::vector<SqlRow> rows;
  Each(sql, params, [&rows](const SqlRow& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

void SqliteConnection::Each(const std::string& sql, const std::vector<SqlValue>& params,
                            const std::function<bool(const SqlRow&)>& each) {
  // The callback must not run this same text on this connection: it would rebind and reset the
  // statement being read.
  sqlite3_stmt* stmt = Prepare(sql);
  // Reset and unbind on every way out, so a failed or abandoned statement leaves no transaction
  // open.
  struct Resetter {
    sqlite3_stmt* s;
    ~Resetter() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } resetter{stmt};

  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_STATIC makes no copy; params outlives the loop, and the resetter unbinds before
      // returning.
      rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    if (rc != SQLITE_OK) Fail("bind");
  }

  const int columns = sqlite3_column_count(stmt);
  SqlRow row;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // An Interrupt from another thread ends up here too, as an error.
    if (rc != SQLITE_ROW) Fail("step");
    row.clear();
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          row.emplace_back(std::monostate{});
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        // Floats and blobs also arrive as text. The text is fetched before its byte count, so the
        // count is that of the converted form.
        default: {
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(text, sqlite3_column_bytes(stmt, c)));
        }
      }
    }
    if (!each(row)) break;
  }
}
