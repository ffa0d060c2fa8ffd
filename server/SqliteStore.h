// The embedded store: one SQLite file in WAL mode.
//
// Connections are pooled, one in use per calling thread at a time.
// Readers run side by side; every statement that writes, and every batch, runs under write_mutex_
// so writers queue here instead of spinning on SQLITE_BUSY. synchronous=NORMAL: a commit survives
// the server process dying; the last commits before a power loss may not. Checkpoints (the only
// fsyncs in WAL mode with NORMAL) run on a thread of the store's own, not in the request path; the
// log is kept under about kWalLimitBytes (plus what arrives within one check period).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionPool.h"
#include "SqlStore.h"

class SqliteConnection;

class SqliteStore : public SqlStore {
 public:
  // Opens (creating when absent; its folder must exist) the database file and migrates it.
  // Throws StoreError when that fails.
  explicit SqliteStore(const std::string& path);
  ~SqliteStore() override;

  StoreOutcome StoreBatch(const EventBatch& batch, int64_t received_at,
                          const UploadKey* key) override;

 protected:
  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& params) override;
  void QueryEach(const std::string& sql, const std::vector<SqlValue>& params,
                 const std::function<bool(const SqlRow&)>& row) override;

 public:
  std::unique_ptr<Pinned> Pin() override;
  const char* ByteOrder() const override { return ""; }
  bool KeysetOrderNamesNullFlag() const override { return false; }

 private:
  void Migrate();
  void CheckpointLoop();

  // Size of the write-ahead log past which writers wait for a full checkpoint.
  static constexpr uintmax_t kWalLimitBytes = 32u << 20;

  const std::string path_;
  std::mutex write_mutex_;  // held by whoever writes
  ConnectionPool<SqliteConnection> pool_;
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_cv_;
  bool stopping_ = false;  // guarded by checkpoint_mutex_
  std::thread checkpointer_;
};
