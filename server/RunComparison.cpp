/*
 * Compares two runs by building temporary tables on a pinned connection and then serving pages of
 * five numbered lists from them. Page finds or creates the entry of the pair (a, b), has Compute
 * rebuild its tables when the version differs, and reads one slice. The connection stays with the
 * pair because temporary tables are visible only to the connection that made them. mutex_ guards
 * the map of pairs, and each pair's own mutex guards its connection and tables, so a long
 * computation holds up only requests for that pair.
 */
#include "RunComparison.h"

namespace {

// Each %C% becomes the byte-order collation of the database.
std::string WithOrder(std::string sql, const std::string& byte_order) {
  // With the collation PgStore names, "name TEXT%C%" becomes name TEXT COLLATE "C". The search
  // starts over after each replacement, so the collation text must not contain %C% itself.
  for (size_t at; (at = sql.find("%C%")) != std::string::npos;) sql.replace(at, 3, byte_order);
  return sql;
}

// IF EXISTS is needed because the state varies: a new connection has none of these tables, and
// after a finished Compute the two program tables are already gone.
const char* const kDropTables =
    "DROP TABLE IF EXISTS cmp_list; DROP TABLE IF EXISTS cmp_use_a;"
    " DROP TABLE IF EXISTS cmp_use_b; DROP TABLE IF EXISTS cmp_prog_a;"
    " DROP TABLE IF EXISTS cmp_prog_b;";

// Per run: the program each pid is named by, and the distinct (path, program, written) uses.
const char* const kCreateTables =
    "CREATE TEMP TABLE cmp_prog_a (pid INTEGER PRIMARY KEY, program TEXT%C%);"
    " CREATE TEMP TABLE cmp_prog_b (pid INTEGER PRIMARY KEY, program TEXT%C%);"
    " CREATE TEMP TABLE cmp_use_a (path TEXT%C%, program TEXT%C%, w INTEGER);"
    " CREATE TEMP TABLE cmp_use_b (path TEXT%C%, program TEXT%C%, w INTEGER);"
    " CREATE TEMP TABLE cmp_list (kind INTEGER, n INTEGER, name TEXT%C%, PRIMARY KEY (kind, n));";
// Created after the uses are filled, so the inserts need not maintain them. They serve the EXISTS
// tests on path and the joins of kSliceUses.
const char* const kIndexUses =
    "CREATE INDEX cmp_use_a_path ON cmp_use_a (path);"
    " CREATE INDEX cmp_use_b_path ON cmp_use_b (path);";

// A pid can have several records, and the best ranked one names it. Keeping only r = 1 also
// satisfies the primary key on pid.
std::string FillPrograms(const char* table) {
  return std::string("INSERT INTO ") + table +
         " (pid, program) SELECT pid, program FROM (SELECT pid, " + SqlStore::kProgram +
         " AS program, ROW_NUMBER() OVER (PARTITION BY pid ORDER BY " + SqlStore::kTextRecordRank +
         ") AS r FROM process_events WHERE sid = $1) ranked WHERE r = 1";
}

// The left join keeps uses by a pid without a process record, under the program ''. DISTINCT drops
// repeats, so ten writes of a path by one program are one row, while reading and writing it gives
// two, with w 0 and 1.
std::string FillUses(const char* table, const char* programs) {
  return std::string("INSERT INTO ") + table +
         " (path, program, w) SELECT DISTINCT f.filepath, COALESCE(p.program, ''),"
         " CASE WHEN f.type = 'WRITE' THEN 1 ELSE 0 END FROM file_events f LEFT JOIN " +
         programs + " p ON p.pid = f.pid WHERE f.sid = $1";
}

// The lists, each numbered in byte order; `kind` is the ComparedList.
std::string FillProgramList() {
  // Reads process_events and not the cmp_prog tables, so each program a pid was recorded with
  // counts, not just the one that names it. EXCEPT then removes those the other session has too.
  return std::string(
             "INSERT INTO cmp_list (kind, n, name) SELECT CAST($3 AS INTEGER), ROW_NUMBER() OVER "
             "(ORDER BY program"
             "%C%), program FROM (SELECT DISTINCT ") +
         SqlStore::kProgram + " AS program FROM process_events WHERE sid = $1 EXCEPT SELECT " +
         SqlStore::kProgram + " FROM process_events WHERE sid = $2) d";
}

// Only the path counts here: a file used by different programs in the two runs is in neither of
// these lists.
std::string FillOnlyList(const char* mine, const char* theirs) {
  return std::string(
             "INSERT INTO cmp_list (kind, n, name) SELECT CAST($1 AS INTEGER), ROW_NUMBER() OVER "
             "(ORDER BY path"
             "%C%), path FROM (SELECT DISTINCT path FROM ") +
         mine + " u WHERE NOT EXISTS (SELECT 1 FROM " + theirs + " v WHERE v.path = u.path)) d";
}

// A path is changed when some (path, program, w) row is in one run only, and both runs use the
// path. If both read it with one program but only b writes it with another, that write row puts it
// here. How often a use happened makes no difference.
const char* const kFillChangedList =
    "INSERT INTO cmp_list (kind, n, name) SELECT CAST($1 AS INTEGER), ROW_NUMBER() OVER (ORDER BY "
    "path%C%), path"
    " FROM (SELECT path FROM (SELECT path, program, w FROM cmp_use_a"
    "   EXCEPT SELECT path, program, w FROM cmp_use_b) d1"
    "  UNION SELECT path FROM (SELECT path, program, w FROM cmp_use_b"
    "   EXCEPT SELECT path, program, w FROM cmp_use_a) d2) d"
    " WHERE EXISTS (SELECT 1 FROM cmp_use_a u WHERE u.path = d.path)"
    "  AND EXISTS (SELECT 1 FROM cmp_use_b v WHERE v.path = d.path)";

const char* const kListTotal = "SELECT COUNT(*) FROM cmp_list WHERE kind = $1";
// Numbers start at 1, so offset 200 and limit 100 select n from 201 to 300. The range runs over
// the primary key, so a late page need not step over the rows before it.
const char* const kListSlice =
    "SELECT n, name FROM cmp_list WHERE kind = $1 AND n > $2 AND n <= $3 ORDER BY n";
// The second column tells the run, 0 for a and 1 for b. No order is needed, since Page places each
// row by its n.
const char* const kSliceUses =
    "SELECT l.n, 0, u.program, u.w FROM cmp_list l JOIN cmp_use_a u ON u.path = l.name"
    " WHERE l.kind = $1 AND l.n > $2 AND l.n <= $3"
    " UNION ALL SELECT l.n, 1, v.program, v.w FROM cmp_list l JOIN cmp_use_b v ON v.path = l.name"
    " WHERE l.kind = $1 AND l.n > $2 AND l.n <= $3";

}  // namespace

