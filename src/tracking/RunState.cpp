/*
 * Gives the run's shared flags and object pointers their single definition.
 */
#include "tracking/RunState.h"

// Constant-initialized, so static constructors elsewhere already find them set up.
std::atomic<bool> g_bTrackingActive{false};
std::atomic<bool> g_bStopRequested{false};
std::atomic<bool> g_bDispatcherStop{false};

std::atomic<PageMessenger*> g_pSimpleApp{nullptr};
std::atomic<EventDispatcher*> g_pEventDispatcher{nullptr};
std::atomic<EventTrackerHelper*> g_pEventTrackerHelper{nullptr};
