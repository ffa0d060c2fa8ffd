#include "eventlog/EventDecoder.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "common/TimeStamp.h"
#include "dispatch/EventDispatcher.h"
#include "eventlog/EventFieldScanner.h"
#include "eventlog/TagValue.h"
#include "eventlog/TextConvert.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/RunState.h"

namespace {

// Field sizes, terminator included.
constexpr size_t kTimeSize = 64;
constexpr size_t kNameSize = 1024;
constexpr size_t kExecutableSize = 1024;

// One decoding: the scanned text and the run's objects.
struct Decoding {
  const EventFieldScanner& scan;
  uint32_t event_id;
  EventTrackerHelper* helper;
  EventDispatcher* dispatcher;
};

const char* TagName(EventTag tag) {
  switch (tag) {
    case EventTag::kEventId:
      return "EventID";
    case EventTag::kTimeCreated:
      return "TimeCreated";
    case EventTag::kSubjectUserName:
      return "SubjectUserName";
    case EventTag::kNewProcessId:
      return "NewProcessId";
    case EventTag::kNewProcessName:
      return "NewProcessName";
    case EventTag::kProcessId:
      return "ProcessId";
    case EventTag::kCommandLine:
      return "CommandLine";
    case EventTag::kObjectName:
      return "ObjectName";
    case EventTag::kAccessMask:
      return "AccessMask";
  }
  return "";
}

void LogCut(const Decoding& d, const char* field, size_t limit) {
  DebugLog(3, "[CEF] DecodeEvent() event[%u] %s cut to %zu bytes", d.event_id, field, limit);
}

// The tag's value as UTF-8 in out[size], its entity and character references replaced by the
// characters they stand for; empty when the tag or its end is missing.
void Value(const Decoding& d, EventTag tag, char* out, size_t size) {
  const char16_t* b;
  const char16_t* e;
  if (!d.scan.Find(tag, &b, &e)) {
    out[0] = '\0';
    return;
  }
  bool cut = false;
  CopyXmlTextAsUtf8(b, e, out, size, &cut);
  if (cut) LogCut(d, TagName(tag), size - 1);
}

// The tag's hexadecimal value. False, with a log line, when the event cannot be used.
bool HexValue(const Decoding& d, EventTag tag, uint32_t* value) {
  const char16_t* b = nullptr;
  const char16_t* e = nullptr;
  if (d.scan.Find(tag, &b, &e) && ParseHexValue(b, e, value)) return true;
  char text[64] = "";
  if (b != nullptr) CopyUtf16AsUtf8(b, e, text, sizeof(text));
  DebugLog(3,
           "[CEF] [ERROR] DecodeEvent() event[%u] dropped: %s[%s] is not a 32-bit hexadecimal "
           "number",
           d.event_id, TagName(tag), text);
  return false;
}

// Copies an escaped text into its field, cut at an escape and character boundary.
void EscapedField(const Decoding& d, const char* field, std::string escaped, char* out,
                  size_t size) {
  if (CutEscapedText(escaped, size - 1)) LogCut(d, field, size - 1);
  std::memcpy(out, escaped.c_str(), escaped.size() + 1);
}

int32_t TzHours() {
  int32_t tz_hours = 0;
  GetTimeStamp(nullptr, &tz_hours);
  return tz_hours;
}

void ProcessCreated(const Decoding& d) {
  char time[kTimeSize];
  char uid[kTagValueSize];
  char value[kTagValueSize];
  char name[kNameSize];
  char executable[kExecutableSize];
  Value(d, EventTag::kTimeCreated, time, sizeof(time));
  Value(d, EventTag::kSubjectUserName, uid, sizeof(uid));
  uint32_t new_pid;
  uint32_t parent_pid;
  if (!HexValue(d, EventTag::kNewProcessId, &new_pid)) return;
  if (!HexValue(d, EventTag::kProcessId, &parent_pid)) return;
  Value(d, EventTag::kNewProcessName, value, sizeof(value));
  // The file name follows the last separator: a backslash in Windows paths, a slash in the paths
  // of the Linux source.
  const char* base = value;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  EscapedField(d, "name", JsonEscapePath(base), name, sizeof(name));
  // The executable is the whole path, cut to its own field.
  Value(d, EventTag::kNewProcessName, executable, sizeof(executable));

  const auto pid = static_cast<int32_t>(new_pid);
  const auto ppid = static_cast<int32_t>(parent_pid);
  // Whatever becomes of the new process, an old one that exited under the same pid is over.
  d.helper->RetireReusedPid(pid);
  if (d.helper->IsNoTraceProcess(name)) return;
  int32_t ptgid;
  if (d.helper->IsActiveProcess(ppid)) {
    ptgid = d.dispatcher->getPtgid(ppid);
  } else if (d.helper->matchRegExPattern(true, name)) {
    ptgid = pid;  // the process starts a tree of its own
  } else {
    return;
  }
  if (ptgid < 0) return;
  char cmdline[kTagValueSize];
  Value(d, EventTag::kCommandLine, cmdline, sizeof(cmdline));
  d.helper->AddActiveProcess(pid, ppid);
  d.dispatcher->insertProcessLog(kProcessExec, ppid, pid, ptgid, uid, name, executable, nullptr,
                                 cmdline, time, TzHours());
}

void ProcessExited(const Decoding& d) {
  uint32_t exit_pid;
  if (!HexValue(d, EventTag::kProcessId, &exit_pid)) return;
  const auto pid = static_cast<int32_t>(exit_pid);
  if (!d.helper->IsActiveProcess(pid)) return;
  char time[kTimeSize];
  char uid[kTagValueSize];
  Value(d, EventTag::kTimeCreated, time, sizeof(time));
  Value(d, EventTag::kSubjectUserName, uid, sizeof(uid));
  const int32_t tz_hours = TzHours();
  // Stamped and queued in one step: a stop in between would find the process exited but not
  // queued, and close it never.
  d.helper->MarkProcessExit(pid, [&] {
    d.dispatcher->insertProcessLog(kProcessExit, 0, pid, -1, uid, nullptr, nullptr, nullptr,
                                   nullptr, time, tz_hours);
  });
}

void ObjectAccessed(const Decoding& d) {
  // Most accesses come from processes nobody watches: the ids are read first, and the path and
  // time only for a watched process. The calls into the core keep their order.
  uint32_t mask;
  uint32_t access_pid;
  if (!HexValue(d, EventTag::kAccessMask, &mask)) return;
  if (!HexValue(d, EventTag::kProcessId, &access_pid)) return;
  const auto pid = static_cast<int32_t>(access_pid);
  if (!d.helper->IsActiveProcess(pid)) return;
  char value[kTagValueSize];
  char path[kNameSize];
  Value(d, EventTag::kObjectName, value, sizeof(value));
  EscapedField(d, "path", JsonEscape(value), path, sizeof(path));
  if (!d.helper->matchRegExPattern(false, path)) return;
  bool is_read;
  if ((mask & 0x1) != 0) {
    is_read = true;  // read data; a mask with both bits counts as a read
  } else if ((mask & 0x2) != 0) {
    is_read = false;  // write data
  } else {
    return;
  }
  char time[kTimeSize];
  Value(d, EventTag::kTimeCreated, time, sizeof(time));
  d.dispatcher->insertFileAccessLog(pid, path, -1, is_read, time, TzHours());
}

}  // namespace

