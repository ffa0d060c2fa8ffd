/*
 * Turns one event's array of typed values into a TrackedEvent and hands it to a sink.
 * DecodeEventValues first settles the event id, then reads the process ids and access mask that
 * this kind of event needs, and calls the sink only when all of them could be read. Names, paths
 * and the time are not converted up front: the event points to a ValuesText that converts each one
 * when asked. That object and the values it reads are borrowed, so the sink must not keep the
 * event's text pointer after it returns.
 */
#include "eventlog/EventValueDecoder.h"

#include <string>

#include "common/DebugLog.h"
#include "eventlog/TagValue.h"
#include "eventlog/TextConvert.h"
#include "tracking/TrackedValues.h"

// The order must match EventValueSlot, whose constants index the values, and the names in
// SlotName; a path moved alone would make slots read the wrong value.
const char16_t* const kEventValuePaths[kEventValueSlots] = {
    u"Event/System/EventID",
    u"Event/System/TimeCreated/@SystemTime",
    u"Event/EventData/Data[@Name='SubjectUserName']",
    u"Event/EventData/Data[@Name='NewProcessId']",
    u"Event/EventData/Data[@Name='NewProcessName']",
    u"Event/EventData/Data[@Name='ProcessId']",
    u"Event/EventData/Data[@Name='CommandLine']",
    u"Event/EventData/Data[@Name='ObjectName']",
    u"Event/EventData/Data[@Name='AccessMask']",
};

namespace {

const char16_t* TextEnd(const char16_t* text) {
  return text + std::char_traits<char16_t>::length(text);
}

// The texts of one event, converted when the core asks for them.
class ValuesText final : public TrackedEventText {
 public:
  explicit ValuesText(const EventValue* values) : values_(values) {}

  // Writes an empty string for a text the event lacks, so out needs room for at least the
  // terminating NUL.
  void Copy(TrackedText which, char* out, size_t size, bool* cut) const override {
    *cut = false;
    if (which == TrackedText::kTime) {
      const EventValue& v = values_[kValueTimeCreated];
      // A time before 1970 is left empty, since the unsigned subtraction below would wrap.
      // 10000000 units past the epoch give 1000000000 ns, one second into 1970.
      if (v.type == EventValue::Type::kFileTime && v.number >= kFileTimeUnixEpoch) {
        const int64_t ns = static_cast<int64_t>((v.number - kFileTimeUnixEpoch) * 100);
        TrackedValues::CopyText(TrackedValues::FormatTime(ns), out, size, cut);
        return;
      }
      out[0] = '\0';
      return;
    }
    const EventValue* v = Slot(which);
    if (v == nullptr || v->type != EventValue::Type::kText || v->text == nullptr) {
      out[0] = '\0';
      return;
    }
    CopyUtf16AsUtf8(v->text, TextEnd(v->text), out, size, cut);
  }

 private:
  const EventValue* Slot(TrackedText which) const {
    switch (which) {
      case TrackedText::kUserName:
        return &values_[kValueSubjectUserName];
      case TrackedText::kImage:
        return &values_[kValueNewProcessName];
      case TrackedText::kCommandLine:
        return &values_[kValueCommandLine];
      case TrackedText::kPath:
        return &values_[kValueObjectName];
      case TrackedText::kTime:
      case TrackedText::kStartedAs:  // the Security log knows no such name
        return nullptr;
    }
    return nullptr;
  }

  const EventValue* values_;
};

const char* SlotName(size_t slot) {
  static const char* const kNames[kEventValueSlots] = {
      "EventID",   "TimeCreated", "SubjectUserName", "NewProcessId", "NewProcessName",
      "ProcessId", "CommandLine", "ObjectName",      "AccessMask"};
  return slot < kEventValueSlots ? kNames[slot] : "";
}

// A 32-bit id or mask: a number as the platform types it, or its hexadecimal text. False, with a
// log line, when the event cannot be used.
bool Id32(const EventValue* values, uint32_t event_id, size_t slot, uint32_t* out) {
  const EventValue& v = values[slot];
  std::string shown;
  if (v.type == EventValue::Type::kNumber) {
    // A wider number is dropped rather than truncated to some other process's id: 4294967296 would
    // become 0.
    if (v.number <= 0xFFFFFFFFull) {
      *out = static_cast<uint32_t>(v.number);
      return true;
    }
    shown = std::to_string(v.number);
  } else if (v.type == EventValue::Type::kText && v.text != nullptr) {
    const char16_t* end = TextEnd(v.text);
    if (ParseHexValue(v.text, end, out)) return true;
    char text[64];
    CopyUtf16AsUtf8(v.text, end, text, sizeof(text));
    shown = text;
  }
  DebugLog(3,
           "[CEF] [ERROR] DecodeEvent() event[%u] dropped: %s[%s] is not a 32-bit hexadecimal "
           "number",
           event_id, SlotName(slot), shown.c_str());
  return false;
}

// The event id when it is one the core routes, else 0.
uint32_t RoutedId(const EventValue& v) {
  uint64_t id = 0;
  if (v.type == EventValue::Type::kNumber) {
    id = v.number;
  } else if (v.type == EventValue::Type::kText && v.text != nullptr) {
    // As the XML front end: the whole text must be the id, nothing around it.
    const char16_t* end = TextEnd(v.text);
    // The length test also keeps the sum small: u"4688" builds up as 4, 46, 468, 4688.
    if (end - v.text != 4) return 0;
    for (const char16_t* p = v.text; p != end; ++p) {
      if (*p < u'0' || *p > u'9') return 0;
      id = id * 10 + static_cast<uint64_t>(*p - u'0');
    }
  }
  // 4656 and 4658 are in the subscription's query too, but give 0 here and are dropped without a
  // log line.
  return id == 4688 || id == 4689 || id == 4663 ? static_cast<uint32_t>(id) : 0;
}

}  // namespace

void DecodeEventValues(const EventValue* values, const TrackedSink& sink) {
  const uint32_t id = RoutedId(values[kValueEventId]);
  if (id == 0) return;
  const ValuesText text(values);
  TrackedEvent event;
  event.text = &text;
  uint32_t value = 0;
  switch (id) {
    case 4688:
      event.kind = TrackedEventKind::kProcessCreated;
      // In a 4688 event NewProcessId is the process that was created and ProcessId its creator; in
      // 4689 and 4663 ProcessId is the process that exited or made the access.
      if (!Id32(values, id, kValueNewProcessId, &value)) return;
      event.pid = static_cast<int32_t>(value);
      if (!Id32(values, id, kValueProcessId, &value)) return;
      event.ppid = static_cast<int32_t>(value);
      break;
    case 4689:
      event.kind = TrackedEventKind::kProcessExited;
      if (!Id32(values, id, kValueProcessId, &value)) return;
      event.pid = static_cast<int32_t>(value);
      break;
    default:  // 4663
      event.kind = TrackedEventKind::kFileAccessed;
      if (!Id32(values, id, kValueAccessMask, &event.access_mask)) return;
      if (!Id32(values, id, kValueProcessId, &value)) return;
      event.pid = static_cast<int32_t>(value);
      break;
  }
  sink(event);
}
