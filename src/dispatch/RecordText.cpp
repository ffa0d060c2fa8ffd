#include "dispatch/RecordText.h"

#include "common/DebugLog.h"
#include "common/JsonEscape.h"

void CutFieldToLimit(const char* where, const char* name, std::string& value, size_t limit) {
  const size_t before = value.size();
  if (!CutEscapedText(value, limit)) {
    return;
  }
  DebugLog(3, "[TRACKER] %s - field[%s] cut from[%zu] to[%zu] bytes", where, name, before,
           value.size());
}

void FitRecord(const char* where, std::string& record, size_t limit, RecordField* fields,
               size_t count, const std::function<std::string()>& build) {
  for (size_t i = 0; i < count && record.size() > limit; ++i) {
    std::string& value = *fields[i].value;
    if (value.empty()) {
      continue;
    }
    const size_t excess = record.size() - limit;
    CutFieldToLimit(where, fields[i].name, value,
                    value.size() > excess ? value.size() - excess : 0);
    // The cut removes at least the excess, so the record fits unless the value ran out.
    record = build();
  }
}
