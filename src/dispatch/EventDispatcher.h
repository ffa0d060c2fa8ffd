// The per-run record builder: one ProcessLog per watched process, and the queue of finished JSON
// record texts ("P" for processes, "FA" for file accesses) waiting for upload.
//
// One instance lives for one tracking run: the dispatcher thread creates it and publishes it
// through g_pEventDispatcher; the run destroys it after the dispatcher loop has ended.
//
// Threads: the event callback thread (createProcessLog through AddActiveProcess, getPtgid,
// insertProcessLog, insertFileAccessLog), the dispatcher thread (FlushProcessLog through the
// retirement pass; takes texts from push_log) and the tracking-run thread (stopping).
//
// Locks of the global table: 4 guards process_logs and everything inside it, 3 guards push_log.
// Records are queued while lock 4 is held, so lock 4 is taken before lock 3, never inside it.
//
// Texts are NUL-terminated byte strings the caller keeps; a null pointer is an absent text.
// Every record queued is a valid JSON object: an escaped field longer than 4095 bytes, or a
// record longer than 8191 bytes, is cut at an escape and character boundary and the cut logged.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
  int32_t tz_hours = 0;
  std::vector<std::string> patterns_to_drop;  // path substrings never recorded for this process
  std::map<std::string, FileAccessLog> file_access_logs;  // key: the path as the decoder gave it
};

class EventDispatcher {
 public:
  // Clears g_bDispatcherStop so that a new run's loop does not finish at once.
  EventDispatcher();
  // Drops the table and whatever is still queued; nothing is sent.
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // --- Process records -------------------------------------------------------------------------

  // New entry for pid, rooted at the parent's ptgid when the parent has an entry, else at pid.
  // An existing entry under pid is replaced. Called by AddActiveProcess under lock 1.
  void createProcessLog(int32_t pid, int32_t ppid);
  // The ptgid of pid's entry; a pid without an entry gets an empty one and 0 is returned.
  int32_t getPtgid(int32_t pid);
  // type 256/16: fills the entry, queues the EXEC/FORK record and derives patterns_to_drop from
  // cmdline. type 4096: stamps end_time; the EXIT record follows at FlushProcessLog. A pid without
  // an entry is logged and skipped. `ptgid` is only logged.
  void insertProcessLog(int32_t type, int32_t ppid, int32_t pid, int32_t ptgid, const char* uid,
                        const char* pname, const char* executable, const char* cwd,
                        const char* cmdline, const char* time, int32_t tz_hours);
  // Closes pid's entry: queues the update-1 WRITE records of its paths and, when its creation was
  // recorded, its EXIT record; then removes it. A missing entry is logged and skipped.
  void FlushProcessLog(int32_t pid, bool isExitGroup);
  // Builds one "P" record (256 EXEC, 16 FORK, 4096 EXIT; other codes build nothing) with the
  // session id current now, and appends it to push_log.
  void sendMessageForProcessToPushLog(int32_t type, int32_t ppid, int32_t pid, int32_t ptgid,
                                      const char* uid, const char* pname, const char* executable,
                                      const char* cwd, const char* cmdline, const char* event_time,
                                      int32_t tz_hours);

  // --- File access records ---------------------------------------------------------------------

  // Records one access of a watched process; queues an "FA" record at the first read and at the
  // first write of each path. `path` is already escaped for JSON by the decoder. Accesses whose
  // path contains one of the process's patterns_to_drop, and accesses of a pid without an entry,
  // are logged and skipped. `fd` is only logged.
  void insertFileAccessLog(int32_t pid, const char* path, int32_t fd, bool isRead, const char* time,
                           int32_t tz_hours);
  // Builds one "FA" record (kind 1 READ, 16 WRITE, else an empty type) and appends it to
  // push_log. update: 0 for a first access, 1 for the closing write record.
  void sendMessageForFileAccessToPushLog(int32_t kind, int32_t pid, const char* path,
                                         const char* event_time, int32_t tz_hours, int32_t update);

  // Finished record texts, oldest first; each one complete JSON object. Guarded by lock 3.
  std::deque<std::string> push_log;
  // pid -> entry, ascending. Guarded by lock 4, which covers every field of every entry.
  std::map<int32_t, ProcessLog> process_logs;

 private:
  // Appends an owned copy of one record text at the back of push_log under lock 3.
  void QueueRecord(std::string record);
};
