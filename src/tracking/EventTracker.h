// Tracking run control: how a run is started, how it waits, and the fixed order in which it is
// taken down.
//
// A run executes on a thread of its own (the window's SimpleApp::StartThread, or the headless
// tracker): that thread runs RunTracker, which returns when the run is over. During the run the
// thread owns the EventTrackerHelper (published through g_pEventTrackerHelper), the dispatcher
// thread owns the EventDispatcher it publishes through g_pEventDispatcher until the run frees it,
// and the run owns the event subscription from EventLogger::start until it closes it.
//
// A run ends when g_bStopRequested is set (the page's "stop", the window closing, a signal to the
// headless tracker, the end of a replay) or at once when the subscription cannot be made. Page
// messages go through g_pSimpleApp when a page is attached; without one the run works silently.
//
// Runs never overlap: a RunTracker called while another is between its start and its return is
// refused with a log line and returns at once, touching none of the run state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class PageMessenger;

class EventTracker {
 public:
  // Clears g_bStopRequested: a stop that came before this run existed does not end it.
  EventTracker();
  ~EventTracker();
  EventTracker(const EventTracker&) = delete;
  EventTracker& operator=(const EventTracker&) = delete;

  // Runs a whole tracking run on the calling thread and returns 0 when it has been taken down.
  // pvalue: the process-name patterns, fvalue: the path patterns ('|'-separated pieces; null or
  // empty sets up no patterns of that kind). notrace: tracker.conf's NOTRACE list for the run.
  // pSimpleApp may be null. The caller keeps the texts alive for the call.
  int start(PageMessenger* pSimpleApp, const char* pvalue, const char* fvalue,
            const std::string& notrace);
};

// The thread procedure of a run: constructs an EventTracker, runs it, destroys it. Returns 0,
// also when the run was refused because another is in progress. The pattern texts are the run's
// own copies. `sid`, when given, becomes SessionState's sid once the run is admitted, before the
// run begins; a refused run leaves the sid of the run in progress alone. `notrace`: the names
// never traced (tracker.conf's NOTRACE value, comma-separated; empty: none).
int RunTracker(PageMessenger* app, std::string pname, std::string filepath,
               std::optional<int32_t> sid = std::nullopt, std::string notrace = "");
