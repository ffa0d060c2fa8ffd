// The per-run record builder: one ProcessLog per watched process, and the queue of finished JSON
// record texts ("P" for processes, "FA" for file accesses) waiting for upload.
//
// One instance lives for one tracking run (TrackingRun::Core): the run makes it beside its
// EventTrackerHelper, runs Dispatcher on its dispatcher thread and destroys it after that loop
// has ended.
//
// Threads: the event callback thread (createProcessLog through AddActiveProcess, getPtgid,
// insertProcessLog, insertFileAccessLog), the dispatcher thread (FlushProcessLog through the
// retirement pass; Dispatcher, which uploads push_log and owns the spool file) and the
// tracking-run thread (StopDispatcher, destruction).
//
// Locks: logs_mutex_ guards the process log table and everything inside it, push_mutex_ the record
// queue. Records are queued while logs_mutex_ is held, so logs_mutex_ is taken before push_mutex_,
// never inside it; both come after the EventTrackerHelper's locks. Neither is held across a
// network request or a wait.
//
// Texts are NUL-terminated byte strings the caller keeps; a null pointer is an absent text.
// Every record queued is a valid JSON object: an escaped field longer than 4095 bytes, or a
// record longer than 8191 bytes, is cut at an escape and character boundary and the cut logged.
// The command line is the exception: a process record holds one of 8,191 bytes whole, however
// long its escaped form.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "dispatch/DeliveryReport.h"
#include "dispatch/EventSpool.h"
#include "dispatch/UploadEnvelope.h"
#include "session/HttpConnection.h"
#include "session/StopBudget.h"
#include "tracking/MissedEvents.h"

class EventTrackerHelper;
class PageMessenger;

// Records per upload batch at most.
constexpr size_t kBatchRecords = 200;

// Process record type codes.
constexpr int32_t kProcessExec = 256;
constexpr int32_t kProcessFork = 16;
constexpr int32_t kProcessExit = 4096;

// File access kinds.
constexpr int32_t kFileAccessRead = 1;
constexpr int32_t kFileAccessWrite = 16;

// Limits of the record format: an escaped field and a whole record, without the terminating NUL.
constexpr size_t kMaxEscapedField = 4095;
constexpr size_t kMaxRecord = 8191;
// The command line's field: room for a line of 8,191 bytes escaped (a control byte takes six),
// and a process record with it.
constexpr size_t kMaxEscapedCommandLine = 6 * 8191;
constexpr size_t kMaxProcessRecord = kMaxRecord + kMaxEscapedCommandLine;

// The accesses of one process to one path. Only the first read and the first write are sent at
// once; last_write_time is sent when the process is closed.
struct FileAccessLog {
  std::optional<std::string> first_read_time;
  std::optional<std::string> last_read_time;
  std::optional<std::string> first_write_time;
  std::optional<std::string> last_write_time;
  int32_t tz_hours = 0;  // given with the access that created the entry
};

struct ProcessLog {
  bool exec_sent = false;  // the creation record was built; only then is EXIT sent at the close
  int32_t ppid = 0;
  int32_t ptgid = 0;  // root of the watched tree: the parent's ptgid, or the process's own pid
  std::optional<std::string> uid;
  std::optional<std::string> pname;       // escaped by the decoder
  std::optional<std::string> executable;  // unescaped
  std::optional<std::string> cwd;         // no event source supplies it
  std::optional<std::string> cmdline;     // unescaped
  std::optional<std::string> end_time;
  std::optional<int32_t> exit_status;  // as the source told it; none where it did not
  int32_t tz_hours = 0;
  std::vector<std::string> patterns_to_drop;  // substrings of paths (as named) never recorded
  std::map<std::string, FileAccessLog> file_access_logs;  // key: the path as the decoder gave it
};

class EventDispatcher {
 public:
  // helper: the run's (may be null: no retirement passes, no patterns_to_drop), which must
  // outlive this object's last call; it is not used by the constructor. page: where the progress
  // and delivery messages go (null: none); it must outlive the object.
  explicit EventDispatcher(EventTrackerHelper* helper = nullptr, PageMessenger* page = nullptr);
  // Drops the table. Records still queued after Dispatcher has returned (built by a caller after
  // the loop's end) go to the record sink when one is set, else are appended to the spool file,
  // to be sent by a later run; without a finished loop whatever is queued is dropped. Then
  // stores the run's totals (SetLastRunTotals) and ends the stop begun by StopDispatcher.
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // --- Process records -------------------------------------------------------------------------

