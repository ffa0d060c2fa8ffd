// A SQLite store written before the session summaries existed: opening it fills them from the
// records already stored, and batches stored afterwards add to them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "Store.h"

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

TEST(StoreUpgrade, SummariesOfRecordsStoredBeforeThemAreFilledAndKeptUp) {
  char pattern[] = "/tmp/qm-store-upgrade.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/old.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kFirstVersion, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto store = Store::Open(path);
  auto summary = store->GetSession(5);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->process_records, 5);
  EXPECT_EQ(summary->file_records, 1);
  EXPECT_EQ(summary->first_event_time, "2026-01-01T10:00:00Z");
  EXPECT_EQ(summary->last_event_time, "2026-01-01T10:00:09.5");
  EXPECT_EQ(summary->process_count, 2);
  EXPECT_EQ(summary->tree_count, 1);
  EXPECT_EQ(summary->root_names, std::vector<std::string>{"ninja"});

  // A later batch: a known pid and a new one, and a new tree whose root only forked.
  EventBatch batch;
  batch.processes = {Process("EXEC", 10, 11, "cc", "2026-01-01T10:00:05Z"),
                     Process("EXEC", 10, 12, "ld", "2026-01-01T10:00:06Z"),
                     Process("FORK", 20, 20, "bash", "2026-01-01T09:59:00Z")};
  ASSERT_EQ(store->StoreBatch(batch, 200), StoreOutcome::kStored);
  summary = store->GetSession(5);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->process_records, 8);
  EXPECT_EQ(summary->first_event_time, "2026-01-01T09:59:00Z");
  EXPECT_EQ(summary->process_count, 4);
  EXPECT_EQ(summary->tree_count, 2);
  EXPECT_EQ(summary->root_names, (std::vector<std::string>{"bash", "ninja"}));
  store.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
