// The routing rules of the tracking core, the same for every source: which events become records
// and under which tree.
//
// - A creation retires an exited process whose pid the system has reused; a program on the
//   no-trace list is never watched; a child of a watched process joins its parent's tree; an
//   unwatched process whose name passes the process patterns starts a tree of its own; anything
//   else is not watched. An exec in place (TrackedEvent::exec_in_place) of a watched process
//   stays in that process's tree, whatever its name and parent, unless it is on the no-trace list.
//   A watched creation adds the pid to the table and writes its EXEC record; one whose texts the
//   source read too late (texts_unread) also counts a missed event.
// - An exit of a watched process stamps its exit record (with its exit status where the source
//   knows it) and queues it for retirement in one step.
// - A file access of a watched process whose path passes the path patterns is a read when the
//   mask has the read bit (both bits count as a read), a write when it has the write bit only;
//   other masks are ignored.
// - Lost events are logged and, when the source says records were missed (15011), counted in the
//   run's dispatcher by why and how many; the run goes on. Lost events of a named process count
//   only when the run watches it.
// Ids are compared exactly; a text too long for its field is cut at a character boundary and
// logged.
//
// Thread: the source's delivery thread, one event at a time. RouteTrackedEvent is given the run's
// EventTrackerHelper and EventDispatcher and ignores events (with a log line) when either is
// absent.
#pragma once

#include "tracking/TrackedEvent.h"

class EventDispatcher;
class EventTrackerHelper;

class EventRouter {
 public:
  EventRouter(EventTrackerHelper& helper, EventDispatcher& dispatcher)
      : helper_(helper), dispatcher_(dispatcher) {}

  void Route(const TrackedEvent& event);

 private:
  void ProcessCreated(const TrackedEvent& event);
  void ProcessExited(const TrackedEvent& event);
  void FileAccessed(const TrackedEvent& event);

  EventTrackerHelper& helper_;
  EventDispatcher& dispatcher_;
};

// Routes one event into the run whose objects are given; lost events are logged, run or no run.
void RouteTrackedEvent(const TrackedEvent& event, EventTrackerHelper* helper,
                       EventDispatcher* dispatcher);

// Whether the run of `helper` watches a new program, by the rules Route applies to its creation:
// `image` is its executable's path, `started_as` the name it was started under (empty when
// unknown), parent_watched whether its parent's tree is watched. For a source that filters before
// it hands events over. Thread: as Route.
bool WouldWatchProgram(const EventTrackerHelper& helper, const char* image, const char* started_as,
                       bool parent_watched);

// The Security event id a kind stands for in the log (4688, 4689, 4663; 0 for lost events).
unsigned TrackedEventId(TrackedEventKind kind);
