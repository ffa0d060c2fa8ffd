/*
 * Holds the bytes left in one atomic counter, lowered by compare-and-swap.
 */
#include "BodyBudget.h"

bool BodyBudget::Take(uint64_t bytes) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    // Checked again after each failed exchange, which reloads `left`, so the subtraction never
    // wraps.
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(uint64_t bytes) {
  left_.fetch_add(bytes, std::memory_order_relaxed);
}
