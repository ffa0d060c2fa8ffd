// The per-run state of process tracking: the watched-process table with its delayed retirement,
// the no-trace list, the process-name and path pattern lists, and the command-line pattern
// records.
//
// One instance lives for one tracking run (TrackingRun::Core). The run makes it on its own thread
// (the constructor reads the REGEX lines of the configuration file and takes the run's no-trace
// list), fills the two pattern lists with setupRegExWithPattern and destroys it after the
// dispatcher thread has ended and the subscription is closed.
//
// Threads: the event callback thread (the decoder) asks, adds and notes exits; the dispatcher
// thread runs retirement passes; the tracking-run thread constructs, sets up the lists, runs the
// final retirement pass and destroys. The object writes into the run's EventDispatcher given at
// construction; made without one (the pattern lists alone), retirement still drops the pid and
// logs the miss.
//
// Locks, in the order they are taken: retirement_mutex_ (the retirement queue), pids_mutex_ (the
// watched pids), then the EventDispatcher's (its table, then its record queue). A retirement runs
// under retirement_mutex_ and flushes into the EventDispatcher; a new watched pid gets its table
// entry under pids_mutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Mutex.h"
#include "config/Configuration.h"  // ReadConfigPieces, the REGEX lines

class EventDispatcher;

// Kinds of pattern-list entries. The numbers appear in the log and are fixed.
constexpr int32_t REGEX_PREFIX = 1;      // "^text": the subject begins with text
constexpr int32_t REGEX_SUFFIX = 16;     // "text$": the subject ends with text
constexpr int32_t REGEX_EXACT = 17;      // "^text$": the subject equals text
constexpr int32_t REGEX_CONTAINS = 256;  // "text": text occurs anywhere

struct RegExPattern {
  int32_t type;
  std::string pattern;  // as written, case kept
  // The pattern with each "\\" read as one "\" when it holds one (PatternText.h): the form in
  // which a pattern written with doubled backslashes also passes. Set by setupRegExWithPattern.
  std::optional<std::string> single_backslash = std::nullopt;
};

// One exit noted and not yet retired.
struct RetirementEntry {
  int32_t pid;
  bool isExitGroup;    // handed to FlushProcessLog unchanged; false as enqueued by MarkProcessExit
  uint32_t exit_tick;  // platform::GetTickCount() when the exit was noted
};

// One REGEX record: command lines whose first word equals `executables` yield the `patterns`
// templates filled from their arguments. A backslash is a backslash; a record written with
// doubled backslashes also counts with each "\\" read as one "\" (PatternText.h).
struct CmdlinePattern {
  std::string executables;
  std::vector<std::string> options;   // without dashes; option i fills placeholder ${i+1}
  std::vector<std::string> patterns;  // templates with ${K} placeholders
};

class EventTrackerHelper {
 public:
  // Empties everything, sets retirement_delay_ms to 2000, reads the REGEX lines of
  // `config_file` (a missing file gives no records and one error line), then the no-trace list
  // from `notrace` (tracker.conf's NOTRACE value; empty: none). `dispatcher` (may be null) is the
  // run's, which must outlive this object's last table call; it is not used by the constructor,
  // so it may still be under construction.
  EventTrackerHelper(EventDispatcher* dispatcher, const std::string& config_file,
                     const std::string& notrace);
  explicit EventTrackerHelper(const std::string& config_file = "tracker.conf",
                              const std::string& notrace = "")
      : EventTrackerHelper(nullptr, config_file, notrace) {}
  // Pending retirement entries are dropped without retirement.
  ~EventTrackerHelper();
  EventTrackerHelper(const EventTrackerHelper&) = delete;
  EventTrackerHelper& operator=(const EventTrackerHelper&) = delete;

  // --- Watched-process table -------------------------------------------------------------------

