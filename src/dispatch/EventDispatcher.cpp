#include "dispatch/EventDispatcher.h"

#include <iterator>
#include <utility>

#include "common/CText.h"
#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "dispatch/RecordText.h"
#include "session/SessionState.h"
#include "tracking/EventTrackerHelper.h"

namespace {

const char* OrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

const char* ProcessTypeText(int32_t type) {
  switch (type) {
    case kProcessExec:
      return "EXEC";
    case kProcessFork:
      return "FORK";
    case kProcessExit:
      return "EXIT";
    default:
      return nullptr;
  }
}

// The "P" record, byte for byte as the server reads it. Values are already escaped.
std::string FormatProcessRecord(long sid, const char* type, int32_t ppid, int32_t ptgid,
                                int32_t pid, const std::string& pname,
                                const std::string& executable, const std::string& cwd,
                                const std::string& cmdline, const std::string& ids,
                                const std::string& exit_code, const std::string& event_time,
                                int32_t tz_hours) {
  std::string r;
  r.reserve(256 + 2 * pname.size() + executable.size() + cwd.size() + cmdline.size() + ids.size() +
            event_time.size());
  r += "{\"mode\": \"P\", \"sid\": \"" + std::to_string(sid) + "\", \"type\": \"" + type +
       "\", \"ppid\": \"" + std::to_string(ppid) + "\", \"ptgid\": \"" + std::to_string(ptgid) +
       "\", \"pid\": \"" + std::to_string(pid) + "\", \"tgid\": \"\",\"pname\": \"";
  r += pname;
  r += "\", \"comm\": \"";
  r += pname;
  r += "\", \"executable\": \"";
  r += executable;
  r += "\", \"cwd\": \"";
  r += cwd;
  r += "\", \"cmdline\": \"";
  r += cmdline;
  r += "\", \"ids\": \"";
  r += ids;
  r += "\", \"exit_code\": \"";
  r += exit_code;
  r += "\", \"event_time\": \"";
  r += event_time;
  r += "\", \"tz_hours\": \"" + std::to_string(tz_hours) + "\"}";
  return r;
}

}  // namespace

EventDispatcher::EventDispatcher(EventTrackerHelper* helper, PageMessenger* page)
    : helper_(helper), page_(page), delivery_(page, &missed_) {}

EventDispatcher::~EventDispatcher() {
  if (loop_returned_.load(std::memory_order_acquire)) {
    SpoolLeftoverRecords();
    delivery_.Flush();
  }
  RunTotals totals = delivery_.totals();
  totals.processes = processes_.load();
  totals.spool_dropped = spool_dropped_;
  totals.missed = missed_.Counts();
  totals.file_records = file_records_.load();
  SetLastRunTotals(totals);
}

void EventDispatcher::QueueRecord(std::string record) {
  {
    MutexLock lock(push_mutex_);
    push_log_.push_back(std::move(record));
  }
  records_changed_.notify_one();
}

void EventDispatcher::QueueRecords(const std::vector<std::string>& records) {
  {
    MutexLock lock(push_mutex_);
    push_log_.insert(push_log_.end(), records.begin(), records.end());
  }
  records_changed_.notify_one();
}

std::vector<std::string> EventDispatcher::TakeRecords() {
  MutexLock lock(push_mutex_);
  std::vector<std::string> out(std::make_move_iterator(push_log_.begin()),
                               std::make_move_iterator(push_log_.end()));
  push_log_.clear();
  return out;
}

size_t EventDispatcher::QueuedRecords() {
  MutexLock lock(push_mutex_);
  return push_log_.size();
}

std::optional<ProcessLog> EventDispatcher::FindProcessLog(int32_t pid) {
  MutexLock lock(logs_mutex_);
  auto it = process_logs_.find(pid);
  if (it == process_logs_.end()) return std::nullopt;
  return it->second;
}

size_t EventDispatcher::ProcessLogCount() {
  MutexLock lock(logs_mutex_);
  return process_logs_.size();
}

void EventDispatcher::createProcessLog(int32_t pid, int32_t ppid) {
  MutexLock lock(logs_mutex_);
  auto parent = process_logs_.find(ppid);
  ProcessLog entry;
  entry.ppid = ppid;
  entry.ptgid = parent != process_logs_.end() ? parent->second.ptgid : pid;
  process_logs_[pid] = std::move(entry);
}

