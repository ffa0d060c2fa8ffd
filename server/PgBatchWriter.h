// Group commit of upload batches into PostgreSQL: the batches that wait while one transaction
// commits go together into the next, so one WAL flush serves many uploads instead of one each.
//
// Store is called by any number of request threads; each waits for the commit of its own batch
// and gets its outcome, or the StoreError of its group's transaction (then nothing of that group
// is stored). The writer owns a few committer threads, each with a leased connection per group;
// at most that many transactions are in flight, and each writes its own stripe (its index) of the
// session summaries. Within a group every batch keeps its record
// order, and an upload key seen before (in the store or earlier in the group) makes its batch a
// repeat. The destructor lets the waiting batches be stored, then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ConnectionPool.h"
#include "PgConnection.h"
#include "Store.h"

class PgBatchWriter {
 public:
  PgBatchWriter(ConnectionPool<PgConnection>& pool, size_t committers);
  ~PgBatchWriter();
  PgBatchWriter(const PgBatchWriter&) = delete;
  PgBatchWriter& operator=(const PgBatchWriter&) = delete;

  StoreOutcome Store(const EventBatch& batch, int64_t received_at, const UploadKey* key);

  // Batches one transaction takes at most.
  static constexpr size_t kMaxGroup = 32;

 private:
  struct Columns;
  struct Pending {
    const EventBatch* batch;
    const Columns* columns;
    int64_t received_at;
    const UploadKey* key;
    std::promise<StoreOutcome> done;
  };

  void Loop(size_t stripe);
  // Stores the group in one transaction; the outcome of each batch, in order.
  std::vector<StoreOutcome> Commit(const std::vector<Pending*>& group, size_t stripe);

  ConnectionPool<PgConnection>& pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending*> waiting_;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::vector<std::thread> committers_;
};
