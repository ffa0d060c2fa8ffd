// A fixed set of threads that run posted jobs in the order they were posted.
//
// Post from any thread; a job runs on one of the pool's threads and must not throw (HttpServer's
// jobs catch everything themselves). The destructor (or Stop) lets the threads finish every job
// already posted, then joins them; jobs posted after Stop are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the job dropped) once Stop has begun.
  bool Post(std::function<void()> job);
  void Stop();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};
