/*
 * Runs SQL over one libpq connection, with parameters sent and results read as text. Run and Each
 * share the same path: the SQL text is looked up or prepared, the values are bound, and result
 * rows are turned into int64, string or null values. Run collects a whole result, while Each
 * streams it and must drain it before it returns or throws.
 */
#include "PgConnection.h"

namespace {

constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kInt8Oid = 20;

// Text forms of one set of values, alive for one libpq call.
struct BoundValues {
  std::vector<std::string> numbers;
  std::vector<const char*> values;
  std::vector<int> lengths;

  explicit BoundValues(const std::vector<SqlValue>& params) {
    // The reserve keeps the strings in place: without it, growth could move them and leave earlier
    // c_str() pointers dangling.
    numbers.reserve(params.size());
    for (const auto& p : params) {
      if (auto* n = std::get_if<int64_t>(&p)) {
        numbers.push_back(std::to_string(*n));
        values.push_back(numbers.back().c_str());
        lengths.push_back(static_cast<int>(numbers.back().size()));
      } else if (auto* s = std::get_if<std::string>(&p)) {
        // Points into the caller's params, which must outlive this object.
        values.push_back(s->c_str());
        lengths.push_back(static_cast<int>(s->size()));
      } else {
        // A null pointer is SQL NULL; an empty string still gets a non-null pointer, so the two
        // stay distinct.
        values.push_back(nullptr);
        lengths.push_back(0);
      }
    }
  }
};

}  // namespace

PgConnection::PgConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (!conn_) throw StoreError("PostgreSQL: out of memory");
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // libpq's message names host and port, never the password.
    throw StoreError(std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(conn_.get()));
  }
  // Notices ("already exists, skipping") are not errors; they would only clutter standard error.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
  Exec("SET client_encoding = 'UTF8'");
  // The handle holds its own copy of what a cancel request needs, so Cancel can run while another
  // thread uses the connection.
  cancel_.reset(PQgetCancel(conn_.get()));
}

void PgConnection::Cancel() {
  char error[256];
  if (cancel_) (void)PQcancel(cancel_.get(), error, sizeof error);
}

void PgConnection::Fail(const std::string& what, const PGresult* result) {
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_.get());
  while (!message.empty() && message.back() == '\n') message.pop_back();
  throw StoreError("PostgreSQL " + what + ": " + message);
}

void PgConnection::Exec(const char* command) {
  Result result(PQexec(conn_.get(), command));
  auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("exec", result.get());
}

// Names come from the map's size: the first statement is "qm0", the second "qm1". An entry is
// added only after the server accepted the statement, so a failed prepare leaves its name free.
// The returned reference survives later inserts, since a rehash does not move the map's elements.
const std::string& PgConnection::Prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  std::string name = "qm" + std::to_string(statements_.size());
  Result result(PQprepare(conn_.get(), name.c_str(), sql.c_str(), 0, nullptr));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail("prepare", result.get());
  return statements_.emplace(sql, std::move(name)).first->second;
}

std::vector<SqlRow> PgConnection::Run(const std::string& sql, const std::vector<SqlValue>& params) {
  const std::string& name = Prepare(sql);
  BoundValues bound(params);
  // The final 0 asks for results in text form, which ReadRow parses.
  Result result(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                               bound.values.data(), bound.lengths.data(), nullptr, 0));
  auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("query", result.get());

  std::vector<SqlRow> rows;
  const int count = PQntuples(result.get());
  rows.reserve(count);
  for (int r = 0; r < count; ++r) rows.push_back(ReadRow(result.get(), r));
  return rows;
}

void PgConnection::Each(const std::string& sql, const std::vector<SqlValue>& params,
                        const std::function<bool(const SqlRow&)>& each) {
  const std::string& name = Prepare(sql);
  BoundValues bound(params);
  if (!PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(params.size()),
                           bound.values.data(), bound.lengths.data(), nullptr, 0)) {
    Fail("query", nullptr);
  }
  // Must come after the send and before the first PQgetResult.
  PQsetSingleRowMode(conn_.get());
  // Every result is read to the end, also after the caller stopped or failed: a connection with
  // results left unread cannot run the next statement. What is left is cancelled on the server.
  bool wanted = true;
  std::exception_ptr failure;
  std::string error;
  for (;;) {
    Result result(PQgetResult(conn_.get()));
    if (!result) break;
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (!wanted) continue;
      try {
        wanted = each(ReadRow(result.get(), 0));
      } catch (...) {
        failure = std::current_exception();
        wanted = false;
      }
      // Reached once at most, as later rows are skipped above. If the callback returns false on
      // row 3, the rest is dropped, the error caused by the cancel is ignored because wanted is
      // false, and Each returns normally.
      if (!wanted) Cancel();
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && wanted && error.empty()) {
      // Copied, because the result is freed at the end of this pass.
      error = PQresultErrorMessage(result.get());
    }
  }
  if (PQstatus(conn_.get()) != CONNECTION_OK) poisoned_ = true;
  if (failure) std::rethrow_exception(failure);
  if (!error.empty()) {
    while (!error.empty() && error.back() == '\n') error.pop_back();
    throw StoreError("PostgreSQL query: " + error);
  }
}

SqlRow PgConnection::ReadRow(const PGresult* result, int r) {
  const int columns = PQnfields(result);
  SqlRow row;
  row.reserve(columns);
  for (int c = 0; c < columns; ++c) {
    // Checked first, since PQgetvalue gives an empty string for NULL.
    if (PQgetisnull(result, r, c)) {
      row.emplace_back(std::monostate{});
      continue;
    }
    const char* text = PQgetvalue(result, r, c);
    Oid type = PQftype(result, c);
    // An int4 "42" becomes the integer 42; other types, numeric included, stay text.
    if (type == kInt2Oid || type == kInt4Oid || type == kInt8Oid) {
      row.emplace_back(static_cast<int64_t>(std::stoll(text)));
    } else {
      row.emplace_back(std::string(text, PQgetlength(result, r, c)));
    }
  }
  return row;
}
