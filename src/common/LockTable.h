// The global lock table and the running-thread counter.
//
// Five plain, non-recursive mutexes with fixed indexes shared by the whole tracker:
//   0 retirement queue, 1 watched-pid set, 2 running-thread counter, 3 push_log,
//   4 process log table.
// Where two are held together they are taken in the order 0, 1, 4, 3; lock 2 is always taken
// alone; none is held across a network request or a sleep. A misuse the platform reports
// (locking a mutex the thread already holds) throws std::system_error, uncaught by design.
#pragma once

#include <cstdint>

constexpr int kLockRetirementQueue = 0;
constexpr int kLockActivePids = 1;
constexpr int kLockRunningThreads = 2;
constexpr int kLockPushLog = 3;
constexpr int kLockProcessLogs = 4;

void AcquireLock(int index);
void ReleaseLock(int index);

// Holds one lock of the table for a scope, so every path out of it releases the lock.
class ScopedLock {
 public:
  explicit ScopedLock(int index) : index_(index) { AcquireLock(index_); }
  ~ScopedLock() { ReleaseLock(index_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  int index_;
};

// Count of running dispatcher threads, under lock 2.
void IncreaseRunningThreads();
void DecreaseRunningThreads();
// Returns once the counter equals n, polling every 5 ms; no time limit.
void WaitRunningThreads(int32_t n);
// One read of the counter (for logs and tests).
int32_t GetRunningThreads();
