#include "eventlog/EventDecoder.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/DebugLog.h"
#include "eventlog/EventFieldScanner.h"
#include "eventlog/TagValue.h"
#include "eventlog/TextConvert.h"
#include "tracking/EventRouter.h"

namespace {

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

// The texts of one rendered event, cut out of the scanned XML when the core asks for them.
class XmlText final : public TrackedEventText {
 public:
  explicit XmlText(const EventFieldScanner& scan) : scan_(scan) {}

  void Copy(TrackedText which, char* out, size_t size, bool* cut) const override {
    const char16_t* b;
    const char16_t* e;
    *cut = false;
    // The rendered events carry no name a program was started under.
    if (which == TrackedText::kStartedAs || !scan_.Find(Tag(which), &b, &e)) {
      out[0] = '\0';
      return;
    }
    CopyXmlTextAsUtf8(b, e, out, size, cut);
  }

 private:
  static EventTag Tag(TrackedText which) {
    switch (which) {
      case TrackedText::kTime:
        return EventTag::kTimeCreated;
      case TrackedText::kUserName:
        return EventTag::kSubjectUserName;
      case TrackedText::kImage:
        return EventTag::kNewProcessName;
      case TrackedText::kCommandLine:
        return EventTag::kCommandLine;
      case TrackedText::kPath:
      case TrackedText::kStartedAs:
        return EventTag::kObjectName;
    }
    return EventTag::kObjectName;
  }

  const EventFieldScanner& scan_;
};

// The tag's hexadecimal value. False, with a log line, when the event cannot be used.
bool HexValue(const EventFieldScanner& scan, uint32_t event_id, EventTag tag, uint32_t* value) {
  const char16_t* b = nullptr;
  const char16_t* e = nullptr;
  if (scan.Find(tag, &b, &e) && ParseHexValue(b, e, value)) return true;
  char text[64] = "";
  if (b != nullptr) CopyUtf16AsUtf8(b, e, text, sizeof(text));
  DebugLog(3,
           "[CEF] [ERROR] DecodeEvent() event[%u] dropped: %s[%s] is not a 32-bit hexadecimal "
           "number",
           event_id, TagName(tag), text);
  return false;
}

}  // namespace

void DecodeXmlEvent(const char16_t* xml, size_t length, const TrackedSink& sink) {
  EventFieldScanner scan(xml, length);
  const uint32_t id = scan.RoutedEventId();
  if (id == 0) return;
  const XmlText text(scan);
  TrackedEvent event;
  event.text = &text;
  uint32_t value = 0;
  switch (id) {
    case 4688:
      event.kind = TrackedEventKind::kProcessCreated;
      if (!HexValue(scan, id, EventTag::kNewProcessId, &value)) return;
      event.pid = static_cast<int32_t>(value);
      if (!HexValue(scan, id, EventTag::kProcessId, &value)) return;
      event.ppid = static_cast<int32_t>(value);
      break;
    case 4689:
      event.kind = TrackedEventKind::kProcessExited;
      if (!HexValue(scan, id, EventTag::kProcessId, &value)) return;
      event.pid = static_cast<int32_t>(value);
      break;
    case 4663:
      event.kind = TrackedEventKind::kFileAccessed;
      if (!HexValue(scan, id, EventTag::kAccessMask, &event.access_mask)) return;
      if (!HexValue(scan, id, EventTag::kProcessId, &value)) return;
      event.pid = static_cast<int32_t>(value);
      break;
    default:
      return;
  }
  sink(event);
}

uint32_t DecodeRenderedEvent(const char16_t* xml, size_t length, const TrackedSink& sink) {
  DecodeXmlEvent(xml, length, sink);
  return 0;
}
