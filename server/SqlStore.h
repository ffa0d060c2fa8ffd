// The part of a Store that is the same SQL on SQLite and PostgreSQL: sessions, users and the
// query API's reads, written once against a single primitive, Query, that each database provides.
//
// Statements use $1, $2, ... placeholders (PostgreSQL's form; the SQLite store maps them to ?1,
// ?2, ...). Text columns compare byte-wise in both stores, so "ORDER BY filepath" means byte order.
// Thread rules as for Store: any thread, any number at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "Store.h"

class RunComparison;

using SqlValue = std::variant<std::monostate, int64_t, std::string>;
using SqlRow = std::vector<SqlValue>;

// A column's value as a number or as text, whichever form the database gave it in (PostgreSQL's
// text results carry numbers as text); NULL reads as 0 or "".
inline int64_t AsInt(const SqlValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return std::stoll(*s);
  return 0;
}

inline std::string AsText(const SqlValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return {};
}

class SqlStore : public Store {
 public:
  // The INSERT statements of StoreBatch, shared so both stores keep the same columns.
  static const char* const kInsertProcess;
  static const char* const kInsertFile;
  static const char* const kInsertReject;
  static std::vector<SqlValue> ProcessParams(const ProcessRecord& r, int64_t received_at);
  static std::vector<SqlValue> FileParams(const FileRecord& r, int64_t received_at);
  static std::vector<SqlValue> RejectParams(const RejectedRecord& r, int64_t received_at);

  // The session summaries: what one or more batches add to each session they name, and the
  // statement that adds it (values: sid, process records, file records, first and last time).
  struct SummaryDelta {
    int64_t process_records = 0;
    int64_t file_records = 0;
    std::optional<std::string> first_event_time;  // a stop-stamped time's blank read as "T"
    std::optional<std::string> last_event_time;
    int64_t new_processes = 0;  // pids and trees the session had not held before
    int64_t new_trees = 0;
  };
  // The session shape a batch touches: its pids and trees, and what its records of tree roots
  // (pid == ptgid) say of the root's name (the last EXEC's, else the first FORK's, else the last
  // EXIT's pname) and earliest time. Keys (sid, pid) and (sid, ptgid), in order.
  struct RootDelta {
    std::optional<std::string> time;
    std::optional<std::string> exec_pname;
    std::optional<std::string> fork_pname;
    std::optional<std::string> exit_pname;
  };
  // What a batch adds to a tree's span (over all its "P" records, in the comparable time form) and
  // to its process count (the pids new to it, counted as tree_processes takes them).
  struct TreeSpan {
    std::optional<std::string> first;
    std::optional<std::string> last;
    int64_t new_processes = 0;
  };
  struct ShapeDelta {
    std::set<std::pair<int32_t, int32_t>> processes;
    std::set<std::pair<int32_t, int32_t>> trees;
    std::map<std::pair<int32_t, int32_t>, RootDelta> roots;
    std::map<std::pair<int32_t, int32_t>, TreeSpan> spans;
    std::set<std::tuple<int32_t, int32_t, int32_t>> tree_processes;  // (sid, ptgid, pid)
  };
  static void AddToShape(const EventBatch& batch, ShapeDelta* shape);
  // Values: sid, ptgid, new processes, last time (NULL when the batch has none).
  static const char* const kUpdateTreeSpan;
  // Values: sid, ptgid, the batch's first time.
  static const char* const kUpdateTreeFirst;

