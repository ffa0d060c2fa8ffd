// What every event source hands the tracking run: its events (typed, with their losses) and its
// questions whether the run would watch a new program (a source that leaves out, before they reach
// the run, the events of programs nobody watches asks this first).
//
// Thread: a source calls from its delivery thread, one call at a time, never concurrently, and
// makes no call once its Close() has returned. Both calls are made while the run's objects
// exist; neither throws into the source.
#pragma once

#include "tracking/TrackedEvent.h"

// A new program a filtering source asks the run about: its executable's path, the name it was
// started under (empty when unknown), and whether its parent's tree is watched. The texts are
// valid during the question.
struct ProgramQuestion {
  const char* image;
  const char* started_as;
  bool parent_watched;
};

class EventIntake {
 public:
  // One event, valid during the call.
  virtual void Deliver(const TrackedEvent& event) = 0;
  // True when the run would watch the program.
  virtual bool WouldWatchProgram(const ProgramQuestion& program) = 0;

 protected:
  ~EventIntake() = default;
};
