/*
 * Counts lost events in one atomic slot per kind and turns the counts into text. Add raises a
 * slot, and Counts copies the slots into a plain MissedCounts. Its total and KindsText work on
 * that copy, so they agree with each other even while new losses arrive.
 */
#include "tracking/MissedEvents.h"

uint64_t MissedCounts::total() const {
  uint64_t sum = 0;
  for (uint64_t n : by_kind) sum += n;
  return sum;
}

std::string MissedCounts::KindsText() const {
  std::string text;
  for (size_t i = 0; i < by_kind.size(); ++i) {
    if (by_kind[i] == 0) continue;
    if (!text.empty()) text += ", ";
    // The slot index is cast back to TrackedLoss, the reverse of the cast in Add, so the enum
    // values must stay usable as array indexes.
    text += std::to_string(by_kind[i]) + " " + TrackedLossName(static_cast<TrackedLoss>(i));
  }
  return text;
}

const char* TrackedLossName(TrackedLoss loss) {
  switch (loss) {
    case TrackedLoss::kReported:
      return "reported lost by the source";
    case TrackedLoss::kRingBufferFull:
      return "ring buffer full";
    case TrackedLoss::kProcessTableFull:
      return "process table full";
    case TrackedLoss::kKernelTableRefused:
      return "kernel table refused an entry";
    case TrackedLoss::kMalformedRecord:
      return "malformed record";
    case TrackedLoss::kProgramSkipped:
      return "kernel program skipped";
    case TrackedLoss::kFileQueueOverflow:
      return "file-access queue overflow";
    case TrackedLoss::kProcessGone:
      return "process gone before it was read";
    case TrackedLoss::kProcessOverrun:
      return "process notices overrun";
    case TrackedLoss::kFileUnreadable:
      return "file of an access not opened";
  }
  return "unknown";
}

void MissedEvents::Add(TrackedLoss loss, uint64_t count) {
  const size_t kind = static_cast<size_t>(loss);
  // A value outside the array is dropped instead of writing past its end.
  if (kind >= counts_.size()) return;
  // Relaxed order is enough, as no other data is published through a counter.
  counts_[kind].fetch_add(count == 0 ? 1 : count, std::memory_order_relaxed);
}

MissedCounts MissedEvents::Counts() const {
  MissedCounts copy;
  for (size_t i = 0; i < counts_.size(); ++i)
    copy.by_kind[i] = counts_[i].load(std::memory_order_relaxed);
  return copy;
}
