// The server's storage: users, sessions, uploaded records and the reads of the query API.
//
// One Store is shared by every request thread; each implementation is safe to call from any number
// of threads at once. A failure of the database (connection lost, disk full, a constraint the
// caller did not expect) throws StoreError; the HTTP layer answers it with a 500. Expected outcomes
// (no such user, a sid already taken) are results. Every value reaches SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "EventBatch.h"

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UserRow {
  int32_t id = 0;
  std::string name;
  std::string password_hash;  // argon2id string as crypto_pwhash_str writes it
};

struct SessionRow {
  int32_t sid = 0;
  int32_t user_id = 0;
  std::string token_hash;  // hex SHA-256 of the session token
  int64_t created_at = 0;  // seconds since 1970 UTC
  int64_t extended_at = 0;
  std::optional<int64_t> ended_at;
  std::string os_type;
  std::string version;
};

struct SessionSummary {
  SessionRow session;
  int64_t process_records = 0;
  int64_t file_records = 0;
  std::optional<std::string> first_event_time;
  std::optional<std::string> last_event_time;
  int64_t process_count = 0;            // distinct pids with a "P" record
  int64_t tree_count = 0;               // distinct ptgids
  std::vector<std::string> root_names;  // names of the first few tree roots, earliest first
};

struct TreeSummary {
  int32_t ptgid = 0;
  std::string root_pname;
  int64_t process_count = 0;
  std::optional<std::string> first_event_time;
  std::optional<std::string> last_event_time;
};

struct ProcessEvent {
  std::string type;
  std::optional<std::string> event_time;
  int32_t tz_hours = 0;
};

struct ProcessSummary {
  int32_t pid = 0;
  int32_t ppid = 0;
  int32_t ptgid = 0;
  std::string pname;
  std::string executable;
  std::string cmdline;
  std::string uid;
  std::optional<ProcessEvent> exec;
  std::optional<ProcessEvent> exit;
  int64_t files_read = 0;
  int64_t files_written = 0;
  int64_t files_matched = 0;  // distinct paths containing the search text; 0 without one
};

struct FileSummary {
  std::string path;
  bool read = false;     // has a READ record
  bool written = false;  // has a WRITE record
  std::optional<std::string> first_read_time;
  std::optional<std::string> first_write_time;
  std::optional<std::string> last_write_time;
  int32_t tz_hours = 0;
};

// The idempotency key of an upload, within the session it belongs to.
struct UploadKey {
  int32_t sid = 0;
  std::string key;
};

enum class StoreOutcome { kStored, kRepeat };

template <typename T>
struct Page {
  int64_t total = 0;
  std::vector<T> items;
  bool more = false;  // rows follow the page (filled by the keyset-paged listings)
};

// Where a keyset page starts: after the row with this sort key, a time (NULL sorting last) and an
// id (pid or ptgid) that breaks ties.
struct PageKey {
  std::optional<std::string> time;
  int32_t id = 0;
};

struct PageRequest {
  int64_t limit = 100;
  int64_t offset = 0;            // rows skipped (after `after` when both are given)
  std::optional<PageKey> after;  // ListTrees and ListProcesses only
};

// Which processes of a session a listing holds. The search text is matched, ignoring ASCII case,
// as a substring of a process's name, executable or command line (the texts the listing shows),
// or of a path it read or wrote, or equal to its pid in decimal.
struct ProcessFilter {
  std::optional<int32_t> ptgid;  // one tree, or the whole session
  std::string search;            // empty: no text condition
  bool only_writers = false;     // only processes with a WRITE record
};

// Which files of a process a listing holds, and in what order (missing times last either way).
struct FileFilter {
  enum class SortKey { kPath, kFirstRead, kFirstWrite, kLastWrite };
  std::string search;  // substring of the path, ignoring ASCII case; empty: every file
  SortKey sort = SortKey::kPath;
  bool descending = false;
};

// One process's use of one path, for the file view: who read or wrote a path or the paths of a
// folder. file.path is the path; the process is named as in the listings ("" when it has no "P"
// record in the session).
struct FileUse {
  FileSummary file;
  int32_t pid = 0;
  int32_t ptgid = 0;
  std::string pname;
  std::string executable;
};

struct FileUseKey {
  std::string path;
  int32_t pid = 0;
};

// A path, or every path under a folder: `path` then ends with its separator.
struct FileUseRequest {
  std::string path;
  bool folder = false;
  int64_t limit = 100;
  std::optional<FileUseKey> after;  // the page after this (path, pid)
};

// File activity over time: READ and WRITE records counted in buckets of equal width, from the
// time of the first bucket (whole seconds, "YYYY-MM-DDTHH:MM:SSZ"). Bucket i covers
// [from + i * bucket_seconds, from + (i + 1) * bucket_seconds).
struct ActivityHistogram {
  std::optional<std::string> from;  // null: the session has no timed file record in the range
  int64_t bucket_seconds = 1;
  std::vector<std::pair<int64_t, int64_t>> buckets;  // (reads, writes)
};

