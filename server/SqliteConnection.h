// One open SQLite connection with its cache of prepared statements.
//
// Owns the sqlite3 handle and every statement it prepared; not thread-safe (the pool of
// SqliteStore hands it to one thread at a time). Failures throw StoreError with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SqlStore.h"

class SqliteConnection {
 public:
  explicit SqliteConnection(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs a constant script of statements without values (schema, pragmas, BEGIN/COMMIT).
  void Exec(const char* script);

  // Prepares (once) and runs one statement with the values bound; returns its rows.
  std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params);
  // The same, handing each row to `row` as it is read; stops early when `row` returns false.
  void Each(const std::string& sql, const std::vector<SqlValue>& params,
            const std::function<bool(const SqlRow&)>& row);

  // Makes the statement running on this connection (in another thread) fail soon with
  // SQLITE_INTERRUPT. Any thread, while the connection is open.
  void Interrupt() { sqlite3_interrupt(db_); }

  // Copies what it can of the write-ahead log into the database file without waiting for
  // readers or writers (a passive checkpoint). Failures are left for the next attempt.
  void Checkpoint();
  // Copies all of the log into the database file, waiting (up to the busy timeout) for readers
  // of older snapshots, and truncates the log file. False when it could not finish; the caller
  // must keep this store's own writers out meanwhile.
  bool CheckpointAndTruncate();

  // The id (rowid) of the row the last INSERT on this connection added.
  int64_t LastInsertId() { return sqlite3_last_insert_rowid(db_); }

  // Whether the statement changes the database (decides whether the write lock is needed).
  bool IsWrite(const std::string& sql);

  // The prepared form of a constant statement, for callers that run it many times in a row and
  // bind values themselves (sqlite3_bind_* with SQLITE_STATIC values alive until Step returns).
  // Owned by this connection; valid while it lives.
  sqlite3_stmt* Prepare(const std::string& sql);
  // Runs a statement that returns no rows with the values bound by the caller, then resets it and
  // clears its bindings (also when it fails).
  void Step(sqlite3_stmt* stmt);

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  [[noreturn]] void Fail(const char* what);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Statement> statements_;
};
