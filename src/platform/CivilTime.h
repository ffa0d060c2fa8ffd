// UTC calendar fields from a count of seconds since 1970-01-01, computed arithmetically; and the
// zone information of a zone's offsets.
//
// gmtime_r takes the C library's time-zone lock and may initialise the zone state on its first
// call, which races (as the thread sanitizer sees it) with tzset on another thread; the tracker
// stamps times on several threads, so it converts with this instead. Pure function, any thread.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace platform {

// Proleptic Gregorian date and time of `unix_seconds` (negative values count back from 1970),
// with `milliseconds` copied into the result.
SystemTime CivilFromUnixSeconds(int64_t unix_seconds, int milliseconds = 0);
// The same of a count of milliseconds since 1970-01-01 UTC.
SystemTime CivilFromUnixMilliseconds(int64_t unix_milliseconds);

// The time-zone information of a zone whose offsets from UTC in the current year (minutes east,
// positive east of Greenwich) range between the two given, in either order: Bias is the lesser
// offset, DaylightBias the step up to the greater one (0 for a zone with one offset all year), both
// as the platform counts them (UTC minus local time). A zone's daylight time is its later clock,
// whichever season it falls in: Ireland's winter time is GMT and its summer time UTC+1, as Windows
// has it, though the time-zone database calls the summer offset standard; Morocco's
// (UTC+1, UTC+0 in Ramadan) is UTC+0 with daylight time UTC+1.
TimeZoneInformation ZoneFromOffsets(int32_t one_east, int32_t other_east);

}  // namespace platform