// The range of a histogram: between two whole-second times ("YYYY-MM-DDTHH:MM:SS", inclusive),
// each defaulting to the session's first / last event, in at most `buckets` buckets.
struct HistogramRequest {
  std::optional<std::string> from;
  std::optional<std::string> to;
  int64_t buckets = 100;
};

// One line of an export: a process with one file it touched, or with an empty path and no times
// when it touched none.
struct ExportRow {
  ProcessSummary process;  // files_* counts are not filled
  FileSummary file;
};

// What differs between two runs, one list of it at a time. A program is named by its executable
// (its name when the executable is not known); a file's readers and writers are the programs of the
// processes that read / wrote it, each named by the program it ran last.
enum class ComparedList {
  kProgramsOnlyA,
  kProgramsOnlyB,
  kFilesOnlyA,  // touched in run a only
  kFilesOnlyB,
  kFilesChanged,  // touched in both, by other readers or other writers
};

struct ComparedFile {
  struct Use {
    std::set<std::string> readers;
    std::set<std::string> writers;
  };
  std::string path;
  Use a;  // empty in files_only_b
  Use b;  // empty in files_only_a
};

// One page of a compared list, in byte order: programs for the program lists, files for the others.
struct ComparedPage {
  int64_t total = 0;
  std::vector<std::string> programs;
  std::vector<ComparedFile> files;
};

class Store {
 public:
  virtual ~Store() = default;

  // Opens the store a --db value names (a file path, or a postgresql:// / postgres:// URI) and
  // applies the migrations it lacks. Throws StoreError when it cannot.
  static std::unique_ptr<Store> Open(const std::string& db);

  // Users. AddUser is false when the name is taken.
  virtual bool AddUser(const std::string& name, const std::string& password_hash) = 0;
  virtual std::optional<UserRow> FindUser(const std::string& name) = 0;
  virtual std::optional<std::string> UserName(int32_t user_id) = 0;

  // Sessions. CreateSession is false when the sid is taken.
  virtual bool CreateSession(const SessionRow& session) = 0;
  virtual std::optional<SessionRow> FindSession(int32_t sid) = 0;
  virtual std::optional<SessionRow> FindSessionByTokenHash(const std::string& token_hash) = 0;
  virtual void ExtendSession(int32_t sid, int64_t now) = 0;
  virtual void EndSession(int32_t sid, int64_t now) = 0;

  // Stores every record and reject of the batch in one transaction, with the summaries of the
  // sessions its records name; returns after the commit. With an upload key, a batch whose key
  // was stored before for the same session is not stored again: kRepeat, and nothing changes.
  virtual StoreOutcome StoreBatch(const EventBatch& batch, int64_t received_at,
                                  const UploadKey* key = nullptr) = 0;

  // Reads for the query API. The caller has checked that the session is the user's.
  // with_records_only leaves out the sessions that hold no record.
  virtual Page<SessionSummary> ListSessions(int32_t user_id, bool with_records_only,
                                            const PageRequest& page) = 0;
  virtual std::optional<SessionSummary> GetSession(int32_t sid) = 0;
  virtual Page<TreeSummary> ListTrees(int32_t sid, const PageRequest& page) = 0;
  // Processes ordered by their first creation record's time (none last), then pid.
  virtual Page<ProcessSummary> ListProcesses(int32_t sid, const ProcessFilter& filter,
                                             const PageRequest& page) = 0;
  virtual Page<FileSummary> ListFiles(int32_t sid, int32_t pid, const FileFilter& filter,
                                      const PageRequest& page) = 0;
  // The processes that read or wrote a path (or the paths under a folder), by path and then pid,
  // read from an index of the paths: a page costs the records of its rows, whatever the session
  // holds. `total` is not counted; `more` tells whether rows follow.
  virtual Page<FileUse> ListFileUses(int32_t sid, const FileUseRequest& request) = 0;
  // The session's file activity over time, from the per-second counts every stored batch keeps:
  // the cost grows with the seconds the range spans, never with the records.
  virtual ActivityHistogram FileActivity(int32_t sid, const HistogramRequest& request) = 0;
  // Whether the session holds records of the tree.
  virtual bool HasTree(int32_t sid, int32_t ptgid) = 0;
  // Every process of the session (or of one tree) with every file it touched, in the order of
  // ListProcesses and then by path, handed to `row` one by one as they are read (never all in
  // memory); a tree's export reads that tree's records only. Stops when `row` returns false; false
  // then, true when every row was handed over.
  virtual bool ExportRows(int32_t sid, std::optional<int32_t> ptgid,
                          const std::function<bool(const ExportRow&)>& row) = 0;
  // One page of one list of what differs between runs a and b. The difference is worked out in
  // the database once and kept for the pair (until either run gets more records), so further
  // pages are slices of it.
  virtual ComparedPage Compare(int32_t a, int32_t b, ComparedList list,
                               const PageRequest& page) = 0;
  virtual int64_t CountRejects() = 0;
};
