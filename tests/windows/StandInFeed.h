// The test side of the stand-in wevtapi.dll: which feed its next subscription serves, and what it
// has done so far. Kept apart from the tests because <windows.h> and the tracker's event-log
// names cannot meet in one file.
#pragma once

#include <filesystem>

struct StandInStats {
  long delivered;      // callbacks made
  long renders;        // EvtRender calls
  long short_buffers;  // ... that failed for a buffer too small
  long stale_renders;  // ... with an event handle whose callback had returned
  long finished;       // subscriptions whose whole feed has been delivered
  long closed;         // subscriptions closed
  long value_renders;  // EvtRender calls for typed values
};

// The loaded wevtapi.dll's counters. Fails the test (and returns zeros) when it is not the
// stand-in.
StandInStats ReadStandInStats();

// Makes the next subscription serve the feed file at `path`; an empty path leaves the stand-in
// without a Security channel.
void SetStandInFeed(const std::filesystem::path& path);
