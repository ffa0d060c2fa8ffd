#include "common/LockTable.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {
// Constructed during static initialisation, before main; std::mutex has a constexpr constructor,
// so no static-order problem arises for callers in other translation units.
std::mutex g_locks[5];
int32_t g_nRunningThreads = 0;  // guarded by lock 2
}  // namespace

void AcquireLock(int index) { g_locks[index].lock(); }

void ReleaseLock(int index) { g_locks[index].unlock(); }

void IncreaseRunningThreads() {
  ScopedLock lock(kLockRunningThreads);
  ++g_nRunningThreads;
}

void DecreaseRunningThreads() {
  ScopedLock lock(kLockRunningThreads);
  --g_nRunningThreads;
}

int32_t GetRunningThreads() {
  ScopedLock lock(kLockRunningThreads);
  return g_nRunningThreads;
}

void WaitRunningThreads(int32_t n) {
  for (;;) {
    if (GetRunningThreads() == n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
