#include "Cancellation.h"

#include "Store.h"

namespace {

thread_local Cancellation* current_cancellation = nullptr;

}  // namespace

void Cancellation::Cancel() {
  // The stops run under the lock: a Hook that ends meanwhile waits, so its function never runs on
  // a connection that was handed back to the pool.
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& stop : stops_) stop();
}

bool Cancellation::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

Cancellation* Cancellation::Current() {
  return current_cancellation;
}

Cancellation::Scope::Scope(std::shared_ptr<Cancellation> cancellation)
    : cancellation_(std::move(cancellation)), previous_(current_cancellation) {
  current_cancellation = cancellation_.get();
}

Cancellation::Scope::~Scope() {
  current_cancellation = previous_;
}

Cancellation::Hook::Hook(std::function<void()> stop, Cancellation* cancellation)
    : cancellation_(cancellation) {
  if (cancellation_ == nullptr) return;
  std::lock_guard<std::mutex> lock(cancellation_->mutex_);
  if (cancellation_->cancelled_) throw StoreError("request cancelled");
  entry_ = cancellation_->stops_.insert(cancellation_->stops_.end(), std::move(stop));
}

Cancellation::Hook::~Hook() {
  if (cancellation_ == nullptr) return;
  std::lock_guard<std::mutex> lock(cancellation_->mutex_);
  cancellation_->stops_.erase(entry_);
}
