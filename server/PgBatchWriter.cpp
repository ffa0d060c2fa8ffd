#include "PgBatchWriter.h"

#include <map>
#include <set>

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
  // Adds every element of `other` after those of this one.
  void Append(const ArrayLiteral& other) {
    if (other.text_.empty()) return;
    Separate();
    text_ += other.text_;
  }
  bool Empty() const { return text_.empty(); }
  std::string Text() const { return "{" + text_ + "}"; }

 private:
  void Separate() {
    if (!text_.empty()) text_ += ',';
  }
  std::string text_;
};

std::vector<SqlValue> Values(const std::vector<ArrayLiteral>& columns) {
  std::vector<SqlValue> values;
  values.reserve(columns.size());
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
    " ORDER BY n RETURNING id, sid, pid, type, ppid, ptgid, pname, executable, cmdline, ids,"
    " event_time, tz_hours";
const char* const kInsertFiles =
    "INSERT INTO file_events (sid, type, pid, filepath, fd, accessmask, event_time, tz_hours,"
    " is_update, received_at)"
    " SELECT sid, type, pid, filepath, fd, accessmask, event_time, tz_hours, is_update,"
    "  received_at"
    " FROM unnest($1::int[], $2::text[], $3::int[], $4::text[], $5::int[], $6::text[], $7::text[],"
    "  $8::int[], $9::int[], $10::bigint[]) WITH ORDINALITY AS r(sid, type, pid, filepath, fd,"
    "  accessmask, event_time, tz_hours, is_update, received_at, n)"
    " ORDER BY n";

// Every key of a group in one statement; the rows it returns are the keys that were new.
const char* const kInsertUploadKeys =
    "INSERT INTO upload_keys (sid, upload_key, received_at)"
    " SELECT * FROM unnest($1::int[], $2::text[], $3::bigint[])"
    " ON CONFLICT DO NOTHING RETURNING sid, upload_key";

// A group's trees in one statement; the rows are those new to their session.
const char* const kInsertSessionTrees =
    "INSERT INTO session_trees (sid, ptgid) SELECT * FROM unnest($1::int[], $2::int[])"
    " ON CONFLICT DO NOTHING RETURNING sid";

// The processes a group updates, locked in key order first: two transactions that update the
// same processes then never wait for each other in a circle.
const char* const kLockProcesses =
    "SELECT 1 FROM session_processes s JOIN unnest($1::int[], $2::int[]) AS v(sid, pid)"
    " ON s.sid = v.sid AND s.pid = v.pid ORDER BY s.sid, s.pid FOR UPDATE OF s";
const char* const kLockTreeProcesses =
    "SELECT 1 FROM tree_processes s JOIN unnest($1::int[], $2::int[], $3::int[])"
    " AS v(sid, ptgid, pid) ON s.sid = v.sid AND s.ptgid = v.ptgid AND s.pid = v.pid"
    " ORDER BY s.sid, s.ptgid, s.pid FOR UPDATE OF s";

// One part of every process of a group in one statement, the values from arrays (one element
// per process that has the part): the key's columns first, then the part's.
std::string UpdateProcesses(const char* table, SqlStore::DeltaPart part,
                            const std::vector<const char*>& keys) {
  const bool tree = keys.size() == 3;
  std::string from = " FROM unnest(";
  std::string names, where;
  size_t at = 0;
  for (const char* key : keys) {
    if (at > 0) from += ", ";
    from += "$" + std::to_string(++at) + "::int[]";
    names += std::string(names.empty() ? "" : ", ") + "key_" + key;
    where += std::string(where.empty() ? "" : " AND ") + "s." + key + " = v.key_" + key;
  }
  for (const auto& [column, type] : SqlStore::PartColumns(part, tree)) {
    from += ", $" + std::to_string(++at) + "::" + type + "[]";
    names += std::string(", ") + column;
  }
  from += ") AS v(" + names + ")";
  return SqlStore::PartUpdate(
      table, part, tree, [](const char* column) { return std::string("v.") + column; }, from,
      where);
}

// The rows of processes new to the table, whole, in one statement (the key's columns first);
// returns the keys of those that were new.
std::string InsertProcesses(const char* table, const std::vector<const char*>& keys) {
  const bool tree = keys.size() == 3;
  std::string columns, arrays;
  size_t at = 0;
  for (const char* key : keys) {
    columns += std::string(at ? ", " : "") + key;
    arrays += std::string(at ? ", " : "") + "$" + std::to_string(at + 1) + "::int[]";
    ++at;
  }
  for (const auto& [column, type] : SqlStore::AllColumns(tree)) {
    columns += std::string(", ") + column;
    arrays += ", $" + std::to_string(++at) + "::" + type + "[]";
  }
  std::string returning;
  for (const char* key : keys) returning += std::string(returning.empty() ? "" : ", ") + key;
  return std::string("INSERT INTO ") + table + " (" + columns + ") SELECT * FROM unnest(" + arrays +
         ") ON CONFLICT DO NOTHING RETURNING " + returning;
}

// The values of `values_of` for each delta, as one array per column.
template <typename ValuesOf>
std::vector<SqlValue> Arrays(const SqlStore::ProcessDeltas& deltas, size_t columns,
                             ValuesOf values_of) {
  std::vector<ArrayLiteral> arrays(columns);
  for (const auto& [key, delta] : deltas) {
    std::vector<SqlValue> values(key.begin(), key.end());
    for (auto& value : values_of(delta)) values.push_back(std::move(value));
    for (size_t c = 0; c < values.size() && c < columns; ++c) {
      if (auto* n = std::get_if<int64_t>(&values[c])) {
        arrays[c].Add(*n);
      } else if (auto* t = std::get_if<std::string>(&values[c])) {
        arrays[c].Add(*t);
      } else {
        arrays[c].Add(std::optional<std::string>());
      }
    }
  }
  return Values(arrays);
}

// The arrays of one part of `deltas` (those that have it), after the key's; empty when none has.
std::vector<SqlValue> PartArrays(const SqlStore::ProcessDeltas& deltas, SqlStore::DeltaPart part,
                                 size_t keys) {
  std::vector<ArrayLiteral> columns(keys + SqlStore::PartColumns(part, keys == 3).size());
  bool any = false;
  for (const auto& [key, delta] : deltas) {
    if (!SqlStore::HasPart(delta, part)) continue;
    any = true;
    std::vector<SqlValue> values(key.begin(), key.end());
    for (auto& value : SqlStore::PartValues(delta, part, keys == 3)) {
      values.push_back(std::move(value));
    }
    for (size_t c = 0; c < values.size(); ++c) {
      if (auto* n = std::get_if<int64_t>(&values[c])) {
        columns[c].Add(*n);
      } else if (auto* t = std::get_if<std::string>(&values[c])) {
        columns[c].Add(*t);
      } else {
        columns[c].Add(std::optional<std::string>());
      }
    }
  }
  if (!any) return {};
  return Values(columns);
}

// The keys of `deltas` as arrays, for the lock statements.
std::vector<SqlValue> KeyArrays(const SqlStore::ProcessDeltas& deltas, size_t keys) {
  std::vector<ArrayLiteral> columns(keys);
  for (const auto& entry : deltas) {
    for (size_t c = 0; c < keys; ++c) columns[c].Add(int64_t{entry.first[c]});
  }
  return Values(columns);
}

// The process records an INSERT ... RETURNING gave back, into the listing deltas.
void AddReturned(const std::vector<SqlRow>& rows, SqlStore::ProcessDeltas* deltas,
                 SqlStore::ProcessDeltas* tree_deltas) {
  for (const auto& row : rows) {
    ProcessRecord r;
    r.sid = static_cast<int32_t>(AsInt(row[1]));
    r.pid = static_cast<int32_t>(AsInt(row[2]));
    r.type = AsText(row[3]);
    r.ppid = static_cast<int32_t>(AsInt(row[4]));
    r.ptgid = static_cast<int32_t>(AsInt(row[5]));
    r.pname = AsText(row[6]);
    r.executable = AsText(row[7]);
    r.cmdline = AsText(row[8]);
    r.ids = AsText(row[9]);
    if (!std::holds_alternative<std::monostate>(row[10])) r.event_time = AsText(row[10]);
    r.tz_hours = static_cast<int32_t>(AsInt(row[11]));
    SqlStore::AddToProcesses(r, AsInt(row[0]), deltas, tree_deltas);
  }
}

// Inserts the (sid, id) pairs with `sql` and counts, per session, those that were new.
void InsertNew(PgConnection& db, const char* sql,
               const std::set<std::pair<int32_t, int32_t>>& pairs,
               std::map<int32_t, SqlStore::SummaryDelta>* summaries,
               int64_t SqlStore::SummaryDelta::*count) {
  if (pairs.empty()) return;
  ArrayLiteral sids, ids;
  for (const auto& [sid, id] : pairs) {
    sids.Add(sid);
    ids.Add(id);
  }
  for (const auto& row : db.Run(sql, {sids.Text(), ids.Text()})) {
    if (const int64_t* sid = std::get_if<int64_t>(&row[0])) {
      ++((*summaries)[static_cast<int32_t>(*sid)].*count);
    }
  }
}

void RollBack(PgConnection& db) {
  try {
    db.Exec("ROLLBACK");
  } catch (const StoreError&) {
  }
}

}  // namespace

