// The tracking run's subscription to the Security channel: the source the run reads, opened into
// the run.
//
// EventLogger::start runs on the tracking-run thread; the source it returns belongs to the run
// until it closes it (after which no call reaches the run). The run's objects, given to start,
// must stay until the source's Close() has returned.
#pragma once

#include <functional>
#include <memory>

#include "eventlog/EventSource.h"
#include "tracking/TrackingRun.h"

// The query the subscription passes, exactly as the platform reads it.
extern const char16_t kSecurityEventQuery[];

// Makes the source each new subscription reads. Called by the window, the headless tracker (or a
// test) before a run starts; an empty factory leaves no source, so subscribing fails with 15007.
// Any thread.
using EventSourceFactory = std::function<std::unique_ptr<EventSource>()>;
void SetEventSourceFactory(EventSourceFactory factory);

class EventLogger {
 public:
  // Opens the factory's source for future events of the five ids the tracker reads, delivered
  // into `run` (null: every event is ignored with a log line). Returns the open source, or null
  // after logging why the subscription could not be made.
  static std::unique_ptr<EventSource> start(TrackingRun::Core* run);
};
