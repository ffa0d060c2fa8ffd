#include "PgBatchWriter.h"

#include <map>

#include "SqlStore.h"

namespace {

// One column of a batch as a PostgreSQL array in text form ({"a","b",NULL}), bound to one
// parameter of an INSERT ... SELECT FROM unnest(...). Inside the quotes of an element only '"' and
// '\\' need a backslash; the value never becomes SQL, the server's array reader takes it apart.
class ArrayLiteral {
 public:
  void Add(int64_t value) {
    Separate();
    text_ += std::to_string(value);
  }
  void Add(const std::string& value) {
    Separate();
    text_ += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  void Add(const std::optional<std::string>& value) {
    if (value) return Add(*value);
    Separate();
    text_ += "NULL";
  }
  std::string Text() const { return "{" + text_ + "}"; }

 private:
  void Separate() {
    if (!text_.empty()) text_ += ',';
  }
  std::string text_;
};

std::vector<SqlValue> Values(const std::vector<ArrayLiteral>& columns) {
  std::vector<SqlValue> values;
  for (const auto& column : columns) values.emplace_back(column.Text());
  return values;
}

// A whole batch per table in one statement: one execution instead of one per record. WITH
// ORDINALITY keeps the records' order in the ids, which the reads rely on (first EXEC, last EXIT).
const char* const kInsertProcesses =
    "INSERT INTO process_events (sid, type, ppid, ptgid, pid, tgid, pname, comm, executable, cwd,"
    " cmdline, ids, exit_code, event_time, tz_hours, received_at)"
    " SELECT sid, type, ppid, ptgid, pid, tgid, pname, comm, executable, cwd, cmdline, ids,"
    "  exit_code, event_time, tz_hours, received_at"
    " FROM unnest($1::int[], $2::text[], $3::int[], $4::int[], $5::int[], $6::text[], $7::text[],"
    "  $8::text[], $9::text[], $10::text[], $11::text[], $12::text[], $13::text[], $14::text[],"
    "  $15::int[], $16::bigint[]) WITH ORDINALITY AS r(sid, type, ppid, ptgid, pid, tgid, pname,"
    "  comm, executable, cwd, cmdline, ids, exit_code, event_time, tz_hours, received_at, n)"
    " ORDER BY n";
const char* const kInsertFiles =
    "INSERT INTO file_events (sid, type, pid, filepath, fd, accessmask, event_time, tz_hours,"
    " is_update, received_at)"
    " SELECT sid, type, pid, filepath, fd, accessmask, event_time, tz_hours, is_update,"
    "  received_at"
    " FROM unnest($1::int[], $2::text[], $3::int[], $4::text[], $5::int[], $6::text[], $7::text[],"
    "  $8::int[], $9::int[], $10::bigint[]) WITH ORDINALITY AS r(sid, type, pid, filepath, fd,"
    "  accessmask, event_time, tz_hours, is_update, received_at, n)"
    " ORDER BY n";

void RollBack(PgConnection& db) {
  try {
    db.Exec("ROLLBACK");
  } catch (const StoreError&) {
  }
}

}  // namespace

PgBatchWriter::PgBatchWriter(ConnectionPool<PgConnection>& pool, size_t committers) : pool_(pool) {
  for (size_t i = 0; i < committers; ++i) committers_.emplace_back([this] { Loop(); });
}

PgBatchWriter::~PgBatchWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : committers_) thread.join();
}

StoreOutcome PgBatchWriter::Store(const EventBatch& batch, int64_t received_at,
                                  const UploadKey* key) {
  Pending pending{&batch, received_at, key, {}};
  std::future<StoreOutcome> done = pending.done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw StoreError("the store is closing");
    waiting_.push_back(&pending);
  }
  wake_.notify_one();
  return done.get();
}

void PgBatchWriter::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left to store
    std::vector<Pending*> group;
    while (!waiting_.empty() && group.size() < kMaxGroup) {
      group.push_back(waiting_.front());
      waiting_.pop_front();
    }
    lock.unlock();
    try {
      std::vector<StoreOutcome> outcomes = Commit(group);
      for (size_t i = 0; i < group.size(); ++i) group[i]->done.set_value(outcomes[i]);
    } catch (...) {
      for (Pending* p : group) p->done.set_exception(std::current_exception());
    }
    lock.lock();
  }
}

std::vector<StoreOutcome> PgBatchWriter::Commit(const std::vector<Pending*>& group) {
  std::vector<StoreOutcome> outcomes(group.size(), StoreOutcome::kStored);
  auto db = pool_.Take();
  db->Exec("BEGIN");
  try {
    // Keys first: a batch whose key is there already adds nothing. A key another transaction is
    // inserting makes this one wait for that commit, so two servers never both store a batch.
    for (size_t i = 0; i < group.size(); ++i) {
      const UploadKey* key = group[i]->key;
      if (key &&
          db->Run(SqlStore::kInsertUploadKey, {int64_t{key->sid}, key->key, group[i]->received_at})
              .empty()) {
        outcomes[i] = StoreOutcome::kRepeat;
      }
    }
    std::vector<ArrayLiteral> process_columns(16), file_columns(10);
    size_t processes = 0, files = 0;
    std::map<int32_t, SqlStore::SummaryDelta> summaries;
    std::vector<std::vector<SqlValue>> rejects;
    for (size_t i = 0; i < group.size(); ++i) {
      if (outcomes[i] == StoreOutcome::kRepeat) continue;
      const EventBatch& batch = *group[i]->batch;
      const int64_t received_at = group[i]->received_at;
      for (const auto& r : batch.processes) {
        auto& c = process_columns;
        c[0].Add(r.sid);
        c[1].Add(r.type);
        c[2].Add(r.ppid);
        c[3].Add(r.ptgid);
        c[4].Add(r.pid);
        c[5].Add(r.tgid);
        c[6].Add(r.pname);
        c[7].Add(r.comm);
        c[8].Add(r.executable);
        c[9].Add(r.cwd);
        c[10].Add(r.cmdline);
        c[11].Add(r.ids);
        c[12].Add(r.exit_code);
        c[13].Add(r.event_time);
        c[14].Add(r.tz_hours);
        c[15].Add(received_at);
        ++processes;
      }
      for (const auto& r : batch.files) {
        auto& c = file_columns;
        c[0].Add(r.sid);
        c[1].Add(r.type);
        c[2].Add(r.pid);
        c[3].Add(r.filepath);
        c[4].Add(r.fd);
        c[5].Add(r.accessmask);
        c[6].Add(r.event_time);
        c[7].Add(r.tz_hours);
        c[8].Add(r.update);
        c[9].Add(received_at);
        ++files;
      }
      for (const auto& r : batch.rejects) {
        rejects.push_back(SqlStore::RejectParams(r, received_at));
      }
      SqlStore::AddToSummaries(batch, &summaries);
    }
    if (processes > 0) db->Run(kInsertProcesses, Values(process_columns));
    if (files > 0) db->Run(kInsertFiles, Values(file_columns));
    for (const auto& params : rejects) db->Run(SqlStore::kInsertReject, params);
    // Last, so a summary row is locked only for the commit; in sid order (the map's), so two
    // transactions lock shared rows in one order and never wait on each other in a circle.
    for (const auto& [sid, delta] : summaries) {
      db->Run(SqlStore::kUpsertSummary, SqlStore::SummaryParams(sid, delta));
    }
    db->Exec("COMMIT");
  } catch (...) {
    RollBack(*db);
    throw;
  }
  return outcomes;
}
