#include "tracking/EventRouter.h"

#include <cstring>
#include <optional>
#include <string>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "common/TimeStamp.h"
#include "dispatch/EventDispatcher.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/MissedEvents.h"

namespace {

// Field sizes, terminator included.
constexpr size_t kTimeSize = 64;
constexpr size_t kValueSize = 8192;  // as a tag value of the rendered XML
constexpr size_t kNameSize = 1024;
constexpr size_t kExecutableSize = 1024;

// The error a source reports when it has lost records.
constexpr uint32_t kEventsMissed = 15011;

const char* TextName(TrackedText which) {
  switch (which) {
    case TrackedText::kTime:
      return "TimeCreated";
    case TrackedText::kUserName:
      return "SubjectUserName";
    case TrackedText::kImage:
      return "NewProcessName";
    case TrackedText::kCommandLine:
      return "CommandLine";
    case TrackedText::kPath:
      return "ObjectName";
    case TrackedText::kStartedAs:
      return "started as";
  }
  return "";
}

void LogCut(const TrackedEvent& event, const char* field, size_t limit) {
  DebugLog(3, "[CEF] DecodeEvent() event[%u] %s cut to %zu bytes", TrackedEventId(event.kind),
           field, limit);
}

// The text into out[size], cut and logged when it does not fit.
void Text(const TrackedEvent& event, TrackedText which, char* out, size_t size) {
  bool cut = false;
  event.text->Copy(which, out, size, &cut);
  if (cut) LogCut(event, TextName(which), size - 1);
}

// The command line into out[size]; one too long for it ends with the cut mark, as the live
// sources end the lines they had to cut.
void CommandLine(const TrackedEvent& event, char* out, size_t size) {
  bool cut = false;
  event.text->Copy(TrackedText::kCommandLine, out, size, &cut);
  if (!cut) return;
  LogCut(event, TextName(TrackedText::kCommandLine), size - 1);
  std::string line(out);
  MarkTextCut(line, size - 1, true);
  std::memcpy(out, line.c_str(), line.size() + 1);
}

// Copies an escaped path into its field; one too long keeps its start and its file name, with
// the cut mark in place of the middle.
void PathField(const TrackedEvent& event, std::string escaped, char* out, size_t size) {
  if (CutEscapedPathInMiddle(escaped, size - 1)) LogCut(event, "path", size - 1);
  std::memcpy(out, escaped.c_str(), escaped.size() + 1);
}

// Copies an escaped text into its field, cut at an escape and character boundary.
void EscapedField(const TrackedEvent& event, const char* field, std::string escaped, char* out,
                  size_t size) {
  if (CutEscapedText(escaped, size - 1)) LogCut(event, field, size - 1);
  std::memcpy(out, escaped.c_str(), escaped.size() + 1);
}

// The file name of a path: what follows the last separator (a backslash in Windows paths, a
// slash in Linux ones).
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

// A program's name as the patterns see it: escaped, cut to its field.
std::string PatternName(const char* path) {
  std::string name = JsonEscapePath(BaseName(path));
  CutEscapedText(name, kNameSize - 1);
  return name;
}

enum class Watch { kNo, kJoin, kRoot };

// The decision for a new program: never watched when its name is on the no-trace list; a member
// of its parent's tree when the parent is watched; the root of a tree of its own when its name, or
// the name it was started under (a script, a symlink), passes the process patterns.
Watch Decide(const EventTrackerHelper& helper, const char* name, const char* started_name,
             bool parent_watched) {
  if (helper.IsNoTraceProcess(name)) return Watch::kNo;
  if (parent_watched) return Watch::kJoin;
  if (helper.matchRegExPattern(true, name)) return Watch::kRoot;
  if (*started_name != '\0' && std::strcmp(started_name, name) != 0 &&
      helper.matchRegExPattern(true, started_name))
    return Watch::kRoot;
  return Watch::kNo;
}

int32_t TzHours() {
  int32_t tz_hours = 0;
  GetTimeStamp(nullptr, &tz_hours);
  return tz_hours;
}

}  // namespace

unsigned TrackedEventId(TrackedEventKind kind) {
  switch (kind) {
    case TrackedEventKind::kProcessCreated:
      return 4688;
    case TrackedEventKind::kProcessExited:
      return 4689;
    case TrackedEventKind::kFileAccessed:
      return 4663;
    case TrackedEventKind::kEventsLost:
      return 0;
  }
  return 0;
}

void EventRouter::Route(const TrackedEvent& event) {
  switch (event.kind) {
    case TrackedEventKind::kProcessCreated:
      ProcessCreated(event);
      return;
    case TrackedEventKind::kProcessExited:
      ProcessExited(event);
      return;
    case TrackedEventKind::kFileAccessed:
      FileAccessed(event);
      return;
    case TrackedEventKind::kEventsLost:
      return;  // logged by RouteTrackedEvent, run or no run
  }
}

