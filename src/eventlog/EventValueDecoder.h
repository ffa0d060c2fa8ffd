// The typed front end of the tracking core: one Security event given as typed values (what the
// platform's EvtRender answers with a values render context) becomes one TrackedEvent, as the XML
// front end (EventDecoder) makes from the rendered text of the same event. The live Windows
// subscription renders its events this way; replays keep the XML front end.
//
// Thread: the caller's, one event at a time. No state of its own.
//
// The values come in the order of kEventValuePaths, one EventValue each; a value the event does
// not carry is kNull. Ids and masks may be numbers or hexadecimal texts; texts are UTF-16 as the
// platform hands them over (no entity references: the platform has decoded them) and are passed
// on as UTF-8, cut to their fields at a character boundary. The time is the event's
// TimeCreated as a FILETIME. An event of another id, or whose ids cannot be read (logged), reaches
// no sink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eventlog/EventSource.h"

// The values a render context asks for, by index into kEventValuePaths.
enum EventValueSlot : size_t {
  kValueEventId,
  kValueTimeCreated,
  kValueSubjectUserName,
  kValueNewProcessId,
  kValueNewProcessName,
  kValueProcessId,
  kValueCommandLine,
  kValueObjectName,
  kValueAccessMask,
  kEventValueSlots,
};

// The value paths, as EvtCreateRenderContext takes them (XPath into the event).
extern const char16_t* const kEventValuePaths[kEventValueSlots];

struct EventValue {
  enum class Type : uint8_t {
    kNull,      // the event does not carry it
    kText,      // `text`, NUL-terminated UTF-16, valid during the decode
    kNumber,    // `number`, an unsigned integer of any width
    kFileTime,  // `number`, 100 ns units since 1601-01-01 UTC
    kOther,     // a type the decoder does not read: as kNull
  };
  Type type = Type::kNull;
  uint64_t number = 0;
  const char16_t* text = nullptr;
};

// 100 ns units from 1601-01-01 to 1970-01-01 (the FILETIME of the Unix epoch).
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Decodes the kEventValueSlots values of one event into `sink`, valid for that call.
void DecodeEventValues(const EventValue* values, const TrackedSink& sink);
