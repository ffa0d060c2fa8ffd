#include "dispatch/SessionStamp.h"

namespace {

// Where the sid value begins in the two record formats; a record of no session has "0" there,
// closed by its quote.
constexpr std::string_view kProcessHead = "{\"mode\": \"P\", \"sid\": \"";
constexpr std::string_view kFileHead = "{\"mode\": \"FA\", \"sid\": \"";
constexpr std::string_view kNoSession = "0\"";

// The length of the head whose sid is 0 at `at` of `text`; 0 when there is none there.
size_t SessionlessHeadAt(std::string_view text, size_t at) {
  for (std::string_view head : {kProcessHead, kFileHead}) {
    if (text.compare(at, head.size(), head) == 0 &&
        text.compare(at + head.size(), kNoSession.size(), kNoSession) == 0) {
      return head.size();
    }
  }
  return 0;
}

}  // namespace

bool StampSessionOfRecord(std::string& record, int32_t sid) {
  const size_t head = SessionlessHeadAt(record, 0);
  if (head == 0) return false;
  if (sid != 0) record.replace(head, 1, std::to_string(sid));
  return true;
}

size_t StampSessionOfRecords(std::string& records, int32_t sid) {
  // In well-formed JSON a record head cannot stand inside a string: its quote after the brace would
  // end the string, and what follows it could not go on a string. So every match is a record's
  // start.
  size_t found = 0;
  const std::string digits = std::to_string(sid);
  for (size_t at = records.find(kProcessHead.substr(0, 2)); at != std::string::npos;
       at = records.find(kProcessHead.substr(0, 2), at + 1)) {
    const size_t head = SessionlessHeadAt(records, at);
    if (head == 0) continue;
    ++found;
    if (sid != 0) records.replace(at + head, 1, digits);
  }
  return found;
}