void RunComparison::Compute(Pair& pair, int32_t a, int32_t b) {
  // A connection kept from an earlier version is used again; its tables are dropped and rebuilt.
  // The caller must hold the pair's mutex.
  if (!pair.db) pair.db = pin_();
  SqlStore::Pinned& db = *pair.db;
  db.Exec(kDropTables);
  db.Exec(WithOrder(kCreateTables, byte_order_));
  const int64_t sid_a = a, sid_b = b;
  // The order is fixed from here on: the uses join the program tables, and the file lists read the
  // uses.
  db.Query(FillPrograms("cmp_prog_a"), {sid_a});
  db.Query(FillPrograms("cmp_prog_b"), {sid_b});
  db.Query(FillUses("cmp_use_a", "cmp_prog_a"), {sid_a});
  db.Query(FillUses("cmp_use_b", "cmp_prog_b"), {sid_b});
  db.Exec(kIndexUses);
  const std::string programs = WithOrder(FillProgramList(), byte_order_);
  db.Query(programs, {sid_a, sid_b, int64_t{static_cast<int>(ComparedList::kProgramsOnlyA)}});
  // The same statement with the sessions swapped gives the other direction.
  db.Query(programs, {sid_b, sid_a, int64_t{static_cast<int>(ComparedList::kProgramsOnlyB)}});
  db.Query(WithOrder(FillOnlyList("cmp_use_a", "cmp_use_b"), byte_order_),
           {int64_t{static_cast<int>(ComparedList::kFilesOnlyA)}});
  db.Query(WithOrder(FillOnlyList("cmp_use_b", "cmp_use_a"), byte_order_),
           {int64_t{static_cast<int>(ComparedList::kFilesOnlyB)}});
  db.Query(WithOrder(kFillChangedList, byte_order_),
           {int64_t{static_cast<int>(ComparedList::kFilesChanged)}});
  // The uses are only read by path from here on; the program tables have served.
  db.Exec("DROP TABLE cmp_prog_a; DROP TABLE cmp_prog_b;");
}