uint32_t DecodeEvent(EVT_HANDLE event) {
  uint32_t used = 0;
  uint32_t property_count = 0;
  // Rendered events are a few KiB: those up to kStackTextUnits are rendered into the call's own
  // stack, larger ones into a heap buffer of the reported size. Either lives for this call only.
  constexpr size_t kStackTextUnits = 8192;
  char16_t stack_text[kStackTextUnits];
  std::unique_ptr<char16_t[]> heap_text;
  char16_t* text = nullptr;
  if (!EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &property_count)) {
    uint32_t status = GetLastError();
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      // One more unit than reported, so the text is terminated whatever the renderer wrote.
      const size_t units = used / sizeof(char16_t) + 1;
      if (units <= kStackTextUnits) {
        text = stack_text;
      } else {
        heap_text.reset(new (std::nothrow) char16_t[units]);
        if (!heap_text) {
          DebugLog(3, "[CEF] [ERROR] malloc failed");
          return ERROR_OUTOFMEMORY;
        }
        text = heap_text.get();
      }
      text[units - 1] = u'\0';
      status = EvtRender(nullptr, event, EvtRenderEventXml, used, text, &used, &property_count)
                   ? 0
                   : GetLastError();
    }
    if (status != 0) {
      DebugLog(3, "[CEF] [ERROR] EvtRender failed with %d\n", static_cast<int>(status));
      return status;
    }
  }
  if (text == nullptr) return 0;  // rendered into no buffer: there is no text
  return DecodeRenderedEvent(text, used / sizeof(char16_t));
}

uint32_t DecodeRenderedEvent(const char16_t* xml, size_t length) {
  EventFieldScanner scan(xml, length);
  const uint32_t id = scan.RoutedEventId();
  if (id == 0) return 0;
  Decoding d{scan, id, g_pEventTrackerHelper.load(std::memory_order_acquire),
             g_pEventDispatcher.load(std::memory_order_acquire)};
  if (d.helper == nullptr || d.dispatcher == nullptr) {
    DebugLog(3, "[CEF] [ERROR] DecodeEvent() event[%u] ignored: no tracking run", id);
    return 0;
  }
  switch (id) {
    case 4688:
      ProcessCreated(d);
      break;
    case 4689:
      ProcessExited(d);
      break;
    case 4663:
      ObjectAccessed(d);
      break;
  }
  return 0;
}