void EventRouter::ProcessCreated(const TrackedEvent& event) {
  char time[kTimeSize];
  char uid[kValueSize];
  char value[kValueSize];
  char name[kNameSize];
  char executable[kExecutableSize];
  Text(event, TrackedText::kTime, time, sizeof(time));
  Text(event, TrackedText::kUserName, uid, sizeof(uid));
  Text(event, TrackedText::kImage, value, sizeof(value));
  EscapedField(event, "name", JsonEscapePath(BaseName(value)), name, sizeof(name));
  // The executable is the whole path, cut to its own field.
  Text(event, TrackedText::kImage, executable, sizeof(executable));

  const int32_t pid = event.pid;
  const int32_t ppid = event.ppid;
  // An exec in place goes on in the tree of the program it replaces, whatever its own name and
  // whoever its parent is now (a root's parent is outside the tree; an orphan's is init). The
  // tree is read before the old program's entry is closed below.
  int32_t replaced_tree = -1;
  if (event.exec_in_place && helper_.IsActiveProcess(pid)) {
    if (std::optional<ProcessLog> replaced = dispatcher_.FindProcessLog(pid))
      replaced_tree = replaced->ptgid;
  }
  // Whatever becomes of the new process, an old one that exited under the same pid is over.
  helper_.RetireReusedPid(pid);
  Text(event, TrackedText::kStartedAs, value, sizeof(value));
  const std::string started_name = PatternName(value);
  const bool in_tree = replaced_tree >= 0 || helper_.IsActiveProcess(ppid);
  int32_t ptgid;
  switch (Decide(helper_, name, started_name.c_str(), in_tree)) {
    case Watch::kJoin:
      ptgid = replaced_tree >= 0 ? replaced_tree : dispatcher_.getPtgid(ppid);
      break;
    case Watch::kRoot:
      ptgid = pid;  // the process starts a tree of its own
      break;
    case Watch::kNo:
    default:
      return;
  }
  if (ptgid < 0) return;
  char cmdline[kValueSize];
  CommandLine(event, cmdline, sizeof(cmdline));
  helper_.AddActiveProcess(pid, ppid);
  if (replaced_tree >= 0) dispatcher_.JoinTree(pid, replaced_tree);
  if (event.texts_unread) {
    DebugLog(3, "[CEF] [ERROR] DecodeEvent() pid[%d] ended before its command line was read", pid);
    dispatcher_.CountMissed(TrackedLoss::kProcessGone, 1);
  }
  dispatcher_.insertProcessLog(kProcessExec, ppid, pid, ptgid, uid, name, executable, nullptr,
                               cmdline, time, TzHours());
}

void EventRouter::ProcessExited(const TrackedEvent& event) {
  const int32_t pid = event.pid;
  if (!helper_.IsActiveProcess(pid)) return;
  char time[kTimeSize];
  char uid[kValueSize];
  Text(event, TrackedText::kTime, time, sizeof(time));
  Text(event, TrackedText::kUserName, uid, sizeof(uid));
  const int32_t tz_hours = TzHours();
  // Stamped and queued in one step: a stop in between would find the process exited but not
  // queued, and close it never.
  helper_.MarkProcessExit(pid, [&] {
    dispatcher_.insertProcessLog(kProcessExit, 0, pid, -1, uid, nullptr, nullptr, nullptr, nullptr,
                                 time, tz_hours);
    if (event.exit_status >= 0) dispatcher_.StampExitStatus(pid, event.exit_status);
  });
}

void EventRouter::FileAccessed(const TrackedEvent& event) {
  // Most accesses come from processes nobody watches: the path and time are read only for a
  // watched process.
  const int32_t pid = event.pid;
  if (!helper_.IsActiveProcess(pid)) return;
  bool is_read;
  if ((event.access_mask & kAccessReadData) != 0) {
    is_read = true;  // read data; a mask with both bits counts as a read
  } else if ((event.access_mask & kAccessWriteData) != 0) {
    is_read = false;  // write data
  } else {
    return;
  }
  // Patterns see the path as the program named it; only a path that passes is escaped, once,
  // for its record.
  char named[kValueSize];
  Text(event, TrackedText::kPath, named, sizeof(named));
  if (!helper_.matchRegExPattern(false, named)) return;
  char path[kNameSize];
  PathField(event, JsonEscape(named), path, sizeof(path));
  char time[kTimeSize];
  Text(event, TrackedText::kTime, time, sizeof(time));
  dispatcher_.insertFileAccessLog(pid, path, -1, is_read, time, TzHours(), named);
}

bool WouldWatchProgram(const EventTrackerHelper& helper, const char* image, const char* started_as,
                       bool parent_watched) {
  const std::string name = PatternName(image);
  const std::string started_name = PatternName(started_as);
  return Decide(helper, name.c_str(), started_name.c_str(), parent_watched) != Watch::kNo;
}

void RouteTrackedEvent(const TrackedEvent& event, EventTrackerHelper* helper,
                       EventDispatcher* dispatcher) {
  if (event.kind == TrackedEventKind::kEventsLost) {
    if (event.pid != 0 && (helper == nullptr || !helper->IsActiveProcess(event.pid))) {
      // Lost events of a process nobody watches: nothing of the run's is missing.
      DebugLog(3, "[CEF] DecodeEvent() pid[%d] unwatched, events lost (%s)", event.pid,
               TrackedLossName(event.loss));
      return;
    }
    if (event.error == kEventsMissed) {
      DebugLog(3,
               "[CEF] [ERROR] The subscription callback was notified that event records are "
               "missing.");
    } else {
      DebugLog(3, "[CEF] [ERROR] The subscription callback received the following Win32 error: %lu",
               static_cast<unsigned long>(event.error));
    }
    // Missed records count against the run; other errors of the subscription lose nothing.
    if (dispatcher != nullptr && event.error == kEventsMissed)
      dispatcher->CountMissed(event.loss, event.lost_count);
    return;
  }
  if (helper == nullptr || dispatcher == nullptr) {
    DebugLog(3, "[CEF] [ERROR] DecodeEvent() event[%u] ignored: no tracking run",
             TrackedEventId(event.kind));
    return;
  }
  EventRouter(*helper, *dispatcher).Route(event);
}
