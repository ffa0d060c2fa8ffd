// Keeping a record within the limits of its format: an escaped field within its byte limit, the
// whole record within its own. Cuts never split an escape sequence or a UTF-8 character, so a cut
// record stays a valid JSON object. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// One value of a record that may be shortened, with its key for the log.
struct RecordField {
  const char* name;
  std::string* value;  // escaped text
};

// Cuts `value` to at most `limit` bytes; logs the cut at level 3 under `where`.
void CutFieldToLimit(const char* where, const char* name, std::string& value, size_t limit);

// While `record` is longer than `limit`, shortens the fields in the given order by the excess
// (emptying one before moving to the next) and rebuilds the record with `build`.
void FitRecord(const char* where, std::string& record, size_t limit, RecordField* fields,
               size_t count, const std::function<std::string()>& build);
