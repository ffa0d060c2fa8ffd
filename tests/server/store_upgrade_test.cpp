// Stores written by earlier versions of the server: opening one fills what the newer schema keeps
// (session summaries, the listing of each process and tree) from the records already stored, and
// batches stored afterwards add to it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "PgConnection.h"
#include "SqliteConnection.h"
#include "Store.h"
#include "TestDatabase.h"

namespace {

// The schema of the first version, as it shipped, with the records of one session: a tree rooted
// at pid 10 (forked, then exec'd twice, then stopped with a stop-stamped time) and a file record.
const char* const kFirstVersion =
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (1);"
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
    "  reason TEXT NOT NULL, raw TEXT NOT NULL);"
    "INSERT INTO users VALUES (1, 'alice', 'x', 0);"
    "INSERT INTO sessions VALUES (5, 1, 'h', 100, 100, NULL, 'W', '0.2.4');"
    "INSERT INTO process_events (sid, type, ppid, ptgid, pid, tgid, pname, comm, executable, cwd,"
    "  cmdline, ids, exit_code, event_time, tz_hours, received_at) VALUES"
    "  (5, 'FORK', 1, 10, 10, '', 'sh', '', '', '', '', '', '', '2026-01-01T10:00:01Z', 0, 0),"
    "  (5, 'EXEC', 1, 10, 10, '', 'make', '', '', '', '', '', '', '2026-01-01T10:00:02Z', 0, 0),"
    "  (5, 'EXEC', 10, 10, 11, '', 'cc', '', '', '', '', '', '', '2026-01-01T10:00:03Z', 0, 0),"
    "  (5, 'EXEC', 1, 10, 10, '', 'ninja', '', '', '', '', '', '', '2026-01-01T10:00:04Z', 0, 0),"
    "  (5, 'EXIT', 1, 10, 10, '', '', '', '', '', '', '', '', '2026-01-01 10:00:09.5', 0, 0);"
    "INSERT INTO file_events (sid, type, pid, filepath, fd, accessmask, event_time, tz_hours,"
    "  is_update, received_at) VALUES (5, 'READ', 11, 'a.c', -1, '', '2026-01-01T10:00:00Z', 0,"
    "  0, 0);";

// Fills only what the tests vary. The session is fixed at 5, the one both tests store under and
// read back, and fields not set here keep their defaults, which is why the listings below show a
// parent pid of 0.
ProcessRecord Process(const char* type, int32_t ptgid, int32_t pid, const char* pname,
                      const char* time) {
  ProcessRecord r;
  r.sid = 5;
  r.type = type;
  r.ptgid = ptgid;
  r.pid = pid;
  r.pname = pname;
  r.event_time = time;
  return r;
}

// Builds the old database with plain SQLite calls, so that Store::Open meets a file it did not
// create. The summary is read once straight after opening, when its numbers can only come from the
// stored records, and again after a batch, when they must be the old numbers plus the new ones.
TEST(StoreUpgrade, SummariesOfRecordsStoredBeforeThemAreFilledAndKeptUp) {
  // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qm-store-upgrade.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/old.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kFirstVersion, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  // The handle is closed before the store opens the same file, so the upgrade does not compete
  // with another connection.
  sqlite3_close(db);

  auto store = Store::Open(path);
  auto summary = store->GetSession(5);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->process_records, 5);
  EXPECT_EQ(summary->file_records, 1);
  // The file record supplies this time: its 10:00:00 is a second earlier than the first fork, so
  // both kinds of record count towards the range.
  EXPECT_EQ(summary->first_event_time, "2026-01-01T10:00:00Z");
  // The exit was stored as "2026-01-01 10:00:09.5"; it comes back with a T for the space and
  // without a Z, and still ranks after the times that carry one.
  EXPECT_EQ(summary->last_event_time, "2026-01-01T10:00:09.5");
  // Five process records but two pids, 10 and 11, both in the tree of 10.
  EXPECT_EQ(summary->process_count, 2);
  EXPECT_EQ(summary->tree_count, 1);
  // Pid 10 was sh, then make, then ninja. The latest exec names the root, and the exit record's
  // empty name does not replace it.
  EXPECT_EQ(summary->root_names, std::vector<std::string>{"ninja"});

