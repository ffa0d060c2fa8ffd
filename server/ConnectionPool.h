// Database connections of one kind, pooled for the request threads.
//
// Take() hands a caller an idle connection, or opens a new one with the pool's opener (which may
// throw StoreError, as Take then does). The lease gives it back on every way out, unless the
// pool's `reusable` test says the connection is no good any more (a PostgreSQL connection whose
// server went away): then it is closed. Any thread; idle_ is guarded by mutex_.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <typename Connection>
class ConnectionPool {
 public:
  using Opener = std::function<std::unique_ptr<Connection>()>;
  using Reusable = std::function<bool(const Connection&)>;

  explicit ConnectionPool(Opener open, Reusable reusable = nullptr)
      : open_(std::move(open)), reusable_(std::move(reusable)) {}

  // One connection for one caller, for the lifetime of the lease.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    ~Lease() { pool_.Return(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<Connection> connection_;
  };

  Lease Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(connection));
      }
    }
    return Lease(*this, open_());
  }

 private:
  void Return(std::unique_ptr<Connection> connection) {
    if (!connection || (reusable_ && !reusable_(*connection))) return;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }

  const Opener open_;
  const Reusable reusable_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};
