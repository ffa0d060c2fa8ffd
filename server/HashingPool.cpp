#include "HashingPool.h"

#include <future>

#include "Secrets.h"

HashingPool::HashingPool(size_t threads, size_t queue_limit)
    : capacity_(threads + queue_limit), workers_(threads) {}

std::optional<bool> HashingPool::Verify(const std::string& password,
                                        const std::string* stored_hash) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ >= capacity_) return std::nullopt;
    ++taken_;
  }
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  // The caller waits for the job below, so the password and hash it reads stay alive.
  const bool posted = workers_.Post([&done, &password, stored_hash] {
    bool match = false;
    try {
      match = Secrets::VerifyPassword(password, stored_hash);
    } catch (...) {
      // Out of memory for the dummy hash: no match, which refuses the sign-in.
    }
    done.set_value(match);
  });
  std::optional<bool> answer;
  if (posted) answer = result.get();
  std::lock_guard<std::mutex> lock(mutex_);
  --taken_;
  return answer;
}
