// Records made while the tracker had no session carry sid "0", which names no session the server
// would take them under. They belong to the session the next successful sign-in opens: they are
// given its sid when they are posted, by the batch step and by the spool's re-send.
//
// Only the records this tracker builds ("P" and "FA", whose text begins with the mode and the sid)
// are recognised; any other text is left as it is. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Gives `record` the session id `sid` when it carries sid 0 and `sid` is not 0. True when it
// carries sid 0 (whether or not it was given another).
bool StampSessionOfRecord(std::string& record, int32_t sid);

// The same for every record of a records text (records joined by ", ", as a spool line holds them
// after its count; the text must be well formed). Returns the number of records that carry sid 0.
size_t StampSessionOfRecords(std::string& records, int32_t sid);