void EventDispatcher::JoinTree(int32_t pid, int32_t ptgid) {
  MutexLock lock(logs_mutex_);
  auto it = process_logs_.find(pid);
  if (it != process_logs_.end()) it->second.ptgid = ptgid;
}

int32_t EventDispatcher::getPtgid(int32_t pid) {
  MutexLock lock(logs_mutex_);
  return process_logs_[pid].ptgid;
}

void EventDispatcher::insertProcessLog(int32_t type, int32_t ppid, int32_t pid, int32_t ptgid,
                                       const char* uid, const char* pname, const char* executable,
                                       const char* cwd, const char* cmdline, const char* time,
                                       int32_t tz_hours) {
  if (type == kProcessExit) {
    DebugLog(2, "[TRACKER] EventDispatcher::insertProcessLog() type[%d] pid[%d] time[%s]", type,
             pid, OrEmpty(time));
    MutexLock lock(logs_mutex_);
    auto it = process_logs_.find(pid);
    if (it == process_logs_.end()) {
      DebugLog(2, "[TRACKER] [ERROR] EventDispatcher::insertProcessLog() pid[%d] - no such pid",
               pid);
      return;
    }
    it->second.end_time = CopyOf(time);
    return;
  }
  if (type != kProcessExec && type != kProcessFork) {
    DebugLog(
        3, "[TRACKER] [ERROR] EventDispatcher::insertProcessLog() pid[%d] type[%d] - unknown type",
        pid, type);
    return;
  }

  DebugLog(2,
           "[TRACKER] EventDispatcher::insertProcessLog() type[%d] ppid[%d] pid[%d] ptgid[%d] "
           "uid[%s] pname[%s] executable[%s] cwd[%s] cmdline[%s] time[%s] tz_hours[%d]",
           type, ppid, pid, ptgid, OrEmpty(uid), OrEmpty(pname), OrEmpty(executable), OrEmpty(cwd),
           OrEmpty(cmdline), OrEmpty(time), tz_hours);
  MutexLock lock(logs_mutex_);
  auto it = process_logs_.find(pid);
  if (it == process_logs_.end()) {
    DebugLog(3, "[TRACKER] EventDispatcher::insertProcessLog() process_log doesn't exist...");
    return;
  }
  ProcessLog& entry = it->second;
  // An exec after a fork, or in place, goes on in the same entry: the same process.
  if (!entry.exec_sent) processes_.fetch_add(1, std::memory_order_relaxed);
  entry.exec_sent = true;
  entry.ppid = ppid;
  entry.uid = CopyOf(uid);
  entry.pname = CopyOf(pname);
  entry.executable = CopyOf(executable);
  entry.cwd = CopyOf(cwd);
  entry.cmdline = CopyOf(cmdline);
  entry.tz_hours = tz_hours;
  entry.end_time.reset();
  sendMessageForProcessToPushLog(type, ppid, pid, entry.ptgid, uid, pname, executable, cwd, cmdline,
                                 time, tz_hours);
  if (helper_ != nullptr) {
    helper_->getPatternsFromCmdline(cmdline, entry.patterns_to_drop);
  } else {
    DebugLog(3,
             "[TRACKER] [ERROR] EventDispatcher::insertProcessLog() pid[%d] - no "
             "EventTrackerHelper, no patterns_to_drop",
             pid);
  }
}

void EventDispatcher::StampExitStatus(int32_t pid, int32_t status) {
  MutexLock lock(logs_mutex_);
  auto it = process_logs_.find(pid);
  if (it != process_logs_.end()) it->second.exit_status = status;
}

