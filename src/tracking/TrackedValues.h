// The texts of a TrackedEvent held as plain values by a source that has them at hand (the live
// Linux source; the same fields as the eBPF tracer's events): the time in ns, the user id, and
// UTF-8 byte texts the system handed over as they stand.
//
// The views must outlive the event's delivery. Texts are made valid UTF-8 on the way out by the
// reversible escape of ByteEscape.h (a byte that begins no well-formed sequence becomes U+FFFD and
// its two hexadecimal digits); the user name is looked up on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tracking/TrackedEvent.h"

class TrackedValues final : public TrackedEventText {
 public:
  int64_t time_ns = 0;  // UTC ns since 1970
  int64_t uid = -1;     // -1: unknown, an empty user name
  std::string_view image;
  std::string_view command_line;
  std::string_view path;
  std::string_view started_as;

  void Copy(TrackedText which, char* out, size_t size, bool* cut) const override;

  // "YYYY-MM-DDTHH:MM:SS.fffffffZ" for a UTC time in ns since 1970 (100 ns units, as the Windows
  // event log counts).
  static std::string FormatTime(int64_t time_ns);
  // Copies a UTF-8 byte text as Copy describes.
  static void CopyText(std::string_view text, char* out, size_t size, bool* cut);
};