  // A later batch: a known pid and a new one, and a new tree whose root only forked.
  EventBatch batch;
  batch.processes = {Process("EXEC", 10, 11, "cc", "2026-01-01T10:00:05Z"),
                     Process("EXEC", 10, 12, "ld", "2026-01-01T10:00:06Z"),
                     Process("FORK", 20, 20, "bash", "2026-01-01T09:59:00Z")};
  ASSERT_EQ(store->StoreBatch(batch, 200), StoreOutcome::kStored);
  summary = store->GetSession(5);
  ASSERT_TRUE(summary);
  // 5 stored before plus 3 now. Only pids 12 and 20 are new, so the process count goes from 2 to
  // 4, and the fork at 09:59 moves the first time back although it arrived last.
  EXPECT_EQ(summary->process_records, 8);
  EXPECT_EQ(summary->first_event_time, "2026-01-01T09:59:00Z");
  EXPECT_EQ(summary->process_count, 4);
  EXPECT_EQ(summary->tree_count, 2);
  EXPECT_EQ(summary->root_names, (std::vector<std::string>{"bash", "ninja"}));
  store.reset();
  std::filesystem::remove_all(folder);
}

// The listings a user sees of session 5, as one text.
std::string Listings(Store& store) {
  std::ostringstream out;
  PageRequest page;
  // Far more than the rows stored here, so one page holds each listing whole.
  page.limit = 1000;
  // A missing time prints as "-" and an empty one as nothing, so the two stay distinct when texts
  // are compared.
  auto opt = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
  for (const auto& p : store.ListProcesses(5, ProcessFilter(), page).items) {
    out << "process " << p.pid << " " << p.ppid << " " << p.ptgid << " " << p.pname << " "
        << p.executable << " " << p.cmdline << " "
        << (p.exec ? p.exec->type + "@" + opt(p.exec->event_time) : "-") << " "
        << (p.exit ? opt(p.exit->event_time) : "-") << " " << p.files_read << "\n";
  }
  ProcessFilter tree;
  tree.ptgid = 10;
  out << "tree 10 holds " << store.ListProcesses(5, tree, page).total << "\n";
  for (const auto& t : store.ListTrees(5, page).items) {
    out << "tree " << t.ptgid << " " << t.root_pname << " " << t.process_count << " "
        << opt(t.first_event_time) << " " << opt(t.last_event_time) << "\n";
  }
  store.ExportRows(5, std::nullopt, [&out](const ExportRow& row) {
    out << "line " << row.process.pid << " " << row.file.path << "\n";
    return true;
  });
  return out.str();
}

// The parameter names the kind of database; the test hands it to TestDatabase and picks its
// connection and version number by it.
class ListingUpgrade : public ::testing::TestWithParam<std::string> {};

