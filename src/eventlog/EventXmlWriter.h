// Renders live process and file events as the platform's event-log renderer writes Security
// events 4688, 4689 and 4663: one <Event> element of UTF-16 text, attribute values in single
// quotes, element text escaped (&amp; &lt; &gt;; quotes stay), ids in hexadecimal with 0x, and
// TimeCreated as YYYY-MM-DDTHH:MM:SS.fffffffZ.
//
// Used by the live source's delivery thread only; the record counter is not locked.
#pragma once

#include <cstdint>
#include <string>

#include "eventlog/LiveProcessTable.h"

class EventXmlWriter {
 public:
  // `computer`: the host name; `source_pid`: the process that renders (the Execution element).
  EventXmlWriter(std::string computer, int32_t source_pid);

  // 4688 for kCreated, 4689 for kExited (kMissed is not an event).
  std::u16string Process(const LiveProcessEvent& event, int32_t thread_id);
  // 4663 with access mask 0x1 (read) or 0x2 (write).
  std::u16string FileAccess(int32_t pid, uint32_t mask, const std::string& path,
                            const std::string& image, int64_t uid, int64_t time_ns,
                            int32_t thread_id);

  // Element text escaping of the renderer.
  static std::string EscapeText(const std::string& text);
  // "YYYY-MM-DDTHH:MM:SS.fffffffZ" for a UTC time in ns since 1970.
  static std::string FormatTime(int64_t time_ns);

 private:
  std::string Header(int event_id, int version, int task, int64_t time_ns, int32_t thread_id);
  std::string Subject(int64_t uid);

  const std::string computer_;  // escaped
  const int32_t source_pid_;
  uint64_t record_id_ = 0;  // delivery thread only
};
