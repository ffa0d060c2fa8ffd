// What differs between two runs, worked out in the database and kept for the pair: the programs
// that ran in one and not the other, the files one touched and the other did not, and the files
// both touched whose readers or writers differ (see ComparedList).
//
// The first request for a pair (a, b) computes every list into temporary tables of a connection
// of its own, with no more than the database's own memory; later pages of the same pair are
// slices of those tables, until either run's record count changes (`version`), which recomputes
// them. At most kKept pairs are kept, the least recently used one given up first. Any thread, any
// number at once; requests for one pair wait for each other, others run side by side. Failures
// (StoreError, also a cancelled request) leave the pair to be computed afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "SqlStore.h"
#include "Store.h"

class RunComparison {
 public:
  // `pin` opens a connection of its own; `byte_order` is what makes a text compare byte-wise in
  // the database at hand, written after a column or an expression ("" where that is the default).
  RunComparison(std::function<std::unique_ptr<SqlStore::Pinned>()> pin, std::string byte_order)
      : pin_(std::move(pin)), byte_order_(std::move(byte_order)) {}

  ComparedPage Page(int32_t a, int32_t b, const std::string& version, ComparedList list,
                    const PageRequest& page);

  static constexpr size_t kKept = 4;

 private:
  struct Pair {
    std::mutex mutex;                      // held while the pair is computed or read
    std::unique_ptr<SqlStore::Pinned> db;  // guarded by mutex
    std::string version;                   // guarded by mutex; empty until computed
  };

  void Compute(Pair& pair, int32_t a, int32_t b);

  const std::function<std::unique_ptr<SqlStore::Pinned>()> pin_;
  const std::string byte_order_;
  std::mutex mutex_;
  // Guarded by mutex_: the kept pairs and when each was last asked for.
  std::map<std::pair<int32_t, int32_t>,
           std::pair<std::shared_ptr<Pair>, std::chrono::steady_clock::time_point>>
      pairs_;
};
