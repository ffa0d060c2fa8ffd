// The PostgreSQL store, for several server processes sharing one database.
//
// Connections are pooled; each call leases one, so requests run in parallel up to the number of
// request threads. A connection that failed is closed instead of returned. Batches are stored by
// the group committer (PgBatchWriter): several in one transaction.
#pragma once

#include <string>
#include <vector>

#include "ConnectionPool.h"
#include "PgBatchWriter.h"
#include "SqlStore.h"

class PgConnection;

class PgStore : public SqlStore {
 public:
  // Connects with a libpq URI (postgresql://...) and migrates the schema. Throws StoreError.
  explicit PgStore(const std::string& uri);
  ~PgStore() override;

  StoreOutcome StoreBatch(const EventBatch& batch, int64_t received_at,
                          const UploadKey* key) override;

 protected:
  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& params) override;
  void QueryEach(const std::string& sql, const std::vector<SqlValue>& params,
                 const std::function<bool(const SqlRow&)>& row) override;

 public:
  std::unique_ptr<Pinned> Pin() override;
  const char* ByteOrder() const override { return " COLLATE \"C\""; }
  bool KeysetOrderNamesNullFlag() const override { return true; }

 private:
  void Migrate();

  const std::string uri_;
  ConnectionPool<PgConnection> pool_;
  PgBatchWriter writer_;  // after pool_: it leases from it
};
