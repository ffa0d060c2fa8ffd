// A mutex the compiler can check: clang's -Wthread-safety knows which data each Mutex guards
// (QM_GUARDED_BY), which functions need it held (QM_REQUIRES) or free (QM_EXCLUDES), and in which
// order two are taken (QM_ACQUIRED_AFTER). Other compilers see plain std::mutex use.
//
// MutexLock holds a Mutex for a scope; a condition_variable_any waits on it (it is BasicLockable).
// Non-recursive: locking a Mutex the thread already holds is a fault.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

#define QM_CAPABILITY(x) QM_THREAD_ANNOTATION(capability(x))
#define QM_SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
#define QM_GUARDED_BY(x) QM_THREAD_ANNOTATION(guarded_by(x))
#define QM_ACQUIRED_AFTER(...) QM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QM_REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

class QM_CAPABILITY("mutex") Mutex {
 public:
  void lock() QM_ACQUIRE() { mutex_.lock(); }
  void unlock() QM_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QM_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition_variable_any, which releases and retakes the lock while it waits.
  void lock() QM_ACQUIRE() { mutex_.lock(); }
  void unlock() QM_RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};
