// The batch step of the dispatcher loop and the spool file behind it.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/DebugLog.h"
#include "common/NumberText.h"
#include "dispatch/EventDispatcher.h"
#include "dispatch/EventPost.h"
#include "dispatch/RecordSink.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"
#include "tracking/PageMessenger.h"

namespace {

// A backlog's full batches go out at most this many to a pass of the dispatcher loop, whose
// periodic work (retirement, spool, session) comes between passes.
constexpr int kBatchesPerPass = 8;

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
  const bool written = spool_.appendToFileLog(count, records);
  // Records the spool dropped to keep its size limit are lost as surely as unwritable ones.
  if (const int64_t dropped = spool_.TakeDroppedRecords(); dropped != 0) {
    spool_dropped_ += dropped;
    delivery_.Lost(dropped);
  }
  return written;
}

void EventDispatcher::ProcessFileLog() {
  const ResendSummary summary = spool_.ProcessFileLog();
  if (summary.last) delivery_.PostAnswered(*summary.last);
  delivery_.Resent(summary.resent);
  delivery_.Refused(summary.refused);
}

void EventDispatcher::SpoolBatch(int32_t count, const std::string& records) {
  if (appendToFileLog(count, records)) {
    delivery_.Spooled(count);
  } else {
    delivery_.Lost(count);
  }
}

std::vector<std::string> EventDispatcher::TakeBatch(bool full_only) {
  std::vector<std::string> taken;
  MutexLock lock(push_mutex_);
  if (full_only && push_log_.size() < kBatchRecords) return taken;
  const size_t n = std::min(push_log_.size(), kBatchRecords);
  taken.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    taken.push_back(std::move(push_log_.front()));
    push_log_.pop_front();
  }
  return taken;
}

size_t EventDispatcher::UploadBatch(UploadTotals& totals, bool stopping) {
  // Only the hand-over of the texts happens under push_mutex_; the batch is built, posted and
  // spooled after it, so the record builders never wait for the network or for the copy.
  std::vector<std::string> taken = TakeBatch(false);
  if (taken.empty()) return 0;
  const int32_t n = static_cast<int32_t>(taken.size());

  if (RecordSink sink = GetRecordSink()) {
    totals.records += n;
    sink(taken);
    delivery_.Sent(n);
    totals.bytes += static_cast<int64_t>(UploadEnvelope::BodySize(taken));
    return ReportBatch(totals, n, 0);
  }

  // Records made while there was no session go under the session there is now (SessionStamp.h).
  UploadEnvelope batch = UploadEnvelope::Make(std::move(taken), GetSessionState().sid.load());
  size_t left = 0;
  for (int sent = 1;; ++sent) {
    // While full batches wait, the next one is made (its envelope and key) while the server answers
    // this one: a backlog then goes out at the pace of the network. After a stop request a pass
    // sends one batch, as the stop's budget is looked at between batches.
    std::optional<UploadEnvelope> next;
    size_t pending = 0;
    std::function<void()> meanwhile;
    if (!stopping && sent < kBatchesPerPass) {
      meanwhile = [this, &next, &pending] {
        std::vector<std::string> records = TakeBatch(true);
        pending = records.size();
        if (pending != 0) {
          next = UploadEnvelope::Make(std::move(records), GetSessionState().sid.load());
        }
      };
    }
    totals.records += batch.count;
    SendBatch(totals, stopping, batch, meanwhile);
    left = ReportBatch(totals, batch.count, pending);
    if (!next) break;
    batch = std::move(*next);
  }
  return left;
}

void EventDispatcher::SendBatch(UploadTotals& totals, bool stopping, const UploadEnvelope& batch,
                                const std::function<void()>& meanwhile) {
  const int32_t n = batch.count;
  if (stopping && (totals.stop_timed_out || GetStopBudget().Spent())) {
    // The stop's time is up: what is left is kept for a later run.
    SpoolBatch(n, std::string(batch.records()));
    if (meanwhile) meanwhile();
    return;
  }
  std::string answer;
  StartKeyedBatch(batch.body, batch.key, totals.connection, &answer);
  if (meanwhile) meanwhile();
  const PostResult result = FinishKeyedBatch(totals.connection, answer, batch.sessionless);
  delivery_.PostAnswered(result);
  if (stopping && result.timed_out) totals.stop_timed_out = true;
  switch (result.outcome) {
    case PostOutcome::kAccepted:
      delivery_.Sent(n);
      totals.bytes += static_cast<int64_t>(batch.body.size());
      break;
    case PostOutcome::kRefused:
      if (spool_.QuarantineRefused(n, std::string(batch.records()), result.status)) {
        delivery_.Refused(n);
      } else {
        delivery_.Lost(n);
      }
      break;
    case PostOutcome::kRetryLater:
      SpoolBatch(n, std::string(batch.records()));
      break;
  }
}

size_t EventDispatcher::ReportBatch(const UploadTotals& totals, int32_t n, size_t pending) {
  int32_t left = 0;
  {
    MutexLock lock(push_mutex_);
    left = static_cast<int32_t>(push_log_.size() + pending);
  }
  // The size counts only what the server accepted. Formatted apart from printf: %f would follow
  // the window's LC_NUMERIC.
  const std::string size = FixedText(static_cast<double>(totals.bytes) / 1024 / 1024, 2);
  DebugLog(1, "[TRACKER] Processed %d event(s) (%" PRId64 " total, %d left) -- total %sMB sent", n,
           totals.records, left, size.c_str());
  if (page_ != nullptr) {
    char status[256];
    std::snprintf(status, sizeof(status),
                  "{\"type\": \"eventlog\", \"data\": {\"count\": %d, \"total\": %" PRId64
                  ", \"left\": %d, \"size\": %s}}",
                  n, totals.records, left, size.c_str());
    page_->sendMessageToRenderer("addLog", status);
  }
  return static_cast<size_t>(left);
}

void EventDispatcher::SpoolLeftoverRecords() {
  std::vector<std::string> left;
  {
    MutexLock lock(push_mutex_);
    left.assign(std::make_move_iterator(push_log_.begin()),
                std::make_move_iterator(push_log_.end()));
    push_log_.clear();
  }
  if (left.empty()) return;
  if (RecordSink sink = GetRecordSink()) {
    for (size_t begin = 0; begin < left.size(); begin += kBatchRecords) {
      const size_t end = std::min(left.size(), begin + kBatchRecords);
      sink(std::vector<std::string>(left.begin() + begin, left.begin() + end));
    }
    delivery_.Sent(static_cast<int64_t>(left.size()));
    return;
  }
  for (size_t begin = 0; begin < left.size(); begin += kBatchRecords) {
    const size_t end = std::min(left.size(), begin + kBatchRecords);
    SpoolBatch(static_cast<int32_t>(end - begin), JoinRecords(left, begin, end));
  }
  DebugLog(
      3, "[TRACKER] EventDispatcher::~EventDispatcher() spooled[%zu] records queued after the loop",
      left.size());
}