// One batch in the form a group's statements take it, built by the request thread that stores it
// so the committers only join texts.
struct PgBatchWriter::Columns {
  std::vector<ArrayLiteral> processes = std::vector<ArrayLiteral>(16);
  std::vector<ArrayLiteral> files = std::vector<ArrayLiteral>(10);
  size_t process_count = 0;
  size_t file_count = 0;

  Columns(const EventBatch& batch, int64_t received_at) {
    for (const auto& r : batch.processes) {
      auto& c = processes;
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
    }
    for (const auto& r : batch.files) {
      auto& c = files;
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
    }
    process_count = batch.processes.size();
    file_count = batch.files.size();
  }
};

PgBatchWriter::PgBatchWriter(ConnectionPool<PgConnection>& pool, size_t committers) : pool_(pool) {
  for (size_t i = 0; i < committers; ++i) committers_.emplace_back([this, i] { Loop(i); });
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
  const Columns columns(batch, received_at);
  Pending pending{&batch, &columns, received_at, key, {}};
  std::future<StoreOutcome> done = pending.done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) throw StoreError("the store is closing");
    waiting_.push_back(&pending);
  }
  wake_.notify_one();
  return done.get();
}

void PgBatchWriter::Loop(size_t stripe) {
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
      std::vector<StoreOutcome> outcomes = Commit(group, stripe);
      for (size_t i = 0; i < group.size(); ++i) group[i]->done.set_value(outcomes[i]);
    } catch (...) {
      for (Pending* p : group) p->done.set_exception(std::current_exception());
    }
    lock.lock();
  }
}

