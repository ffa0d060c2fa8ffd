// UTC calendar fields from a count of seconds since 1970-01-01, computed arithmetically.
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

}  // namespace platform