// A store of the schema before the listings were kept (made here by taking the newer parts out
// of a current one) shows the same listings once opened by this server, and keeps them up.
TEST_P(ListingUpgrade, ListingsOfRecordsStoredBeforeThemAreFilled) {
  char pattern[] = "/tmp/qm-store-upgrade.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  auto database = std::make_unique<TestDatabase>(GetParam(), folder);
  // A database that cannot be used here skips the test instead of failing it.
  if (!database->skip_reason().empty()) GTEST_SKIP() << database->skip_reason();
  const bool pg = GetParam() == "postgres";
  auto store = Store::Open(database->db());
  ASSERT_TRUE(store->AddUser("alice", "x"));
  SessionRow session;
  session.sid = 5;
  session.user_id = store->FindUser("alice")->id;
  session.token_hash = "h";
  ASSERT_TRUE(store->CreateSession(session));
  EventBatch batch;
  // Tree 10 has a root renamed twice and a child that never exits. Tree 20 has a root that only
  // forked, and pid 21, known only by an exit with an empty time.
  batch.processes = {Process("FORK", 10, 10, "sh", "2026-01-01T10:00:01Z"),
                     Process("EXEC", 10, 10, "make", "2026-01-01T10:00:02Z"),
                     Process("EXEC", 10, 11, "cc", "2026-01-01T10:00:03Z"),
                     Process("EXEC", 10, 10, "ninja", "2026-01-01T10:00:04Z"),
                     Process("EXIT", 10, 10, "", "2026-01-01 10:00:09.5"),
                     Process("FORK", 20, 20, "bash", "2026-01-01T09:59:00Z"),
                     Process("EXIT", 20, 21, "gone", "")};
  FileRecord read;
  read.sid = 5;
  read.type = "READ";
  read.pid = 11;
  read.filepath = "a.c";
  read.event_time = "2026-01-01T10:00:03.5Z";
  batch.files = {read};
  ASSERT_EQ(store->StoreBatch(batch, 100), StoreOutcome::kStored);
  // Taken while the listings come from rows kept up as the batch was stored; the upgrade has to
  // arrive at the same text from the records alone.
  const std::string before = Listings(*store);
  store.reset();

  // Back to the earlier schema: the kept listing columns, tables and indexes taken out.
  const char* const kColumns[] = {"ppid",       "ptgid",     "pname",   "executable", "cmdline",
                                  "ids",        "text_rank", "text_id", "start_id",   "start_type",
                                  "start_time", "start_tz",  "exit_id", "exit_time",  "exit_tz"};
  // Indexes go before the columns, since SQLite refuses to drop a column that an index still uses.
  std::string downgrade =
      "DROP INDEX session_processes_by_start;"
      " DROP INDEX session_trees_by_start; DROP TABLE tree_processes;"
      " ALTER TABLE session_trees DROP COLUMN process_count;"
      " ALTER TABLE session_trees DROP COLUMN first_time;"
      " ALTER TABLE session_trees DROP COLUMN last_time;"
      " DROP INDEX file_events_by_path; DROP TABLE session_activity;";
  for (const char* column : kColumns) {
    downgrade += std::string(" ALTER TABLE session_processes DROP COLUMN ") + column + ";";
  }
  // The two databases number their schemas separately: the same earlier state is version 5 on
  // PostgreSQL and 3 on SQLite. With the later rows left in place, the store would take the schema
  // for current.
  downgrade += pg ? " DELETE FROM schema_version WHERE version > 5;"
                  : " DELETE FROM schema_version WHERE version > 3;";
  if (pg) {
    // The connection is a temporary, gone at the end of the statement and so before the store is
    // opened again.
    PgConnection(database->db()).Exec(downgrade.c_str());
  } else {
    SqliteConnection(database->db()).Exec(downgrade.c_str());
  }

  store = Store::Open(database->db());
  EXPECT_EQ(Listings(*store), before);
  // File uses and activity are not part of the listing text, so they are checked on their own.
  FileUseRequest uses;
  uses.path = "a.c";
  const Page<FileUse> readers = store->ListFileUses(5, uses);
  ASSERT_EQ(readers.items.size(), 1u);
  EXPECT_EQ(readers.items[0].pid, 11);
  const ActivityHistogram activity = store->FileActivity(5, HistogramRequest());
  // The one read, at 10:00:03.5, falls in a bucket that starts on the whole second and counts it
  // in the first number of the pair.
  EXPECT_EQ(activity.from, "2026-01-01T10:00:03Z");
  EXPECT_EQ(activity.buckets, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}}));
  // Equal texts could both be wrong, so two lines are held to fixed values. Tree 20 shows two
  // spaces after its count because pid 21's empty time sorts first and prints as nothing.
  EXPECT_NE(before.find("process 10 0 10 ninja"), std::string::npos) << before;
  EXPECT_NE(before.find("tree 20 bash 2  2026-01-01T09:59:00Z"), std::string::npos) << before;

  // Kept up by what is stored next: pid 11 runs another program and ends.
  EventBatch later;
  later.processes = {Process("EXEC", 10, 11, "ld", "2026-01-01T10:00:05Z"),
                     Process("EXIT", 10, 11, "ld", "2026-01-01T10:00:06Z")};
  ASSERT_EQ(store->StoreBatch(later, 200), StoreOutcome::kStored);
  const std::string after = Listings(*store);
  EXPECT_NE(after.find("process 11 0 10 ld"), std::string::npos) << after;
  // The name follows the newest exec, ld, while the start stays at the first one, 10:00:03. The
  // exit is the new 10:00:06, and the read of a.c still counts.
  EXPECT_NE(after.find("EXEC@2026-01-01T10:00:03Z 2026-01-01T10:00:06Z 1"), std::string::npos)
      << after;
  // The count stays 2 because pid 11 was already known, and the last time stays 10:00:09.5 because
  // the new exit at 10:00:06 is earlier.
  EXPECT_NE(after.find("tree 10 ninja 2 2026-01-01T10:00:01Z 2026-01-01T10:00:09.5"),
            std::string::npos)
      << after;
  // Released in reverse order of creation: the store, the database under it, then the folder.
  store.reset();
  database.reset();
  std::filesystem::remove_all(folder);
}

// The parameter doubles as the test's name suffix, so a new value may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, ListingUpgrade, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