std::vector<StoreOutcome> PgBatchWriter::Commit(const std::vector<Pending*>& group, size_t stripe) {
  std::vector<StoreOutcome> outcomes(group.size(), StoreOutcome::kStored);
  auto db = pool_.Take();
  db->Exec("BEGIN");
  try {
    // Keys first: a batch whose key is there already adds nothing. A key another transaction is
    // inserting makes this one wait for that commit, so two servers never both store a batch.
    std::set<std::pair<int32_t, std::string>> new_keys;
    ArrayLiteral key_sids, key_texts, key_times;
    for (const Pending* p : group) {
      if (!p->key) continue;
      key_sids.Add(p->key->sid);
      key_texts.Add(p->key->key);
      key_times.Add(p->received_at);
    }
    if (!key_sids.Empty()) {
      for (const auto& row :
           db->Run(kInsertUploadKeys, {key_sids.Text(), key_texts.Text(), key_times.Text()})) {
        const int64_t* sid = std::get_if<int64_t>(&row[0]);
        const std::string* text = std::get_if<std::string>(&row[1]);
        if (sid && text) new_keys.emplace(static_cast<int32_t>(*sid), *text);
      }
    }
    std::vector<ArrayLiteral> processes(16), files(10);
    size_t process_count = 0, file_count = 0;
    std::map<int32_t, SqlStore::SummaryDelta> summaries;
    SqlStore::ActivityDeltas activity;
    SqlStore::ShapeDelta shape;
    for (size_t i = 0; i < group.size(); ++i) {
      const Pending& p = *group[i];
      // A key new to the store counts for its first batch in the group only.
      if (p.key && new_keys.erase({p.key->sid, p.key->key}) == 0) {
        outcomes[i] = StoreOutcome::kRepeat;
        continue;
      }
      for (size_t c = 0; c < processes.size(); ++c) processes[c].Append(p.columns->processes[c]);
      for (size_t c = 0; c < files.size(); ++c) files[c].Append(p.columns->files[c]);
      process_count += p.columns->process_count;
      file_count += p.columns->file_count;
      for (const auto& r : p.batch->rejects) {
        db->Run(SqlStore::kInsertReject, SqlStore::RejectParams(r, p.received_at));
      }
      SqlStore::AddToSummaries(*p.batch, &summaries);
      SqlStore::AddToActivity(*p.batch, &activity);
      SqlStore::AddToShape(*p.batch, &shape);
    }
    SqlStore::ProcessDeltas listed, tree_listed;
    if (process_count > 0) {
      AddReturned(db->Run(kInsertProcesses, Values(processes)), &listed, &tree_listed);
    }
    if (file_count > 0) db->Run(kInsertFiles, Values(files));
    // In key order (the sets' and the map's), as every transaction takes these rows, so two never
    // wait for each other in a circle.
    InsertNew(*db, kInsertSessionTrees, shape.trees, &summaries,
              &SqlStore::SummaryDelta::new_trees);
    if (!listed.empty()) {
      // New processes get their whole rows; the known ones the parts that win, locked in key
      // order first.
      using Part = SqlStore::DeltaPart;
      static const std::string insert = InsertProcesses("session_processes", {"sid", "pid"});
      static const std::string insert_trees =
          InsertProcesses("tree_processes", {"sid", "ptgid", "pid"});
      static const std::vector<std::string> updates = {
          UpdateProcesses("session_processes", Part::kText, {"sid", "pid"}),
          UpdateProcesses("session_processes", Part::kStart, {"sid", "pid"}),
          UpdateProcesses("session_processes", Part::kExit, {"sid", "pid"}),
          UpdateProcesses("tree_processes", Part::kText, {"sid", "ptgid", "pid"}),
          UpdateProcesses("tree_processes", Part::kStart, {"sid", "ptgid", "pid"}),
          UpdateProcesses("tree_processes", Part::kExit, {"sid", "ptgid", "pid"})};
      for (const auto& row :
           db->Run(insert, Arrays(listed, 2 + SqlStore::AllColumns(false).size(),
                                  [](const auto& d) { return SqlStore::AllValues(d, false); }))) {
        const std::vector<int32_t> key = {static_cast<int32_t>(AsInt(row[0])),
                                          static_cast<int32_t>(AsInt(row[1]))};
        ++summaries[key[0]].new_processes;
        listed.erase(key);
      }
      for (const auto& row : db->Run(
               insert_trees, Arrays(tree_listed, 3 + SqlStore::AllColumns(true).size(),
                                    [](const auto& d) { return SqlStore::AllValues(d, true); }))) {
        const std::vector<int32_t> key = {static_cast<int32_t>(AsInt(row[0])),
                                          static_cast<int32_t>(AsInt(row[1])),
                                          static_cast<int32_t>(AsInt(row[2]))};
        ++shape.spans[{key[0], key[1]}].new_processes;
        tree_listed.erase(key);
      }
      if (!listed.empty()) db->Run(kLockProcesses, KeyArrays(listed, 2));
      if (!tree_listed.empty()) db->Run(kLockTreeProcesses, KeyArrays(tree_listed, 3));
      size_t statement = 0;
      for (const auto* deltas : {&listed, &tree_listed}) {
        for (Part part : {Part::kText, Part::kStart, Part::kExit}) {
          const auto values = PartArrays(*deltas, part, deltas == &listed ? 2 : 3);
          if (!values.empty()) db->Run(updates[statement], values);
          ++statement;
        }
      }
    }
    // One pass over the trees in key order (the roots are among them), for the same reason.
    for (const auto& [tree, span] : shape.spans) {
      auto root = shape.roots.find(tree);
      if (root != shape.roots.end()) {
        db->Run(SqlStore::kUpdateTreeRoot, SqlStore::RootParams(tree, root->second));
      }
      auto nullable = [](const std::optional<std::string>& t) -> SqlValue {
        if (!t) return std::monostate{};
        return *t;
      };
      db->Run(SqlStore::kUpdateTreeSpan,
              {int64_t{tree.first}, int64_t{tree.second}, span.new_processes, nullable(span.last)});
      if (span.first) {
        db->Run(SqlStore::kUpdateTreeFirst,
                {int64_t{tree.first}, int64_t{tree.second}, *span.first});
      }
    }
    // Each committer keeps its own stripe of the summaries, so transactions side by side never
    // wait for each other's summary rows.
    for (const auto& [sid, delta] : summaries) {
      std::vector<SqlValue> params = SqlStore::SummaryParams(sid, delta);
      params.emplace_back(static_cast<int64_t>(stripe));
      db->Run(SqlStore::kUpsertStripedSummary, params);
    }
    for (const auto& [key, counts] : activity) {
      db->Run(SqlStore::kUpsertActivity, {int64_t{key.first}, key.second, counts.first,
                                          counts.second, static_cast<int64_t>(stripe)});
    }
    db->Exec("COMMIT");
  } catch (...) {
    RollBack(*db);
    throw;
  }
  return outcomes;
}
