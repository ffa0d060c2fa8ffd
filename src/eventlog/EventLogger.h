// The tracking run's subscription to the Security channel.
//
// EventLogger::start runs on the tracking-run thread; the subscription handle it returns belongs to
// the run until it closes it with EvtClose (after which no callback runs). g_pEventTrackerHelper
// and g_pEventDispatcher must be in place before start and stay until EvtClose has returned.
#pragma once

#include <cstdint>

#include "eventlog/EventLogApi.h"

// The query the subscription passes, exactly as the platform reads it.
extern const char16_t kSecurityEventQuery[];

class EventLogger {
 public:
  // Subscribes to future events of the five ids the tracker reads. Returns the handle, or null
  // after logging why the subscription could not be made.
  static EVT_HANDLE start();
};

// The subscription callback: decodes delivered events and routes typed ones into the tracking
// run, logs reported errors (the subscription
// stays open) and unknown actions. Called by the event source's thread one event at a time.
// Returns DecodeEvent's status for a delivered event, else 0. Nothing thrown leaves it.
uint32_t SubscriptionCallback(uint32_t action, void* context, EVT_HANDLE event);
