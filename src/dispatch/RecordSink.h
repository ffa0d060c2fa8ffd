// A destination for finished records other than the tracking server, for the headless tracker's
// --print-records.
//
// While a sink is set, a run's dispatcher talks to no server at all: each batch it takes from
// push_log (up to 200 records, in queue order) is handed to the sink instead of being posted, the
// spool file is neither written nor re-sent, and the session is not renewed. Records queued after
// the loop has returned go to the sink too, when the run frees the dispatcher.
//
// Set it before a run starts and clear it after the run has ended; the sink runs on the
// dispatcher thread (the leftovers: on the tracking-run thread), never on two threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

using RecordSink = std::function<void(const std::vector<std::string>& records)>;

// An empty function clears the sink: records go to the server again.
void SetRecordSink(RecordSink sink);
// A copy of the current sink; empty when none is set.
RecordSink GetRecordSink();
