#include "HashingPool.h"

#include <future>
#include <memory>

#include "Secrets.h"

HashingPool::HashingPool(size_t threads, size_t queue_limit)
    : capacity_(threads + queue_limit), workers_(threads) {}

bool HashingPool::Full() {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_ >= capacity_;
}

std::optional<bool> HashingPool::Verify(const std::string& password,
                                        const std::string* stored_hash) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ >= capacity_) return std::nullopt;
    ++taken_;
  }
  // The job owns the promise: it may still be inside set_value when the waiter below has its
  // answer and returns. The password and hash it reads stay alive, since the caller waits.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  const bool posted = workers_.Post([done, &password, stored_hash] {
    bool match = false;
    try {
      match = Secrets::VerifyPassword(password, stored_hash);
    } catch (...) {
      // Out of memory for the dummy hash: no match, which refuses the sign-in.
    }
    done->set_value(match);
  });
  std::optional<bool> answer;
  if (posted) answer = result.get();
  std::lock_guard<std::mutex> lock(mutex_);
  --taken_;
  return answer;
}
