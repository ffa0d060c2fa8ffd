// The tracking run's subscription to the Security channel.
//
// EventLogger::start runs on the tracking-run thread; the subscription handle it returns belongs to
// the run until it closes it with EvtClose (after which no callback runs). The run's objects, given
// to start as the subscription's context, must stay until EvtClose has returned.
#pragma once

#include <cstdint>

#include "eventlog/EventLogApi.h"
#include "tracking/TrackingRun.h"

// The query the subscription passes, exactly as the platform reads it.
extern const char16_t kSecurityEventQuery[];

class EventLogger {
 public:
  // Subscribes to future events of the five ids the tracker reads, delivered into `run` (null:
  // every event is ignored with a log line). Returns the handle, or null after logging why the
  // subscription could not be made.
  static EVT_HANDLE start(TrackingRun::Core* run);
};

// The subscription callback: `context` is the run's TrackingRun::Core (or null). Decodes delivered
// events and routes typed ones into the run, answers a source's question whether the run would
// watch a program (1 yes, 0 no), logs reported errors (the subscription stays open) and unknown
// actions. Called by the event source's thread one event at a time. Returns DecodeEvent's status
// for a delivered event, else 0 unless answering. Nothing thrown leaves it.
uint32_t SubscriptionCallback(uint32_t action, void* context, EVT_HANDLE event);
