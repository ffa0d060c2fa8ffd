// A clock reading that the replay and tests can put in place of the system's (the tick and seconds
// sources of Platform.h), shared by the Linux and Windows platform files.
//
// Threads: Set and Read may be called from any thread. The mutex is only taken when a source is set
// (a flag is checked first), so the default path costs one atomic load. A reader holds the mutex
// only to take its own reference to the source and calls it without the lock: a source may take
// its time (or wait) without holding up other readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

template <typename T>
class ClockOverride {
 public:
  // The set source's value; none while no source is set.
  std::optional<T> Read() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    std::shared_ptr<const std::function<T()>> source;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      source = source_;
    }
    if (!source) return std::nullopt;
    return (*source)();
  }

  // Puts `source` in place; an empty function restores the system's clock.
  void Set(std::function<T()> source) {
    const bool set = static_cast<bool>(source);
    auto shared = set ? std::make_shared<const std::function<T()>>(std::move(source)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(shared);
    set_.store(set, std::memory_order_release);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<T()>> source_;  // guarded by mutex_
  std::atomic<bool> set_{false};
};

// The process's overrides: milliseconds ticks, seconds since 1970, and the UTC time of
// GetSystemTime as milliseconds since 1970.
ClockOverride<uint32_t>& TickOverride();
ClockOverride<int64_t>& SecondsOverride();
ClockOverride<int64_t>& SystemTimeOverride();

}  // namespace platform
