// Decoding of one delivered Security event and its routing into the tracking core: process
// creations (4688) and exits (4689) into the watched-process table and the process log, object
// accesses (4663) into the file access log. Every other event id is rendered and ignored.
//
// Thread: the subscription's callback thread, one event at a time. The decoder keeps no state of
// its own; it reaches the run's EventTrackerHelper and EventDispatcher through
// g_pEventTrackerHelper and g_pEventDispatcher, and ignores events while either is absent.
//
// Values are cut out of the text by their literal start and end texts (see EventFieldScanner) and
// passed on as UTF-8 with their entity and character references decoded. A process id or access
// mask that is not a 32-bit hexadecimal number drops the event with a log line; a value longer than
// its field is cut at a character boundary and logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eventlog/EventLogApi.h"

// Renders the event (the two-call protocol: size first, then the text) and decodes it. Returns 0
// after any decoded event, the render error code when rendering failed, ERROR_OUTOFMEMORY when no
// buffer for the text could be had.
uint32_t DecodeEvent(EVT_HANDLE event);

// Decodes an event already rendered: `length` UTF-16 units, ending early at a NUL. Returns 0.
uint32_t DecodeRenderedEvent(const char16_t* xml, size_t length);
