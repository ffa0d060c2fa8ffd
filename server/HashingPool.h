// Password verifications on a few threads of their own, with a bounded queue.
//
// An argon2id verification takes tens of milliseconds and 64 MiB; run on the request threads, a
// flood of sign-ins would hold every one of them and hundreds of MiB. Here at most `threads`
// verifications run at once and at most `queue_limit` more wait; a caller beyond that is turned
// away at once (Verify gives nothing) and answers "busy, retry later". So a flood holds at most
// threads + queue_limit request threads (each waiting for its verification) and threads × 64 MiB.
//
// Verify from any thread, many at once. The destructor lets the verifications already taken finish
// and joins the threads; no Verify may be running or start then.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "WorkerPool.h"

class HashingPool {
 public:
  HashingPool(size_t threads, size_t queue_limit);

  // Whether the password matches the stored hash (see Secrets::VerifyPassword; nullptr: unknown
  // user, checked against a dummy hash all the same), waiting for a thread of the pool. Nothing,
  // without waiting, when the pool is full.
  std::optional<bool> Verify(const std::string& password, const std::string* stored_hash);
  // Whether a Verify now would be turned away: a hint for skipping the work before it (the store
  // lookup of the user), which Verify itself does not rely on.
  bool Full();

 private:
  const size_t capacity_;  // running + waiting
  std::mutex mutex_;
  size_t taken_ = 0;    // verifications running or waiting; guarded by mutex_
  WorkerPool workers_;  // last: joined before the members its jobs use go
};
