// The counts of one tracking run, for the headless tracker's closing summary and exit status.
//
// The run's EventDispatcher stores them when it is freed, after the records queued behind the loop
// have been spooled, so they are final; the run's owner reads them once TrackingRun::Run has
// returned.
// Any thread; guarded by a lock of this module.
#pragma once

#include <cstdint>

#include "tracking/MissedEvents.h"

struct RunTotals {
  int64_t processes = 0;      // processes whose creation was recorded: distinct processes, not
                              // EXEC/FORK records (a fork and its exec are one process)
  int64_t file_records = 0;   // "FA" records built
  int64_t sent = 0;           // records the server accepted (or the record sink took)
  int64_t spooled = 0;        // records written to the spool
  int64_t resent = 0;         // spooled records the server accepted on a re-send
  int64_t refused = 0;        // records the server refused for good, moved to the quarantine file
  int64_t lost = 0;           // records that could be neither delivered nor kept on disk
  int64_t spool_dropped = 0;  // of `lost`: records dropped from the spool to keep its size limit
  MissedCounts missed;         // events the source lost before they could become records
};

void SetLastRunTotals(const RunTotals& totals);
// The totals of the last run that ended; all 0 before the first.
RunTotals GetLastRunTotals();