  // New entry for pid, rooted at the parent's ptgid when the parent has an entry, else at pid.
  // An existing entry under pid is replaced. Called by AddActiveProcess under lock 1.
  void createProcessLog(int32_t pid, int32_t ppid);
  // Moves pid's entry into the tree rooted at ptgid: a program that replaced a watched one in
  // place goes on in its tree, even where its parent has no entry (any more). A pid without an
  // entry: nothing.
  void JoinTree(int32_t pid, int32_t ptgid);
  // The ptgid of pid's entry; a pid without an entry gets an empty one and 0 is returned.
  int32_t getPtgid(int32_t pid);
  // type 256/16: fills the entry, queues the EXEC/FORK record and derives patterns_to_drop from
  // cmdline; the first such record of an entry counts a process for the run's totals. type 4096:
  // stamps end_time; the EXIT record follows at FlushProcessLog. A pid without an entry is logged
  // and skipped. `ptgid` is only logged.
  void insertProcessLog(int32_t type, int32_t ppid, int32_t pid, int32_t ptgid, const char* uid,
                        const char* pname, const char* executable, const char* cwd,
                        const char* cmdline, const char* time, int32_t tz_hours);
  // Keeps pid's exit status for its EXIT record. A pid without an entry: nothing.
  void StampExitStatus(int32_t pid, int32_t status);
  // Closes pid's entry: queues the update-1 WRITE records of its paths and, when its creation was
  // recorded, its EXIT record; then removes it. A missing entry is logged and skipped.
  void FlushProcessLog(int32_t pid, bool isExitGroup);
  // Builds one "P" record (256 EXEC, 16 FORK, 4096 EXIT; other codes build nothing) with the
  // session id current now, and appends it to push_log. `exit_status` (-1: unknown) fills
  // exit_code.
  void sendMessageForProcessToPushLog(int32_t type, int32_t ppid, int32_t pid, int32_t ptgid,
                                      const char* uid, const char* pname, const char* executable,
                                      const char* cwd, const char* cmdline, const char* event_time,
                                      int32_t tz_hours, int32_t exit_status = -1);

  // --- File access records ---------------------------------------------------------------------

  // Records one access of a watched process; queues an "FA" record at the first read and at the
  // first write of each path. `path` is already escaped for JSON by the decoder (the key and the
  // record's text); `named_path` is the same path as the program named it (unescaped; null: the
  // empty text), which the process's patterns_to_drop are tested against. Accesses whose named
  // path contains one of them, and accesses of a pid without an entry, are logged and skipped.
  // `fd` is only logged.
  void insertFileAccessLog(int32_t pid, const char* path, int32_t fd, bool isRead, const char* time,
                           int32_t tz_hours, const char* named_path);
  // Builds one "FA" record (kind 1 READ, 16 WRITE, else an empty type) and appends it to
  // push_log. update: 0 for a first access, 1 for the closing write record.
  void sendMessageForFileAccessToPushLog(int32_t kind, int32_t pid, const char* path,
                                         const char* event_time, int32_t tz_hours, int32_t update);

  // --- Upload, spool and the dispatcher loop --------------------------------------------------

  // The dispatcher thread's loop: a retirement pass every 5th pass; the spool re-send and the
  // twelve-hour session renewal every 500th; one batch of up to 200 records per pass when any are
  // queued, then a 2 ms pause only when fewer than 200 are left (a backlog goes out back to back);
  // 30 ms after a pass that found nothing. Returns on the first pass that finds push_log empty
  // after StopDispatcher has asked it to finish. Every request of the stop shares the stop's
  // time budget (StopBudget); once a post has timed out after the stop request, or the budget is
  // spent, the rest of the queue goes to the spool without posting. A post that fails fast (an
  // answer 5xx, a refused connection) does not: the next batch is posted.
  void Dispatcher();
  // Tracking-run thread, once, while the loop runs: begins the stop's time budget, closes every
  // watched process that has not exited yet (end time now, queued for retirement), retires them
  // all at once, then tells the loop to finish. Processes that already exited keep their exit time
  // and their one queued retirement.
  void StopDispatcher();
  // StopDispatcher has told the loop to finish. Any thread.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // Appends one spool line (count, blank, records, line feed), durable on return; false (logged)
  // when it cannot be written. Dispatcher thread.
  bool appendToFileLog(int32_t count, const std::string& records);
  // Re-sends the spool file (see EventSpool::ProcessFileLog) and counts what it did. Dispatcher
  // thread.
  void ProcessFileLog();
  // The spool file, "file_log.txt" in the working directory unless set; set before Dispatcher
  // starts. The quarantine file lies beside it.
  void set_spool_path(const std::string& path) { spool_ = EventSpool(path); }
  // The spool file's size limit in bytes (0: none; see EventSpool::set_size_limit); set before
  // Dispatcher starts, after set_spool_path.
  void set_spool_limit(uint64_t bytes) { spool_.set_size_limit(bytes); }
  const EventSpool& spool() const { return spool_; }

