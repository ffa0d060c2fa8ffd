// UTC time stamp text and the whole-hour time-zone offset. Any thread; no allocation.
#pragma once

#include <cstdint>

// The text buffer must hold at least 27 bytes.
constexpr int kTimeStampSize = 27;

// Fills whichever output is given. text: "YYYY-MM-DD HH:MM:SS.000mmm" from the current UTC time
// (platform::GetSystemTime: a replay's is the time of its latest event; the six-digit fraction is
// the millisecond count zero-padded, not microseconds). tz_hours: (Bias + DaylightBias) / 60,
// truncated toward zero: the whole hours of the zone's later clock of the year (its daylight time,
// or its one offset), positive west of Greenwich; Europe/Dublin gives -1, Asia/Kolkata -5.
void GetTimeStamp(char* text, int32_t* tz_hours);
