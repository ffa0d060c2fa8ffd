// One libpq connection with the statements it has prepared.
//
// Owns the PGconn; not thread-safe (PgStore's pool hands it to one thread at a time). Failures
// throw StoreError with the server's message; Broken() tells the pool not to reuse it.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SqlStore.h"

class PgConnection {
 public:
  explicit PgConnection(const std::string& conninfo);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs a constant command without values (schema, BEGIN/COMMIT).
  void Exec(const char* command);

  // Prepares (once) and runs one statement with the values bound as text; returns its rows.
  std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params);
  // The same, handing each row to `row` as the server sends it (libpq's single-row mode, so the
  // rows are never all in memory); stops early when `row` returns false.
  void Each(const std::string& sql, const std::vector<SqlValue>& params,
            const std::function<bool(const SqlRow&)>& row);

  // Asks the server to cancel the statement running on this connection (in another thread), which
  // then fails. Any thread, while the connection is open.
  void Cancel();

  bool Broken() const { return poisoned_ || PQstatus(conn_.get()) != CONNECTION_OK; }

 private:
  struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  struct CancelDeleter {
    void operator()(PGcancel* c) const { PQfreeCancel(c); }
  };
  using Result = std::unique_ptr<PGresult, ResultDeleter>;

  const std::string& Prepare(const std::string& sql);
  static SqlRow ReadRow(const PGresult* result, int row);
  [[noreturn]] void Fail(const std::string& what, const PGresult* result);

  std::unique_ptr<PGconn, ConnDeleter> conn_;
  std::unique_ptr<PGcancel, CancelDeleter> cancel_;
  std::unordered_map<std::string, std::string> statements_;  // SQL text to statement name
  bool poisoned_ = false;
};
