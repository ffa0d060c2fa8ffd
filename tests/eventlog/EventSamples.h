// The three sample events of each kind the tracker decodes, as the Windows renderer writes them,
// and helpers to make variants of them.
#pragma once

#include <string>

#include "eventlog/TextConvert.h"

namespace samples {
// Holds three event texts as constants and edits copies of them by plain text search, with no XML
// parser. SetData, SetTime and SetId change one element each; Created, Exited and Accessed chain
// them to build an event with given values, and U16 converts the result for the decoder. Fed in
// the order creation, access, exit, the constants tell the life of one process, 0x1a4 (420), with
// parent 0x120 (288).
inline const std::string k4688 =
    R"xml(<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4688</EventID><Version>2</Version><Level>0</Level><Task>13312</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2026-03-02T09:15:02.4715328Z'/><EventRecordID>918273</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='9812'/><Channel>Security</Channel><Computer>WS-0142.corp.example</Computer><Security/></System><EventData><Data Name='SubjectUserSid'>S-1-5-21-1004336348-1177238915-682003330-1105</Data><Data Name='SubjectUserName'>alice</Data><Data Name='SubjectDomainName'>CORP</Data><Data Name='SubjectLogonId'>0x5a1c3f</Data><Data Name='NewProcessId'>0x1a4</Data><Data Name='NewProcessName'>C:\Windows\System32\notepad.exe</Data><Data Name='TokenElevationType'>%%1938</Data><Data Name='ProcessId'>0x120</Data><Data Name='CommandLine'>"C:\Windows\System32\notepad.exe" C:\Users\alice\notes &amp; plans.txt</Data><Data Name='TargetUserSid'>S-1-0-0</Data><Data Name='TargetUserName'>-</Data><Data Name='TargetDomainName'>-</Data><Data Name='TargetLogonId'>0x0</Data><Data Name='ParentProcessName'>C:\Windows\explorer.exe</Data><Data Name='MandatoryLabel'>S-1-16-8192</Data></EventData></Event>)xml";

// The line break and tabs inside AccessList are part of the raw string, so reindenting them would
// change the sample.
inline const std::string k4663 =
    R"xml(<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4663</EventID><Version>1</Version><Level>0</Level><Task>12800</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2026-03-02T09:15:03.0109915Z'/><EventRecordID>918290</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='4120'/><Channel>Security</Channel><Computer>WS-0142.corp.example</Computer><Security/></System><EventData><Data Name='SubjectUserSid'>S-1-5-21-1004336348-1177238915-682003330-1105</Data><Data Name='SubjectUserName'>alice</Data><Data Name='SubjectDomainName'>CORP</Data><Data Name='SubjectLogonId'>0x5a1c3f</Data><Data Name='ObjectServer'>Security</Data><Data Name='ObjectType'>File</Data><Data Name='ObjectName'>C:\Users\alice\notes &amp; plans.txt</Data><Data Name='HandleId'>0x2c8</Data><Data Name='AccessList'>%%4416
				</Data><Data Name='AccessMask'>0x1</Data><Data Name='ProcessId'>0x1a4</Data><Data Name='ProcessName'>C:\Windows\System32\notepad.exe</Data><Data Name='ResourceAttributes'>S:AI</Data></EventData></Event>)xml";

inline const std::string k4689 =
    R"xml(<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4689</EventID><Version>0</Version><Level>0</Level><Task>13313</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2026-03-02T09:17:41.5531006Z'/><EventRecordID>918377</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='9812'/><Channel>Security</Channel><Computer>WS-0142.corp.example</Computer><Security/></System><EventData><Data Name='SubjectUserSid'>S-1-5-21-1004336348-1177238915-682003330-1105</Data><Data Name='SubjectUserName'>alice</Data><Data Name='SubjectDomainName'>CORP</Data><Data Name='SubjectLogonId'>0x5a1c3f</Data><Data Name='Status'>0x0</Data><Data Name='ProcessId'>0x1a4</Data><Data Name='ProcessName'>C:\Windows\System32\notepad.exe</Data></EventData></Event>)xml";

// `xml` with the first occurrence of `from` replaced by `to` (the whole text when `from` is
// missing, which the caller's expectations then show).
inline std::string With(std::string xml, const std::string& from, const std::string& to) {
  size_t at = xml.find(from);
  if (at != std::string::npos) xml.replace(at, from.size(), to);
  return xml;
}

// `xml` with the value of <Data Name='name'> set to `value`, or the element removed when `value`
// is null.
inline std::string SetData(std::string xml, const std::string& name, const char* value) {
  // The opening quote is part of the search, so ProcessId does not match NewProcessId, which comes
  // earlier in the 4688 text. The value goes in unescaped: a caller who wants an ampersand in the
  // XML writes its entity reference.
  const std::string start = "<Data Name='" + name + "'>";
  size_t s = xml.find(start);
  // An absent element is not added: the text comes back unchanged even when a value is given.
  if (s == std::string::npos) return xml;
  // 7 is the length of the closing tag, so s to e covers the whole element. A null value thus
  // removes the tags too, while an empty string leaves an element with no text.
  size_t e = xml.find("</Data>", s) + 7;
  xml.replace(s, e - s, value == nullptr ? "" : start + value + "</Data>");
  return xml;
}

// Replaces what stands between the apostrophes of SystemTime; `xml` must hold a TimeCreated
// element written as in the samples.
inline std::string SetTime(std::string xml, const std::string& time) {
  const std::string start = "<TimeCreated SystemTime='";
  size_t s = xml.find(start) + start.size();
  xml.replace(s, xml.find('\'', s) - s, time);
  return xml;
}

inline std::string SetId(std::string xml, const std::string& id) {
  // 9 is the length of the opening tag, so s is the first character of the id, and the replaced
  // part runs to the next angle bracket: 4 characters for 4688.
  size_t s = xml.find("<EventID>") + 9;
  xml.replace(s, xml.find('<', s) - s, id);
  return xml;
}

// A 4688 of `path` as pid `pid` created by `ppid` (hexadecimal texts as the renderer writes them).
inline std::string Created(const char* pid, const char* ppid, const char* path,
                           const char* cmdline = "x", const char* time = "2026-03-02T09:15:02.0Z") {
  // In a 4688, NewProcessId is the new process and ProcessId its parent; in the other two kinds
  // ProcessId is the process itself. Each call edits the result of the one before, so the changes
  // add up.
  std::string xml = SetData(k4688, "NewProcessId", pid);
  xml = SetData(xml, "ProcessId", ppid);
  xml = SetData(xml, "NewProcessName", path);
  xml = SetData(xml, "CommandLine", cmdline);
  return SetTime(xml, time);
}

// The default time is one second after that of Created and half a second after that of Accessed,
// which keeps the three in the order of a process's life.
inline std::string Exited(const char* pid, const char* time = "2026-03-02T09:15:03.0Z") {
  return SetTime(SetData(k4689, "ProcessId", pid), time);
}

// The mask decides the record: 0x1 gives a READ, 0x2 a WRITE, 0x3 a READ and 0x4 none. AccessList
// keeps the sample's value whatever the mask.
inline std::string Accessed(const char* pid, const char* path, const char* mask = "0x1",
                            const char* time = "2026-03-02T09:15:02.5Z") {
  std::string xml = SetData(k4663, "ProcessId", pid);
  xml = SetData(xml, "ObjectName", path);
  xml = SetData(xml, "AccessMask", mask);
  return SetTime(xml, time);
}

inline std::u16string U16(const std::string& utf8) {
  std::u16string out;
  Utf8ToUtf16(utf8.data(), utf8.size(), out);
  return out;
}

}  // namespace samples