  // What a batch's "P" records say of each process as the listings show it: its naming record
  // (the last EXEC, else the first creation record, else the last EXIT), its first creation record
  // (the start) and its last EXIT, each with the record's id so that batches committed in any
  // order keep the rule. Key (sid, pid). session_processes keeps the result per process.
  struct ProcessDelta {
    std::optional<int64_t> text_rank;  // 0 EXEC, 1 another creation record, 2 EXIT
    int64_t text_id = 0;
    int32_t ppid = 0;
    int32_t ptgid = 0;
    std::string pname, executable, cmdline, ids;
    std::optional<int64_t> start_id;
    std::string start_type;
    std::optional<std::string> start_time;
    int32_t start_tz = 0;
    std::optional<int64_t> exit_id;
    std::optional<std::string> exit_time;
    int32_t exit_tz = 0;
  };
  // Per process of the session, key (sid, pid); and per process of a tree, key (sid, ptgid, pid),
  // kept in tree_processes: a tree's listing ranks only the records within the tree, as a pid
  // reused in another tree of the session has records in both.
  using ProcessDeltas = std::map<std::vector<int32_t>, ProcessDelta>;
  // Adds one record, stored under `id`, to both; records may come in any order.
  static void AddToProcesses(const ProcessRecord& r, int64_t id, ProcessDeltas* processes,
                             ProcessDeltas* tree_processes);
  // The three parts of a delta, each stored on its own when it wins over what the row holds:
  // the naming record's texts, the start, the exit. Stored apart, a batch that only ends a process
  // leaves the indexed start untouched.
  enum class DeltaPart { kText, kStart, kExit };
  static bool HasPart(const ProcessDelta& delta, DeltaPart part);
  // A part's columns with their SQL types; `tree`: of tree_processes, whose key holds ptgid.
  static std::vector<std::pair<const char*, const char*>> PartColumns(DeltaPart part, bool tree);
  // A delta's values for PartColumns, in order.
  static std::vector<SqlValue> PartValues(const ProcessDelta& delta, DeltaPart part, bool tree);
  // Every part's columns, and a delta's values for them (NULL for the parts it lacks): the row of
  // a process new to the table.
  static std::vector<std::pair<const char*, const char*>> AllColumns(bool tree);
  static std::vector<SqlValue> AllValues(const ProcessDelta& delta, bool tree);
  // "UPDATE table AS s SET column = value(column), ...<from> WHERE <key> AND <the part wins>".
  static std::string PartUpdate(const char* table, DeltaPart part, bool tree,
                                const std::function<std::string(const char*)>& value,
                                const std::string& from, const std::string& key);
  // Values: sid, ptgid. Returns a row when the tree is new to the session.
  static const char* const kInsertSessionTree;
  // Values: sid, ptgid, time, exec, fork and exit pname (each NULL when the batch has none).
  static const char* const kUpdateTreeRoot;
  static std::vector<SqlValue> RootParams(const std::pair<int32_t, int32_t>& tree,
                                          const RootDelta& root);
  static void AddToSummaries(const EventBatch& batch, std::map<int32_t, SummaryDelta>* deltas);
  static std::vector<SqlValue> SummaryParams(int32_t sid, const SummaryDelta& delta);
  static const std::string kUpsertSummary;
  // The same for a table of several rows (stripes) per session; value 8 is the stripe.
  static const std::string kUpsertStripedSummary;
  // File activity per whole second of event time, key (sid, "YYYY-MM-DDTHH:MM:SS"): the READ and
  // WRITE records of a batch, and the statement that adds them to session_activity (values: sid,
  // second, reads, writes, stripe; the SQLite store has one stripe, 0).
  using ActivityDeltas = std::map<std::pair<int32_t, std::string>, std::pair<int64_t, int64_t>>;
  static void AddToActivity(const EventBatch& batch, ActivityDeltas* deltas);
  static const char* const kUpsertActivity;
  // Values: sid, key, received_at. Conflicts when the key is there already.
  static const char* const kInsertUploadKey;

  // Which record of a pid names it: a window ranking of the pid's records (rank 1 names it).
  static const char* const kTextRecordRank;
  // What a program is called when two runs are compared.
  static const char* const kProgram;

  // A connection of its own, for one user at a time for as long as it likes (its temporary tables
  // live with it); statements as for Query, Exec runs a constant script without values. Its
  // statements are cancelled with the request (see Cancellation). Throws StoreError.
  class Pinned {
   public:
    virtual ~Pinned() = default;
    virtual void Exec(const std::string& script) = 0;
    virtual std::vector<SqlRow> Query(const std::string& sql,
                                      const std::vector<SqlValue>& params) = 0;
  };
  virtual std::unique_ptr<Pinned> Pin() = 0;
  // What makes a text column or expression compare byte-wise, written after it.
  virtual const char* ByteOrder() const = 0;
  // How a keyset page is read from an index led by "(time IS NULL)": each side of the flag on its
  // own, ordered with the flag still named (PostgreSQL, which reads the index in order only then)
  // or without it (SQLite, which otherwise sorts the whole side).
  virtual bool KeysetOrderNamesNullFlag() const = 0;

