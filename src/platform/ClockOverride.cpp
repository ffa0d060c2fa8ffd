/*
 * Keeps one process-wide override per clock, each a function-local static built thread-safely on
 * first use, so even another file's static initialiser can set a source.
 */
#include "platform/ClockOverride.h"

#include "platform/Platform.h"

namespace platform {

ClockOverride<uint32_t>& TickOverride() {
  static ClockOverride<uint32_t> ticks;
  return ticks;
}

ClockOverride<int64_t>& SecondsOverride() {
  static ClockOverride<int64_t> seconds;
  return seconds;
}

ClockOverride<int64_t>& SystemTimeOverride() {
  static ClockOverride<int64_t> milliseconds;
  return milliseconds;
}

// Independent of the tick and seconds overrides: a caller that needs the clocks to agree must set
// each one.
void SetSystemTimeSource(std::function<int64_t()> source) {
  SystemTimeOverride().Set(std::move(source));
}

void SetTickSource(std::function<uint32_t()> source) {
  TickOverride().Set(std::move(source));
}

void SetSecondsSource(std::function<int64_t()> source) {
  SecondsOverride().Set(std::move(source));
}

}  // namespace platform