  // --- Events the source missed ------------------------------------------------------------------
  // Counts events the run's source lost (a count of 0: not known, counted as one); they go to the
  // page with the delivery counts and into the run's totals. Any thread.
  void CountMissed(TrackedLoss loss, uint64_t count) { missed_.Add(loss, count); }
  MissedCounts missed() const { return missed_.Counts(); }

  // --- The record queue and the table, for tools of the run (tests, benchmarks) -------------

  // Appends finished record texts at the back of the queue, as the builders do.
  void QueueRecords(const std::vector<std::string>& records) QM_EXCLUDES(push_mutex_);
  // Takes every queued record text, oldest first.
  std::vector<std::string> TakeRecords() QM_EXCLUDES(push_mutex_);
  size_t QueuedRecords() QM_EXCLUDES(push_mutex_);
  // A copy of pid's entry, if it has one; the number of entries.
  std::optional<ProcessLog> FindProcessLog(int32_t pid) QM_EXCLUDES(logs_mutex_);
  size_t ProcessLogCount() QM_EXCLUDES(logs_mutex_);

 private:
  // Appends an owned copy of one record text at the back of the queue and wakes the loop.
  void QueueRecord(std::string record) QM_EXCLUDES(push_mutex_);
  // Waits until `ready` holds for the queue length or the stop, or `timeout` has passed.
  template <typename Ready>
  void WaitForRecords(std::chrono::milliseconds timeout, Ready ready) QM_EXCLUDES(push_mutex_);

  Mutex logs_mutex_;
  // pid -> entry, ascending; every field of every entry.
  std::map<int32_t, ProcessLog> process_logs_ QM_GUARDED_BY(logs_mutex_);
  Mutex push_mutex_ QM_ACQUIRED_AFTER(logs_mutex_);
  // Finished record texts, oldest first; each one complete JSON object.
  std::deque<std::string> push_log_ QM_GUARDED_BY(push_mutex_);
  // Signalled when a record is queued and when the stop is asked for.
  std::condition_variable_any records_changed_;

  // The batch step's progress and connection since the loop started. Dispatcher thread only.
  struct UploadTotals {
    int64_t records = 0;          // records taken from push_log
    int64_t bytes = 0;            // bytes of the batches the server accepted
    bool stop_timed_out = false;  // a post made after the stop request ran out of time
    HttpConnection connection;    // the loop's posts go over it; closed when the loop returns
  };
  // The batch step: takes up to 200 records from the front of push_log and posts them in one
  // envelope. A batch the server refuses for good goes to the quarantine file, one that fails for
  // now to the spool; what can be written to neither is counted lost. Reports progress to the log
  // and the page. While full batches wait (and no stop is under way) a few go out in one step, each
  // made while the one before it is answered. Returns the number of records left in push_log.
  size_t UploadBatch(UploadTotals& totals, bool stopping);
  // Up to 200 records from the front of push_log; none when `full_only` and fewer are queued.
  std::vector<std::string> TakeBatch(bool full_only) QM_EXCLUDES(push_mutex_);
  // Posts one batch, or spools or quarantines it as the answer (or the stop's budget) says. While
  // the server answers, `meanwhile` is run (may be empty).
  void SendBatch(UploadTotals& totals, bool stopping, const UploadEnvelope& batch,
                 const std::function<void()>& meanwhile);
  // Reports a batch of `n` records to the log and the page; returns the records left to send, those
  // queued and the `pending` ones already taken for the next batch.
  size_t ReportBatch(const UploadTotals& totals, int32_t n, size_t pending)
      QM_EXCLUDES(push_mutex_);
  // Keeps a batch that was not delivered: one spool line, or counted lost when it cannot be
  // written.
  void SpoolBatch(int32_t count, const std::string& records);
  // Moves what is still queued into the spool, 200 records a line. Called by the destructor.
  void SpoolLeftoverRecords();

  EventTrackerHelper* const helper_;        // the run's; null: none
  PageMessenger* const page_;               // null: no page messages
  EventSpool spool_;                        // dispatcher thread (the destructor after the loop)
  MissedEvents missed_;                     // counted on the source's thread, read on any
  DeliveryReport delivery_;                 // dispatcher thread (the destructor after the loop)
  std::atomic<bool> stop_{false};           // set by StopDispatcher: the loop is to finish
  std::atomic<bool> loop_returned_{false};  // set by Dispatcher when it returns
  int64_t spool_dropped_ = 0;               // dispatcher thread: records the full spool dropped
  // For the run's totals, counted by the record builders on any thread: processes whose creation
  // was recorded (a fork and the exec that follows it are one process), and file records.
  std::atomic<int64_t> processes_{0};
  std::atomic<int64_t> file_records_{0};
  StopBudget::Hold stop_hold_;  // taken by StopDispatcher, released by the destructor
};
