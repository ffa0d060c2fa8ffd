// The headless tracker: one tracking run without a window, for machines without a display,
// scripts and tests.
//
// Run() does the whole session on the calling thread (the process's main thread): reads
// tracker.conf (with the administrator check when the live source is used), logs in unless the
// records are printed, runs a TrackingRun on a thread of its own with no page attached, sleeps
// until the end of the run, logs out. The run ends on SIGINT or SIGTERM, or, when replaying, once
// the last event has been decoded; each of these wakes the main thread, which asks the run to
// stop (nothing is polled). The diagnostic log goes to standard error; standard output holds only
// records, and only with --print-records.
//
// One instance per process: Run() catches the process's stop signals while it runs.
#pragma once

#include <cstdint>
#include <optional>

#include "entry/CommandLine.h"

class HeadlessTracker {
 public:
  // log_level: the command line's --log-level, which stands over tracker.conf's LOGLEVEL.
  HeadlessTracker(HeadlessOptions options, std::optional<int32_t> log_level);
  HeadlessTracker(const HeadlessTracker&) = delete;
  HeadlessTracker& operator=(const HeadlessTracker&) = delete;

  // Exit code of a run in which records were lost: they could be neither delivered nor spooled
  // (the spool's filesystem full, say); on Windows also when the Security log reported lost
  // records or the subscription broke (a second summary line says how often).
  static constexpr int kExitRecordsLost = 3;
  // Exit code of a run whose source missed events (a full ring buffer or table, a queue
  // overflow...), when no record was lost: what was recorded is delivered, but incomplete.
  static constexpr int kExitEventsMissed = 4;

  // Returns the exit code: 0 after a complete run, 1 when start-up fails (the message, as the
  // window's message box would show it, is on standard error), kExitRecordsLost when records
  // were lost, else kExitEventsMissed when the source missed events. A run that started ends with
  // a one-line summary on standard error: processes traced, file records, records sent / spooled /
  // lost (printed, with --print-records), and the events missed with why when there were any,
  // preceded by a line saying so when no process matched the pattern.
  int Run();

 private:
  HeadlessOptions options_;
  std::optional<int32_t> log_level_;
};
