// The events a run's source lost, counted by why: what the summary line, the exit status, the
// page's delivery message and the log say of them.
//
// Thread: Add on the source's delivery thread, Counts on any thread (each count is read on its
// own, so a count taken while events are added may be one report behind).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "tracking/TrackedEvent.h"

// A plain copy of the counts.
struct MissedCounts {
  std::array<uint64_t, kTrackedLossKinds> by_kind{};

  uint64_t total() const;
  // "3 ring buffer full, 1 malformed record": the kinds that occurred, in the order of
  // TrackedLoss; empty when nothing was missed.
  std::string KindsText() const;
};

// What a loss is called in the texts above.
const char* TrackedLossName(TrackedLoss loss);

class MissedEvents {
 public:
  // A count of 0 (the source could not tell) counts as one.
  void Add(TrackedLoss loss, uint64_t count);
  MissedCounts Counts() const;

 private:
  std::array<std::atomic<uint64_t>, kTrackedLossKinds> counts_{};
};