  // Runs a retirement pass first, then looks pid up under pids_mutex_.
  bool IsActiveProcess(int32_t pid);
  // Adds pid unless it is already watched, and creates its log entry in the EventDispatcher while
  // pids_mutex_ is held. (The decoder retires a reused pid first, see RetireReusedPid.)
  void AddActiveProcess(int32_t pid, int32_t ppid);
  // A process was created under pid. When pid is watched and its exit is queued, the system has
  // reused the pid within the grace time: the old process is retired now, as a retirement pass
  // would retire it (its log flushed, every queued entry of it dropped, the pid out of the table),
  // so that nothing of the new process is recorded as the old one's. Otherwise nothing changes.
  void RetireReusedPid(int32_t pid);
  // Erases pid from active_pids if present. Used by the retirement pass.
  void RemoveActiveProcess(int32_t pid);
  // The watched pids in ascending order.
  std::vector<int32_t> GetActiveProcesses();
  // Queues pid for retirement retirement_delay_ms from now; it stays watched until then.
  void MarkProcessExit(int32_t pid);
  // The same, with `stamp` (which records the exit time in the process log) run under the same
  // hold of retirement_mutex_ just before pid is queued: a retirement pass, the stop's final one
  // included, sees either both or neither, so a stop can never find an exit stamped but not yet
  // queued. `stamp` may take the EventDispatcher's locks, never retirement_mutex_ or pids_mutex_.
  void MarkProcessExit(int32_t pid, const std::function<void()>& stamp)
      QM_EXCLUDES(retirement_mutex_, pids_mutex_);
  // Retires, oldest first, every queued exit whose age has reached retirement_delay_ms: flushes
  // its log entry in the EventDispatcher and drops the pid. Ages are the signed difference of
  // unsigned 32-bit ticks, so a wrap of the tick count retires on time.
  void ApplyPeriodicProcessRetirement();

  // --- Filters ---------------------------------------------------------------------------------

  // Adds to notrace_names the names of `notrace`: comma-separated, empty fields skipped, blanks
  // kept.
  void SetNoTraceProcessName(const std::string& notrace);
  // Exact, case-sensitive membership in notrace_names. Null counts as the empty name.
  bool IsNoTraceProcess(const char* pname) const;
  // Reads the REGEX lines of the named file into v_cmdline_pattern, then logs the records.
  void setupRegExFromFile(const char* filename);
  // Appends the "|"-separated pieces of `regex` to process_regex_patterns (true) or
  // file_regex_patterns (false). Null or empty appends nothing.
  void setupRegExWithPattern(bool is_processname, const char* regex);
  // True when an entry of the chosen list passes `subject` (ASCII case folded), or the list is
  // empty. Null counts as the empty subject. An entry passes as written or in its
  // single_backslash form. Path subjects are the paths as the program named them (unescaped);
  // process names are the escaped base names the router gives.
  bool matchRegExPattern(bool is_processname, const char* subject) const;

  // --- Command-line patterns -------------------------------------------------------------------

  // Parses one REGEX value ("exe,opt|opt,template,...") and appends a record; a value without
  // fields appends nothing.
  void insertCmdlinePattern(const char* value);
  void printCmdlinePattern() const;
  // Appends to `out` the templates of the first record that matches `cmdline`, filled from its
  // arguments; a template written with doubled backslashes is appended twice, filled as written
  // and filled in its single-backslash form (the values from the command line are never
  // changed). Reads v_cmdline_pattern only; called under the EventDispatcher's table lock.
  void getPatternsFromCmdline(const char* cmdline, std::vector<std::string>& out) const;
  // True when any entry occurs in `path` as a byte-exact substring; false for an empty list.
  // `path` is the path as the program named it (unescaped), as the command line names it.
  static bool isDroppedByPattern(const char* path,
                                 const std::vector<std::string>& patterns_to_drop);

  // Grace time between a noted exit and its retirement. StopDispatcher sets it to 0 on the
  // tracking-run thread; retirement passes read it under retirement_mutex_.
  std::atomic<int32_t> retirement_delay_ms{2000};

  // Written on the tracking-run thread before the event subscription starts, read-only after.
  std::unordered_set<std::string> notrace_names;
  std::vector<CmdlinePattern> v_cmdline_pattern;
  std::vector<RegExPattern> process_regex_patterns;
  std::vector<RegExPattern> file_regex_patterns;

 private:
  // Flushes e's log entry and drops its pid; `left` is the queue length for the log line.
  void RetireLocked(const RetirementEntry& e, size_t left, const char* why)
      QM_REQUIRES(retirement_mutex_);

  EventDispatcher* const dispatcher_;  // the run's; null: no process logs

  Mutex retirement_mutex_;
  std::deque<RetirementEntry> retirement_queue_ QM_GUARDED_BY(retirement_mutex_);
  Mutex pids_mutex_ QM_ACQUIRED_AFTER(retirement_mutex_);
  std::set<int32_t> active_pids_ QM_GUARDED_BY(pids_mutex_);
};
