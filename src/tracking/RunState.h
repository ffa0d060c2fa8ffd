// The global run state through which the tracking run, the dispatcher thread, the event callback
// and the window meet. All clear at program start.
//
// The flags are one-way signals read by polling: the setter stores with release, the poller loads
// with acquire. The references are published by their owner (see each comment) and read by the
// decoder and the dispatcher on other threads.
#pragma once

#include <atomic>

class PageMessenger;
class EventDispatcher;
class EventTrackerHelper;

extern std::atomic<bool> g_bTrackingActive;   // a run is in progress
extern std::atomic<bool> g_bStopRequested;    // the run is to end
extern std::atomic<bool> g_bDispatcherStop;   // the dispatcher loop is to finish

extern std::atomic<PageMessenger*> g_pSimpleApp;                // absent: no page messages
extern std::atomic<EventDispatcher*> g_pEventDispatcher;        // set by DispatcherTrack
extern std::atomic<EventTrackerHelper*> g_pEventTrackerHelper;  // set by the run