ComparedPage RunComparison::Page(int32_t a, int32_t b, const std::string& version,
                                 ComparedList list, const PageRequest& page) {
  std::shared_ptr<Pair> pair;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is ordered, so (a, b) and (b, a) are separate entries with their own tables.
    auto& entry = pairs_[{a, b}];
    if (!entry.first) entry.first = std::make_shared<Pair>();
    entry.second = std::chrono::steady_clock::now();
    pair = entry.first;
    // Drops the pairs asked for longest ago until kKept are left.
    while (pairs_.size() > kKept) {
      auto oldest = pairs_.begin();
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (it->second.second < oldest->second.second) oldest = it;
      }
      // A pair in use stays alive with its user; it is only no longer found.
      pairs_.erase(oldest);
    }
  }
  // Taken after mutex_ has been released. Requests for the same pair wait here, and the later ones
  // then find the tables ready.
  std::lock_guard<std::mutex> lock(pair->mutex);
  if (pair->version != version) {
    // Cleared first, so a Compute that throws leaves no version that matches half-built tables.
    // Empty thus means not computed, and the version asked for must not be empty.
    pair->version.clear();
    try {
      Compute(*pair, a, b);
    } catch (...) {
      // A connection that failed may be broken; the next request opens another.
      pair->db.reset();
      throw;
    }
    // Set only once every list is filled.
    pair->version = version;
  }
  SqlStore::Pinned& db = *pair->db;
  const int64_t kind = static_cast<int>(list);
  ComparedPage result;
  auto total = db.Query(kListTotal, {kind});
  result.total = total.empty() ? 0 : AsInt(total[0][0]);
  const int64_t first = page.offset, last = page.offset + page.limit;
  const auto names = db.Query(kListSlice, {kind, first, last});
  const bool programs =
      list == ComparedList::kProgramsOnlyA || list == ComparedList::kProgramsOnlyB;
  // Programs have no readers or writers to add, so the second query is left out.
  if (programs) {
    for (const auto& row : names) result.programs.push_back(AsText(row[1]));
    return result;
  }
  std::map<int64_t, size_t> at;  // list number to the index in files
  for (const auto& row : names) {
    // An index and not a pointer, because the vector may move its elements as it grows.
    at[AsInt(row[0])] = result.files.size();
    result.files.push_back({AsText(row[1]), {}, {}});
  }
  for (const auto& row : db.Query(kSliceUses, {kind, first, last})) {
    auto found = at.find(AsInt(row[0]));
    if (found == at.end()) continue;
    ComparedFile& file = result.files[found->second];
    // Each row adds one program to the readers or writers of its run; a program that did both is
    // in both sets.
    ComparedFile::Use& use = AsInt(row[1]) == 0 ? file.a : file.b;
    (AsInt(row[3]) != 0 ? use.writers : use.readers).insert(AsText(row[2]));
  }
  return result;
}