void EventDispatcher::FlushProcessLog(int32_t pid, bool isExitGroup) {
  MutexLock lock(logs_mutex_);
  auto it = process_logs_.find(pid);
  if (it == process_logs_.end()) {
    DebugLog(3, "[TRACKER] [ERROR] EventDispatcher::FlushProcessLog() pid[%d] no such pid", pid);
    return;
  }
  ProcessLog& entry = it->second;
  DebugLog(3,
           "[TRACKER] EventDispatcher::FlushProcessLog() pid[%d] ptgid[%d] tgid[%d] "
           "isExitGroup[%d]",
           pid, entry.ptgid, pid, isExitGroup ? 1 : 0);
  for (const auto& [path, access] : entry.file_access_logs) {
    DebugLog(3,
             "[TRACKER] EventDispatcher::FlushProcessLog()  - path[%s] read[%s][%s] "
             "write[%s][%s]",
             path.c_str(), OrEmpty(OrNull(access.first_read_time)),
             OrEmpty(OrNull(access.last_read_time)), OrEmpty(OrNull(access.first_write_time)),
             OrEmpty(OrNull(access.last_write_time)));
    if (access.last_write_time) {
      sendMessageForFileAccessToPushLog(kFileAccessWrite, pid, path.c_str(),
                                        access.last_write_time->c_str(), access.tz_hours, 1);
    }
  }
  entry.file_access_logs.clear();
  if (entry.exec_sent) {
    DebugLog(3, "[TRACKER] EventDispatcher::flushProcessLog() pid[%d] pname[%s] exec[%s] send EXIT",
             pid, OrEmpty(OrNull(entry.pname)), OrEmpty(OrNull(entry.executable)));
    sendMessageForProcessToPushLog(kProcessExit, entry.ppid, pid, entry.ptgid, OrNull(entry.uid),
                                   OrNull(entry.pname), OrNull(entry.executable), OrNull(entry.cwd),
                                   OrNull(entry.cmdline), OrNull(entry.end_time), entry.tz_hours,
                                   entry.exit_status.value_or(-1));
  }
  process_logs_.erase(it);
  DebugLog(3, "[TRACKER] EventDispatcher::FlushProcessLog() pid[%d] finish", pid);
}

void EventDispatcher::sendMessageForProcessToPushLog(int32_t type, int32_t ppid, int32_t pid,
                                                     int32_t ptgid, const char* uid,
                                                     const char* pname, const char* executable,
                                                     const char* cwd, const char* cmdline,
                                                     const char* event_time, int32_t tz_hours,
                                                     int32_t exit_status) {
  const char* type_text = ProcessTypeText(type);
  if (type_text == nullptr) {
    return;
  }
  const long sid = GetSessionState().sid.load();
  DebugLog(3,
           "[TRACKER] EventDispatcher::sendMessageForProcessToPushLog() - sid[%ld] type[%s] "
           "ppid[%d] pid[%d] ptgid[%d] uid[%s] pname[%s] executable[%s] cwd[%s] cmdline[%s] "
           "event_time[%s] tz_hours[%d]",
           sid, type_text, ppid, pid, ptgid, OrEmpty(uid), OrEmpty(pname), OrEmpty(executable),
           OrEmpty(cwd), OrEmpty(cmdline), OrEmpty(event_time), tz_hours);

  std::string esc_cmdline = JsonEscape(cmdline);
  std::string esc_executable = JsonEscape(executable);
  std::string esc_cwd = JsonEscape(cwd);
  // The user name and the event time are not escaped by anyone upstream; for every value they
  // really take escaping changes nothing, and it keeps a stray quote from breaking the record.
  std::string esc_ids = JsonEscape(uid);
  std::string esc_time = JsonEscape(event_time);
  std::string esc_pname = OrEmpty(pname);  // escaped by the decoder

  const char* kWhere = "EventDispatcher::sendMessageForProcessToPushLog()";
  CutFieldToLimit(kWhere, "executable", esc_executable, kMaxEscapedField);
  CutFieldToLimit(kWhere, "cwd", esc_cwd, kMaxEscapedField);
  CutFieldToLimit(kWhere, "cmdline", esc_cmdline, kMaxEscapedCommandLine);

  const std::string exit_code = exit_status >= 0 ? std::to_string(exit_status) : std::string();
  auto build = [&] {
    return FormatProcessRecord(sid, type_text, ppid, ptgid, pid, esc_pname, esc_executable, esc_cwd,
                               esc_cmdline, esc_ids, exit_code, esc_time, tz_hours);
  };
  std::string record = build();
  // Shorten the longest-running values first until the record fits its field.
  RecordField fields[] = {{"cmdline", &esc_cmdline}, {"executable", &esc_executable},
                          {"cwd", &esc_cwd},         {"ids", &esc_ids},
                          {"event_time", &esc_time}, {"pname", &esc_pname}};
  FitRecord(kWhere, record, kMaxProcessRecord, fields, sizeof(fields) / sizeof(fields[0]), build);

  DebugLog(3, "%s", record.c_str());
  QueueRecord(std::move(record));
}
