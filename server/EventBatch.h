// One upload envelope, checked and split into what the stores keep.
//
// Parse never throws: a body that is not a JSON envelope, or that nests deeper than kMaxDepth
// anywhere, gives false and a one-line reason; every element of "data" becomes a process record, a
// file-access record or a reject (its raw JSON text and why it was refused), so nothing of an
// accepted envelope is dropped. A record holding a byte that begins no well-formed UTF-8 character
// is a reject too (its raw text with U+FFFD for each such byte, and the key it was found in);
// such a byte outside every record fails the body. The body is read in one pass, without a
// document of the whole of it (a second pass only when it holds such bytes). Plain data; no thread
// rules beyond those of a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A "P" record. Numeric texts of the record are stored as numbers; empty texts stay empty.
struct ProcessRecord {
  int32_t sid = 0;
  std::string type;  // EXEC, FORK or EXIT
  int32_t ppid = 0;
  int32_t ptgid = 0;
  int32_t pid = 0;
  std::string tgid;
  std::string pname;
  std::string comm;
  std::string executable;
  std::string cwd;
  std::string cmdline;
  std::string ids;
  std::string exit_code;
  std::optional<std::string> event_time;  // absent when the record's text is empty
  int32_t tz_hours = 0;
};

// An "FA" record.
struct FileRecord {
  int32_t sid = 0;
  std::string type;  // READ or WRITE
  int32_t pid = 0;
  std::string filepath;
  int32_t fd = -1;
  std::string accessmask;
  std::optional<std::string> event_time;
  int32_t tz_hours = 0;
  int32_t update = 0;  // 0 or 1
};

struct RejectedRecord {
  std::string reason;
  std::string raw;
};

class EventBatch {
 public:
  // Deepest nesting of arrays and objects taken in a body (the envelope is level 1, a record 3).
  static constexpr size_t kMaxDepth = 32;

  // Fills *batch from an upload body. False (with *error) when the body is not a JSON object with a
  // "data" array, or its os_type / version are not texts.
  static bool Parse(const std::string& body, EventBatch* batch, std::string* error);

  size_t RecordCount() const { return processes.size() + files.size() + rejects.size(); }

  std::string os_type;  // empty when the envelope has none
  std::string version;
  std::vector<ProcessRecord> processes;
  std::vector<FileRecord> files;
  std::vector<RejectedRecord> rejects;
};
