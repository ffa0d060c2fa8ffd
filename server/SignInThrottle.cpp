/*
 * Makes clients wait after repeated failed sign-ins, counting failures separately per address and
 * per name. A caller asks WaitSeconds before checking a password and then reports the result
 * through Failed or Succeeded. One mutex guards both tables, and names are hashed before it is
 * taken to keep the locked part short.
 */
#include "SignInThrottle.h"

#include <algorithm>

#include "Secrets.h"

namespace {

// Gives a key of 64 hex digits however long the submitted name is.
std::string NameKey(const std::string& name) {
  return Secrets::HashToken(name);
}

}  // namespace

SignInThrottle::Clock::duration SignInThrottle::Remaining(const Table& table,
                                                          const std::string& key,
                                                          Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end() || it->second.not_before <= now) return Clock::duration::zero();
  return it->second.not_before - now;
}

void SignInThrottle::Add(Table& table, const std::string& key, Clock::time_point now) {
  // Only a new key can grow the table, so a known one skips the clean-up.
  if (table.size() >= kMaxEntries && table.find(key) == table.end()) {
    for (auto it = table.begin(); it != table.end();) {
      it = now - it->second.last_failure > kForget ? table.erase(it) : std::next(it);
    }
    // Still full of recent failures: make room all the same rather than grow without bound.
    if (table.size() >= kMaxEntries) table.erase(table.begin());
  }
  Count& count = table[key];
  // Old failures may still be in the table, since the sweep runs only when it is full.
  if (count.failures > 0 && now - count.last_failure > kForget) count = Count{};
  ++count.failures;
  count.last_failure = now;
  // The wait doubles with each further failure: over = 0 gives 1 second, over = 3 gives 8, up to
  // kMaxWait. Capping the exponent at 16 keeps the shift in range.
  const int over = count.failures - kFreeFailures;
  if (over >= 0) {
    const auto wait =
        std::min<Clock::duration>(std::chrono::seconds(int64_t{1} << std::min(over, 16)), kMaxWait);
    count.not_before = now + wait;
  }
}

int SignInThrottle::WaitSeconds(const std::string& address, const std::string& name,
                                Clock::time_point now) {
  const std::string name_key = NameKey(name);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto wait =
      std::max(Remaining(by_address_, address, now), Remaining(by_name_, name_key, now));
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, as 0.2 seconds left must not become 0, which means no wait.
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(wait).count());
}

void SignInThrottle::Failed(const std::string& address, const std::string& name,
                            Clock::time_point now) {
  const std::string name_key = NameKey(name);
  std::lock_guard<std::mutex> lock(mutex_);
  Add(by_address_, address, now);
  Add(by_name_, name_key, now);
}

void SignInThrottle::Succeeded(const std::string& address, const std::string& name) {
  const std::string name_key = NameKey(name);
  std::lock_guard<std::mutex> lock(mutex_);
  by_address_.erase(address);
  by_name_.erase(name_key);
}
