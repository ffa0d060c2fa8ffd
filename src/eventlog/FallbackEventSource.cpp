/*
 * Runs a first event source and changes over to a second one when the first cannot start. The
 * second is created only at that moment and then stays in use for good. Queries go to whichever
 * source is in use, chosen under the mutex, while Close closes both.
 */
#include "eventlog/FallbackEventSource.h"

#include <utility>

#include "common/DebugLog.h"

FallbackEventSource::FallbackEventSource(std::unique_ptr<EventSource> first,
                                         std::function<std::string()> why, Factory fallback,
                                         std::string fallback_name)
    : why_(std::move(why)),
      fallback_(std::move(fallback)),
      fallback_name_(std::move(fallback_name)),
      first_(std::move(first)) {}

FallbackEventSource::~FallbackEventSource() {
  Close();
}

uint32_t FallbackEventSource::Start(const std::string& query, EventIntake& intake) {
  {
    MutexLock lock(mutex_);
    if (second_) return second_->Start(query, intake);
  }
  // Not under the mutex: loading may take a while, and a Close() from another thread must reach
  // the first source meanwhile (it serialises the two itself).
  const uint32_t status = first_->Start(query, intake);
  if (status == 0 || status == kErrorQueryInvalid) return status;
  DebugLog(1, "[CEF] live source: %s, because %s", fallback_name_.c_str(), why_().c_str());
  std::unique_ptr<EventSource> second = fallback_();
  EventSource* opened = second.get();
  {
    // Stored before it is started, so that a Close() from another thread can reach it. opened
    // stays valid without the lock because second_ is not replaced once set.
    MutexLock lock(mutex_);
    second_ = std::move(second);
  }
  return opened->Start(query, intake);
}

void FallbackEventSource::Close() {
  MutexLock lock(mutex_);
  if (second_) second_->Close();
  first_->Close();
}

bool FallbackEventSource::Finished() const {
  MutexLock lock(mutex_);
  return second_ ? second_->Finished() : first_->Finished();
}

std::string FallbackEventSource::Description() const {
  MutexLock lock(mutex_);
  return second_ ? second_->Description() : first_->Description();
}

// Already true while the fallback is still starting, and stays true if that start fails.
bool FallbackEventSource::fell_back() const {
  MutexLock lock(mutex_);
  return second_ != nullptr;
}
