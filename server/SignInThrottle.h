// Failed sign-ins counted per client address and per user name, and the wait they impose.
//
// After kFreeFailures failures of an address or a name, the next attempt is checked only after a
// wait, which each further failure doubles (1 s, 2 s, 4 s ... up to kMaxWait).
// An attempt inside the wait is refused without checking its password, so guessing slows down and
// a flood of wrong passwords costs the server next to nothing. A successful sign-in clears the
// counts of its address and name; a count with no failure for kForget is dropped. Names are kept
// as SHA-256 digests and both tables are bounded (kMaxEntries), so the throttle's memory is too.
//
// Any thread, many at once (one mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr size_t kMaxEntries = 100000;

  // Seconds (rounded up) until an attempt from this address for this name may be checked; 0 when
  // it may be now.
  int WaitSeconds(const std::string& address, const std::string& name, Clock::time_point now);
  void Failed(const std::string& address, const std::string& name, Clock::time_point now);
  void Succeeded(const std::string& address, const std::string& name);

 private:
  struct Count {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point not_before;  // no attempt is checked before this
  };
  using Table = std::unordered_map<std::string, Count>;

  static void Add(Table& table, const std::string& key, Clock::time_point now);
  static Clock::duration Remaining(const Table& table, const std::string& key,
                                   Clock::time_point now);

  std::mutex mutex_;
  Table by_address_;  // guarded by mutex_
  Table by_name_;     // keyed by the digest of the name; guarded by mutex_
};