  SqlStore();
  ~SqlStore() override;

  bool AddUser(const std::string& name, const std::string& password_hash) override;
  std::optional<UserRow> FindUser(const std::string& name) override;
  std::optional<std::string> UserName(int32_t user_id) override;

  bool CreateSession(const SessionRow& session) override;
  std::optional<SessionRow> FindSession(int32_t sid) override;
  std::optional<SessionRow> FindSessionByTokenHash(const std::string& token_hash) override;
  void ExtendSession(int32_t sid, int64_t now) override;
  void EndSession(int32_t sid, int64_t now) override;

  Page<SessionSummary> ListSessions(int32_t user_id, bool with_records_only,
                                    const PageRequest& page) override;
  std::optional<SessionSummary> GetSession(int32_t sid) override;
  Page<TreeSummary> ListTrees(int32_t sid, const PageRequest& page) override;
  Page<ProcessSummary> ListProcesses(int32_t sid, const ProcessFilter& filter,
                                     const PageRequest& page) override;
  Page<FileSummary> ListFiles(int32_t sid, int32_t pid, const FileFilter& filter,
                              const PageRequest& page) override;
  Page<FileUse> ListFileUses(int32_t sid, const FileUseRequest& request) override;
  ActivityHistogram FileActivity(int32_t sid, const HistogramRequest& request) override;
  bool HasTree(int32_t sid, int32_t ptgid) override;
  bool ExportRows(int32_t sid, std::optional<int32_t> ptgid,
                  const std::function<bool(const ExportRow&)>& row) override;
  ComparedPage Compare(int32_t a, int32_t b, ComparedList list, const PageRequest& page) override;
  int64_t CountRejects() override;

 protected:
  // Runs one statement (prepared once per connection and reused) with the values bound, in its own
  // transaction, and returns every row. Integers come back as int64_t, NULL as monostate, every
  // other value as text. Throws StoreError on any failure.
  virtual std::vector<SqlRow> Query(const std::string& sql,
                                    const std::vector<SqlValue>& params) = 0;
  // The same, handing each row to `row` as it is read (a cursor: the rows are never all in
  // memory); stops early when `row` returns false. `row` may run other statements.
  virtual void QueryEach(const std::string& sql, const std::vector<SqlValue>& params,
                         const std::function<bool(const SqlRow&)>& row) = 0;

 private:
  // The values of a statement built piece by piece; Add returns the placeholder of the value.
  struct Params {
    explicit Params(std::vector<SqlValue> first) : values(std::move(first)) {}
    std::string Add(SqlValue value);
    std::vector<SqlValue> values;
  };
  static constexpr size_t kRootNames = 3;

  // "WITH ... listed AS (...)": one row per process of session $1 (or of one tree, its value
  // added to params), with the columns ReadListedProcess reads.
  static std::string ProcessListing(std::optional<int32_t> ptgid, Params* params);
  // The rows of `select` (which names its relation `alias`, and ends with its WHERE clause) that
  // follow `after` in the order (time IS NULL), time, id: at most `limit` (a placeholder) of each
  // side of the NULL flag, to be ordered and cut by the caller.
  std::string KeysetRows(const std::string& select, const std::string& alias,
                         const std::string& time, const std::string& id, const PageKey& after,
                         const std::string& limit, Params* params) const;
  static void AddToProcess(const ProcessRecord& r, int64_t id, ProcessDelta* delta);
  // Fills the process and tree counts and the root names of a summary.
  void AddSessionShape(SessionSummary* summary);
  int64_t Count(const std::string& sql, const std::vector<SqlValue>& params);

  std::unique_ptr<RunComparison> comparisons_;  // made on first use; guarded by comparisons_once_
  std::once_flag comparisons_once_;
};
