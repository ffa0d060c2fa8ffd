/*
 * Builds an upload body in one allocation: Make stamps the records, reserves what BodySize adds
 * up, appends head, records and tail, then hashes the slice that records() cuts back out. All
 * three steps rest on the same two envelope texts.
 */
#include "dispatch/UploadEnvelope.h"

#include "dispatch/EventPost.h"
#include "dispatch/SessionStamp.h"

namespace {

constexpr char kUploadEnvelope[] = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
constexpr size_t kUploadEnvelopeChars = sizeof(kUploadEnvelope) - 1;
constexpr char kUploadEnd[] = "]}";
constexpr size_t kUploadEndChars = sizeof(kUploadEnd) - 1;

}  // namespace

UploadEnvelope UploadEnvelope::Make(std::vector<std::string> records, int32_t sid) {
  UploadEnvelope batch;
  batch.count = static_cast<int32_t>(records.size());
  for (std::string& record : records) {
    // Stamping also returns true for a record that was just given a session, hence the second
    // test.
    if (StampSessionOfRecord(record, sid) && sid == 0) batch.sessionless = true;
  }
  batch.body.reserve(BodySize(records));
  batch.body += kUploadEnvelope;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) batch.body += ", ";
    batch.body += records[i];
  }
  batch.body += kUploadEnd;
  batch.key = BatchKey(batch.records());
  return batch;
}

size_t UploadEnvelope::BodySize(const std::vector<std::string>& records) {
  size_t size = kUploadEnvelopeChars + kUploadEndChars;
  for (const std::string& record : records) size += record.size();
  if (!records.empty()) size += 2 * (records.size() - 1);  // the ", " between them
  return size;
}

std::string_view UploadEnvelope::records() const {
  // A default-made envelope has an empty body, where substr would throw for a start past the end.
  if (body.size() < kUploadEnvelopeChars + kUploadEndChars) return std::string_view();
  return std::string_view(body).substr(kUploadEnvelopeChars,
                                       body.size() - kUploadEnvelopeChars - kUploadEndChars);
}
