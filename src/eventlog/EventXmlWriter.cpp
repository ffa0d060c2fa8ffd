/*
 * Builds the XML text of Security events from live process and file activity. Process and
 * FileAccess each call Header, which opens the Event element and writes the System part, then add
 * an EventData element with Subject first and the fields of that event, and close both. Everything
 * is assembled as UTF-8 and converted to UTF-16 once at the end. Values that need escaping are
 * escaped before they reach Data, which inserts them as they are. Each Header call uses up a
 * record number, so it must be called once per event.
 */
#include "eventlog/EventXmlWriter.h"

#include <cinttypes>
#include <cstdio>

#include "eventlog/TextConvert.h"
#include "platform/CivilTime.h"
#include "platform/ProcessInfo.h"

namespace {

// The buffer holds the longest result: 0x, 16 digits and the NUL are 19 characters. 4660 gives
// 0x1234.
std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, value);
  return buf;
}

std::string Data(const char* name, const std::string& escaped_value) {
  std::string s = "<Data Name='";
  s += name;
  s += "'>";
  s += escaped_value;
  s += "</Data>";
  return s;
}

// Unix users in the Windows SID space, as Samba maps them (S-1-22-1-uid).
std::string UserSid(int64_t uid) {
  // uid 1000 gives S-1-22-1-1000; a negative uid stands for no known user and gets the null SID.
  return uid < 0 ? "S-1-0-0" : "S-1-22-1-" + std::to_string(uid);
}

}  // namespace

// The host name is escaped once here, so Header and Subject insert it directly; escaping it again
// there would damage its entities.
EventXmlWriter::EventXmlWriter(std::string computer, int32_t source_pid)
    : computer_(EscapeText(computer)), source_pid_(source_pid) {}

std::string EventXmlWriter::EscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Each input character is looked at once, so the ampersand of an entity just written is not
  // escaped again. Multi-byte UTF-8 sequences pass unchanged, as their bytes are never ASCII.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EventXmlWriter::FormatTime(int64_t time_ns) {
  // 1500000000 ns splits into second 1 and fraction 5000000, giving 1970-01-01T00:00:01.5000000Z;
  // digits below 100 ns are cut off, not rounded.
  const int64_t seconds = time_ns / 1000000000;
  int fraction =
      static_cast<int>((time_ns % 1000000000) / 100);  // 100 ns units, as the platform counts
  const platform::SystemTime st = platform::CivilFromUnixSeconds(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07dZ", st.year, st.month, st.day,
                st.hour, st.minute, st.second, fraction);
  return buf;
}

std::string EventXmlWriter::Header(int event_id, int version, int task, int64_t time_ns,
                                   int32_t thread_id) {
  std::string s =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
      "Name='Microsoft-Windows-Security-Auditing' "
      "Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>";
  s += std::to_string(event_id);
  s += "</EventID><Version>" + std::to_string(version) + "</Version><Level>0</Level><Task>" +
       std::to_string(task) + "</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>";
  s += "<TimeCreated SystemTime='" + FormatTime(time_ns) + "'/>";
  s += "<EventRecordID>" + std::to_string(++record_id_) + "</EventRecordID><Correlation/>";
  s += "<Execution ProcessID='" + std::to_string(source_pid_) + "' ThreadID='" +
       std::to_string(thread_id) + "'/>";
  s += "<Channel>Security</Channel><Computer>" + computer_ + "</Computer><Security/></System>";
  return s;
}

std::string EventXmlWriter::Subject(int64_t uid) {
  std::string user = uid < 0 ? std::string() : platform::UserName(uid);
  return Data("SubjectUserSid", UserSid(uid)) + Data("SubjectUserName", EscapeText(user)) +
         Data("SubjectDomainName", computer_) + Data("SubjectLogonId", "0x0");
}

std::u16string EventXmlWriter::Process(const LiveProcessEvent& e, int32_t thread_id) {
  std::string s;
  // Cast through uint32_t first, so that a negative pid does not sign-extend to 64 bits: -1
  // becomes 0xffffffff.
  const uint64_t pid = static_cast<uint32_t>(e.pid);
  // Every kind other than kCreated is written as an exit, so the caller must keep kMissed out.
  if (e.kind == LiveProcessEvent::Kind::kCreated) {
    const uint64_t parent = e.parent < 0 ? 0 : static_cast<uint32_t>(e.parent);
    s = Header(4688, 2, 13312, e.time_ns, thread_id);
    s += "<EventData>" + Subject(e.uid);
    s += Data("NewProcessId", Hex(pid)) + Data("NewProcessName", EscapeText(e.image));
    // Full token for the superuser, limited otherwise; integrity level to match.
    s += Data("TokenElevationType", e.uid == 0 ? "%%1936" : "%%1938");
    s += Data("ProcessId", Hex(parent)) + Data("CommandLine", EscapeText(e.cmdline));
    s += Data("TargetUserSid", "S-1-0-0") + Data("TargetUserName", "-") +
         Data("TargetDomainName", "-") + Data("TargetLogonId", "0x0");
    s += Data("ParentProcessName", EscapeText(e.parent_image));
    s += Data("MandatoryLabel", e.uid == 0 ? "S-1-16-12288" : "S-1-16-8192");
  } else {
    s = Header(4689, 0, 13313, e.time_ns, thread_id);
    s += "<EventData>" + Subject(e.uid);
    s += Data("Status", Hex(e.status)) + Data("ProcessId", Hex(pid)) +
         Data("ProcessName", EscapeText(e.image));
  }
  s += "</EventData></Event>";
  return Utf8ToUtf16Replacing(s);
}

// mask must be exactly one bit: 0x1 is listed as a read and any other value as a write, so an
// access of both kinds takes two calls.
std::u16string EventXmlWriter::FileAccess(int32_t pid, uint32_t mask, const std::string& path,
                                          const std::string& image, int64_t uid, int64_t time_ns,
                                          int32_t thread_id) {
  std::string s = Header(4663, 1, 12800, time_ns, thread_id);
  s += "<EventData>" + Subject(uid);
  s += Data("ObjectServer", "Security") + Data("ObjectType", "File") +
       Data("ObjectName", EscapeText(path)) + Data("HandleId", "0x0");
  // ReadData / WriteData, with the line break and indentation the renderer leaves in the list.
  s += Data("AccessList", mask == 0x1 ? "%%4416\n\t\t\t\t" : "%%4417\n\t\t\t\t");
  s += Data("AccessMask", Hex(mask)) + Data("ProcessId", Hex(static_cast<uint32_t>(pid))) +
       Data("ProcessName", EscapeText(image)) + Data("ResourceAttributes", "");
  s += "</EventData></Event>";
  return Utf8ToUtf16Replacing(s);
}
