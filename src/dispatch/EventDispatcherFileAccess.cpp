// File access records of the EventDispatcher: the per-path first-read / first-write rules and
// the "FA" record.
#include <utility>

#include "common/CText.h"
#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "dispatch/EventDispatcher.h"
#include "dispatch/RecordText.h"
#include "session/SessionState.h"
#include "tracking/EventTrackerHelper.h"

namespace {

const char* AccessTypeText(int32_t kind) {
  switch (kind) {
    case kFileAccessRead:
      return "READ";
    case kFileAccessWrite:
      return "WRITE";
    default:
      return "";
  }
}

// The "FA" record, byte for byte as the server reads it. Values are already escaped.
std::string FormatFileAccessRecord(long sid, const char* type, int32_t pid,
                                   const std::string& filepath, const std::string& event_time,
                                   int32_t tz_hours, int32_t update) {
  std::string r;
  r.reserve(192 + filepath.size() + event_time.size());
  r += "{\"mode\": \"FA\", \"sid\": \"" + std::to_string(sid) + "\", \"type\": \"" + type +
       "\", \"pid\": \"" + std::to_string(pid) + "\", \"filepath\": \"";
  r += filepath;
  r += "\", \"fd\": \"-1\", \"accessmask\": \"\",\"event_time\": \"";
  r += event_time;
  r += "\", \"tz_hours\": \"" + std::to_string(tz_hours) + "\", \"update\": \"" +
       std::to_string(update) + "\"}";
  return r;
}

}  // namespace

void EventDispatcher::insertFileAccessLog(int32_t pid, const char* path, int32_t fd, bool isRead,
                                          const char* time, int32_t tz_hours,
                                          const char* named_path) {
  DebugLog(3,
           "[TRACKER] EventDispatcher::insertFileAccessLog() pid[%d] path[%s] fd[%d] isRead[%d] "
           "time[%s] tz_hours[%d]",
           pid, OrEmpty(path), fd, isRead ? 1 : 0, OrEmpty(time), tz_hours);
  const std::string key = OrEmpty(path);
  bool record_due = false;
  {
    MutexLock lock(logs_mutex_);
    auto it = process_logs_.find(pid);
    if (it == process_logs_.end()) {
      DebugLog(3, "[TRACKER] [ERROR] EventDispatcher::insertFileAccessLog() pid[%d] no such pid",
               pid);
      return;
    }
    ProcessLog& entry = it->second;
    DebugLog(3, "[TRACKER] EventDispatcher::insertFileAccessLog() - patterns_to_drop.size[%d]",
             static_cast<int>(entry.patterns_to_drop.size()));
    // The patterns come from the command line, which names paths as the program does.
    if (EventTrackerHelper::isDroppedByPattern(named_path, entry.patterns_to_drop)) {
      DebugLog(3,
               "[TRACKER] EventDispatcher::insertFileAccessLog() - DROPPED from LOG by pattern - "
               "path[%s]",
               key.c_str());
      return;
    }
    auto access = entry.file_access_logs.find(key);
    if (access == entry.file_access_logs.end()) {
      DebugLog(3, "[TRACKER] EventDispatcher::insertFileAccessLog() pid[%d] add path[%s]", pid,
               key.c_str());
      FileAccessLog added;
      if (isRead) {
        added.first_read_time = CopyOf(time);
        added.last_read_time = CopyOf(time);
      } else {
        added.first_write_time = CopyOf(time);
        added.last_write_time = CopyOf(time);
      }
      added.tz_hours = tz_hours;
      entry.file_access_logs.emplace(key, std::move(added));
      record_due = true;
    } else {
      DebugLog(3, "[TRACKER] EventDispatcher::insertFileAccessLog() pid[%d] update path[%s]", pid,
               key.c_str());
      FileAccessLog& known = access->second;
      auto& first = isRead ? known.first_read_time : known.first_write_time;
      auto& last = isRead ? known.last_read_time : known.last_write_time;
      if (first) {
        last = CopyOf(time);
      } else {
        // The first access of this kind: its record goes out now, the latest time waits for
        // a repeat (so a path first read, then written once, has no closing write record).
        first = CopyOf(time);
        record_due = true;
      }
    }
  }
  if (record_due) {
    sendMessageForFileAccessToPushLog(isRead ? kFileAccessRead : kFileAccessWrite, pid, key.c_str(),
                                      time, tz_hours, 0);
  }
}

void EventDispatcher::sendMessageForFileAccessToPushLog(int32_t kind, int32_t pid, const char* path,
                                                        const char* event_time, int32_t tz_hours,
                                                        int32_t update) {
  const char* type_text = AccessTypeText(kind);
  const long sid = GetSessionState().sid.load();
  DebugLog(3,
           "[TRACKER] EventDispatcher::sendMessageForFileAccessToPushLog() - sid[%ld] type[%s] "
           "pid[%d] path[%s] event_time[%s] tz_hours[%d]",
           sid, type_text, pid, OrEmpty(path), OrEmpty(event_time), tz_hours);

  std::string filepath = OrEmpty(path);  // escaped by the decoder
  // Not escaped upstream; a no-op for real time texts, and a stray quote cannot break the record.
  std::string esc_time = JsonEscape(event_time);
  auto build = [&] {
    return FormatFileAccessRecord(sid, type_text, pid, filepath, esc_time, tz_hours, update);
  };
  std::string record = build();
  RecordField fields[] = {{"filepath", &filepath}, {"event_time", &esc_time}};
  FitRecord("EventDispatcher::sendMessageForFileAccessToPushLog()", record, kMaxRecord, fields,
            sizeof(fields) / sizeof(fields[0]), build);
  file_records_.fetch_add(1, std::memory_order_relaxed);
  QueueRecord(std::move(record));
}
