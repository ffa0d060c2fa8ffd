// The XML front end of the tracking core: one rendered Security event becomes one TrackedEvent
// (process creation 4688, exit 4689, object access 4663); every other event id is ignored. The
// routing itself is EventRouter's, the same for every source.
//
// Thread: the caller's, one event at a time. The decoder keeps no state of its own.
//
// Values are cut out of the text by their literal start and end texts (see EventFieldScanner) and
// passed on as UTF-8 with their entity and character references decoded. A process id or access
// mask that is not a 32-bit hexadecimal number drops the event with a log line; a value longer than
// its field is cut at a character boundary and logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eventlog/EventSource.h"

// Decodes an event already rendered (`length` UTF-16 units, ending early at a NUL) into `sink`
// (the run's router). Returns 0.
uint32_t DecodeRenderedEvent(const char16_t* xml, size_t length, const TrackedSink& sink);

// Decodes an event already rendered and hands it to `sink`, valid for that call. An event of
// another id, or one whose ids cannot be read (logged), reaches no sink.
void DecodeXmlEvent(const char16_t* xml, size_t length, const TrackedSink& sink);
