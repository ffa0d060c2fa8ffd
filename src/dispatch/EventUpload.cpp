// The batch step of the dispatcher loop and the spool file behind it.

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/DebugLog.h"
#include "common/LockTable.h"
#include "dispatch/EventDispatcher.h"
#include "dispatch/RecordSink.h"
#include "session/HttpTransport.h"
#include "tracking/PageMessenger.h"
#include "tracking/RunState.h"

namespace {

constexpr char kEventPath[] = "/tracker/service/put/event/";
constexpr char kUploadEnvelope[] = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
constexpr size_t kUploadEnvelopeChars = sizeof(kUploadEnvelope) - 1;
constexpr size_t kMaxBatchRecords = 200;

std::string JoinRecords(const std::vector<std::string>& records, size_t begin, size_t end) {
  size_t need = 0;
  for (size_t i = begin; i < end; ++i) need += records[i].size() + 2;
  std::string text;
  text.reserve(need);
  for (size_t i = begin; i < end; ++i) {
    if (i != begin) text += ", ";
    text += records[i];
  }
  return text;
}

}  // namespace

bool EventDispatcher::appendToFileLog(int32_t count, const std::string& records) {
  return spool_.appendToFileLog(count, records);
}

void EventDispatcher::ProcessFileLog() {
  spool_.ProcessFileLog();
}

void EventDispatcher::UploadBatch(UploadTotals& totals, bool stopping) {
  // Only the hand-over of the texts happens under lock 3; the batch is built, posted and spooled
  // after it, so the record builders never wait for the network or for the copy.
  std::vector<std::string> taken;
  {
    ScopedLock lock(kLockPushLog);
    const size_t n = std::min(push_log.size(), kMaxBatchRecords);
    taken.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(push_log.front()));
      push_log.pop_front();
    }
  }
  if (taken.empty()) return;
  const int32_t n = static_cast<int32_t>(taken.size());
  totals.records += n;

  size_t need = kUploadEnvelopeChars + 2;
  for (const std::string& record : taken) need += record.size() + 2;
  std::string body;
  body.reserve(need);
  body += kUploadEnvelope;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i != 0) body += ", ";
    body += taken[i];
  }
  body += "]}";

  bool sent = false;
  if (RecordSink sink = GetRecordSink()) {
    sink(taken);
    sent = true;
  } else if (!totals.post_failed_while_stopping) {
    sent = SendHttpPostRequest(kEventPath, body.c_str(), nullptr) == 200;
    if (!sent && stopping) totals.post_failed_while_stopping = true;
  }
  if (!sent) {
    body.resize(body.size() - 2);  // without "]}": the spool line holds the records only
    appendToFileLog(n, body.substr(kUploadEnvelopeChars));
  }
  totals.bytes += static_cast<int64_t>(body.size());

  int32_t left = 0;
  {
    ScopedLock lock(kLockPushLog);
    left = static_cast<int32_t>(push_log.size());
  }
  const double size = static_cast<double>(totals.bytes) / 1024 / 1024;
  DebugLog(1, "[TRACKER] Processed %d event(s) (%" PRId64 " total, %d left) -- total %.2fMB sent",
           n, totals.records, left, size);
  if (PageMessenger* app = g_pSimpleApp.load(std::memory_order_acquire)) {
    char status[256];
    std::snprintf(status, sizeof(status),
                  "{\"type\": \"eventlog\", \"data\": {\"count\": %d, \"total\": %" PRId64
                  ", \"left\": %d, \"size\": %.2f}}",
                  n, totals.records, left, size);
    app->sendMessageToRenderer("addLog", status);
  }
}

void EventDispatcher::SpoolLeftoverRecords() {
  std::vector<std::string> left;
  {
    ScopedLock lock(kLockPushLog);
    left.assign(std::make_move_iterator(push_log.begin()), std::make_move_iterator(push_log.end()));
    push_log.clear();
  }
  if (left.empty()) return;
  if (RecordSink sink = GetRecordSink()) {
    for (size_t begin = 0; begin < left.size(); begin += kMaxBatchRecords) {
      const size_t end = std::min(left.size(), begin + kMaxBatchRecords);
      sink(std::vector<std::string>(left.begin() + begin, left.begin() + end));
    }
    return;
  }
  for (size_t begin = 0; begin < left.size(); begin += kMaxBatchRecords) {
    const size_t end = std::min(left.size(), begin + kMaxBatchRecords);
    appendToFileLog(static_cast<int32_t>(end - begin), JoinRecords(left, begin, end));
  }
  DebugLog(
      3, "[TRACKER] EventDispatcher::~EventDispatcher() spooled[%zu] records queued after the loop",
      left.size());
}
