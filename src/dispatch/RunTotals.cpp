/*
 * Keeps one process-wide RunTotals behind a mutex, copied whole in and out, so a reader never sees
 * half-written counts.
 */
#include "dispatch/RunTotals.h"

#include <mutex>

namespace {
std::mutex g_totalsMutex;  // guards g_lastTotals
RunTotals g_lastTotals;
}  // namespace

void SetLastRunTotals(const RunTotals& totals) {
  std::lock_guard<std::mutex> lock(g_totalsMutex);
  g_lastTotals = totals;
}

RunTotals GetLastRunTotals() {
  std::lock_guard<std::mutex> lock(g_totalsMutex);
  return g_lastTotals;
}
