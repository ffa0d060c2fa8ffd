// UTC time stamp text and the whole-hour time-zone offset. Any thread; no allocation.
#pragma once

#include <cstdint>

// The text buffer must hold at least 27 bytes.
constexpr int kTimeStampSize = 27;

// Fills whichever output is given. text: "YYYY-MM-DD HH:MM:SS.000mmm" from the current UTC time
// (the six-digit fraction is the millisecond count zero-padded, not microseconds). tz_hours:
// (Bias + DaylightBias) / 60, truncated toward zero.
void GetTimeStamp(char* text, int32_t* tz_hours);
