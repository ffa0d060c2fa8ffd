// Rendered Security events for run and headless tests, shaped like the platform renderer's
// output: 4688 process creation, 4689 process exit, 4663 object access. Times are given as
// milliseconds after 2026-03-02T09:15:00Z, the replay's clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace run_events {

// Escapes one character at a time, so an ampersand it has just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Quotes stay as they are, which suits element text but not an
// attribute value.
inline std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The cast prints a negative value as its 32-bit pattern: -1 gives "0xffffffff".
inline std::string Hex(int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", static_cast<uint32_t>(value));
  return buf;
}

// "2026-03-02T09:MM:SS.fff0000Z" for `ms` after 09:15:00 (under 45 minutes).
inline std::string Time(int ms) {
  char buf[40];
  // 61234 gives 09:16:01.2340000Z: minute 15 + 1, second 61 % 60, then 234 and four fixed zeros
  // for seven fraction digits. The hour is fixed, so from 45 minutes on the minute field would
  // reach 60.
  std::snprintf(buf, sizeof(buf), "2026-03-02T09:%02d:%02d.%03d0000Z", 15 + ms / 60000,
                (ms / 1000) % 60, ms % 1000);
  return buf;
}

// Leaves EventData open after the user name: each caller appends its own Data fields and must
// close both EventData and Event.
inline std::string Head(int id, int ms) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing' "
         "Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>" +
         std::to_string(id) +
         "</EventID><Version>1</Version><Level>0</Level><Task>13312</Task><Opcode>0</Opcode>"
         "<Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='" +
         Time(ms) +
         "'/><EventRecordID>1</EventRecordID><Correlation/><Execution ProcessID='4' "
         "ThreadID='9812'/><Channel>Security</Channel><Computer>ws.example</Computer><Security/>"
         "</System><EventData><Data Name='SubjectUserName'>alice</Data>";
}

// Only the value is escaped; the name goes into a single-quoted attribute as it is, so it must
// hold no quote or markup.
inline std::string Data(const char* name, const std::string& value) {
  return "<Data Name='" + std::string(name) + "'>" + Escape(value) + "</Data>";
}

// Here ProcessId carries the parent and NewProcessId the new process; in Exit and Access,
// ProcessId is the acting process itself.
inline std::string Exec(int ms, int32_t pid, int32_t ppid, const std::string& image,
                        const std::string& cmdline) {
  return Head(4688, ms) + Data("NewProcessId", Hex(pid)) + Data("NewProcessName", image) +
         Data("ProcessId", Hex(ppid)) + Data("CommandLine", cmdline) + "</EventData></Event>\n";
}

inline std::string Exit(int ms, int32_t pid, const std::string& image) {
  return Head(4689, ms) + Data("Status", "0x0") + Data("ProcessId", Hex(pid)) +
         Data("ProcessName", image) + "</EventData></Event>\n";
}

// mask 0x1 read, 0x2 write.
inline std::string Access(int ms, int32_t pid, const std::string& path, int mask) {
  return Head(4663, ms) + Data("ObjectType", "File") + Data("ObjectName", path) +
         Data("AccessMask", Hex(mask)) + Data("ProcessId", Hex(pid)) + "</EventData></Event>\n";
}

// Replaces the file with the events end to end, one per line and with no root element around them;
// binary mode keeps each line end a single byte.
inline void WriteFile(const std::string& path, const std::vector<std::string>& events) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& e : events) out << e;
}

}  // namespace run_events
