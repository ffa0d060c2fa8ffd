/*
 * Counts overlapping stops and keeps one deadline for them all. Begin and Release change count and
 * deadline together under the mutex; Deadline and Spent read just the atomic, so they never wait
 * for it.
 */
#include "session/StopBudget.h"

#include <utility>

StopBudget::Hold& StopBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
  }
  return *this;
}

void StopBudget::Hold::Release() {
  // Nulls the pointer before the count drops, so a repeated call or the destructor releases
  // nothing twice.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->Release();
}

StopBudget::Hold StopBudget::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holds_++ == 0) {
    const auto deadline = Clock::now() + budget();
    // 0 means "no stop"; a clock whose epoch is the deadline itself is not worth a branch.
    deadline_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  }
  return Hold(this);
}

void StopBudget::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--holds_ == 0) deadline_ns_.store(0);
}

std::optional<StopBudget::Clock::time_point> StopBudget::Deadline() const {
  // Loaded once, so a release in between cannot zero the value after the test.
  const int64_t ns = deadline_ns_.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

bool StopBudget::Spent() const {
  const std::optional<Clock::time_point> deadline = Deadline();
  // With >=, a budget of 0 is spent at once.
  return deadline.has_value() && Clock::now() >= *deadline;
}

bool StopBudget::ParseSeconds(const std::string& text, std::chrono::milliseconds* budget) {
  constexpr int64_t kMaxSeconds = 86400;
  // Five digits hold 86400 and cannot overflow; "00020" gives 20, "000020" is refused.
  if (text.empty() || text.size() > 5) return false;
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > kMaxSeconds) return false;
  *budget = std::chrono::seconds(seconds);
  return true;
}

StopBudget& GetStopBudget() {
  static StopBudget budget;
  return budget;
}
