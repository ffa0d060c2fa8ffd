#include "browser/SessionWorker.h"

#include <cstdlib>
#include <exception>

#include "common/DebugLog.h"

namespace {

// Steps run behind C callbacks (a GLib idle source) and on a thread of ours: nothing may be thrown
// through either, and a step that throws has broken an invariant.
void RunGuarded(const char* where, const SessionWorker::Step& step) noexcept {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] SessionWorker %s - %s", where, e.what());
    FlushDebugLog();
    std::abort();
  }
}

}  // namespace

SessionWorker::SessionWorker() : thread_([this] { ThreadMain(); }) {}

SessionWorker::~SessionWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // The thread is gone, so nothing adds a source any more; one still pending must not run into a
  // destroyed object.
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_source_ != 0) g_source_remove(done_source_);
  done_source_ = 0;
}

void SessionWorker::Post(Step work, Step done) {
  waiting_.emplace_back(std::move(work), std::move(done));
  if (!in_progress_) LaunchNext();
}

void SessionWorker::LaunchNext() {
  if (waiting_.empty()) return;
  in_progress_ = true;
  Step work = std::move(waiting_.front().first);
  done_ = std::move(waiting_.front().second);
  waiting_.pop_front();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = std::move(work);
    has_work_ = true;
  }
  wake_.notify_one();
}

void SessionWorker::ThreadMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || has_work_; });
    // A step already handed over is finished even when stopping: it may be the logout of a
    // closing window, which the server should still hear.
    if (!has_work_) return;
    Step work = std::move(work_);
    work_ = nullptr;
    has_work_ = false;
    lock.unlock();
    RunGuarded("work", work);
    lock.lock();
    if (stopping_) return;
    done_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &SessionWorker::OnWorkDone, this, nullptr);
  }
}

gboolean SessionWorker::OnWorkDone(gpointer data) {
  auto* self = static_cast<SessionWorker*>(data);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->done_source_ = 0;
  }
  Step done = std::move(self->done_);
  self->done_ = nullptr;
  // The done may post further steps; those queue behind the ones waiting.
  RunGuarded("done", done);
  self->in_progress_ = false;
  self->LaunchNext();
  return G_SOURCE_REMOVE;
}
