// The memory that request bodies in flight may hold together: a body's bytes are taken from the
// budget before it is read (all of them at once when its Content-Length says how many) and given
// back when its request ends, answered or not. A request that would overdraw it is refused (503)
// instead of read, so clients that announce large bodies and hold them cannot run the server out
// of memory.
//
// Any thread; Take and Give are lock-free.
#pragma once

#include <atomic>
#include <cstdint>

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : left_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` from the budget; false (and nothing taken) when fewer are left.
  bool Take(uint64_t bytes);
  // Gives back what Take took.
  void Give(uint64_t bytes);

 private:
  std::atomic<uint64_t> left_;
};
