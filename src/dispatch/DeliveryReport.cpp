#include "dispatch/DeliveryReport.h"

#include <cinttypes>
#include <cstdio>

#include "common/DebugLog.h"
#include "platform/Platform.h"
#include "tracking/PageMessenger.h"

namespace {

constexpr auto kMessageInterval = std::chrono::seconds(1);

std::string LocalTimeText() {
  const platform::SystemTime t = platform::GetLocalTime();
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

}  // namespace

void DeliveryReport::ToPage(const std::string& text) {
  if (page_ != nullptr) page_->sendMessageToRenderer("addLog", text);
}

void DeliveryReport::PostAnswered(const PostResult& result) {
  // An answer that holds batches back is told once with the address that gave it, not once a
  // batch: a wrong address or a proxy in the way answers every batch alike until it is mended.
  if (result.outcome == PostOutcome::kAccepted) {
    held_status_ = 0;
  } else if (result.outcome == PostOutcome::kRetryLater && result.status != 0 &&
             result.status != held_status_) {
    held_status_ = result.status;
    DebugLog(1,
             "[TRACKER] [ERROR] EventDispatcher - url[%s] answered status[%d]: batches stay in the "
             "spool until the server takes them",
             EventUploadUrl().c_str(), result.status);
  }
  const bool failing = result.outcome == PostOutcome::kRetryLater;
  if (failing == failing_) return;
  failing_ = failing;
  since_ = failing ? LocalTimeText() : std::string();
  Send();
}

void DeliveryReport::Count(int64_t& counter, int64_t records) {
  if (records == 0) return;
  counter += records;
  unsent_ = true;
}

void DeliveryReport::Lost(int64_t records) {
  if (records == 0) return;
  Count(totals_.lost, records);
  DebugLog(3,
           "[TRACKER] [ERROR] EventDispatcher - records lost[%" PRId64 "] total_lost[%" PRId64
           "]: neither delivered nor spooled",
           records, totals_.lost);
  ToPage("{\"type\": \"eventlog\", \"data\": {\"error\": \"spool\", \"lost\": " +
         std::to_string(records) + ", \"total_lost\": " + std::to_string(totals_.lost) + "}}");
}

void DeliveryReport::NoteMissed() {
  if (missed_ != nullptr && missed_->Counts().total() != missed_told_) unsent_ = true;
}

void DeliveryReport::Tick() {
  NoteMissed();
  if (unsent_ && Clock::now() - last_sent_ >= kMessageInterval) Send();
}

void DeliveryReport::Flush() {
  NoteMissed();
  if (unsent_) Send();
}

void DeliveryReport::Send() {
  unsent_ = false;
  last_sent_ = Clock::now();
  // The kinds' names are fixed texts without quotes or backslashes: no escaping needed. A run
  // that missed nothing keeps the message as it always was.
  const MissedCounts missed = missed_ != nullptr ? missed_->Counts() : MissedCounts();
  missed_told_ = missed.total();
  std::string missed_text;
  if (missed_told_ != 0) {
    missed_text = ", \"missed\": " + std::to_string(missed_told_) + ", \"missed_kinds\": \"" +
                  missed.KindsText() + "\"";
  }
  ToPage(std::string("{\"type\": \"delivery\", \"data\": {\"state\": \"") +
         (failing_ ? "failing" : "ok") + "\", \"sent\": " + std::to_string(totals_.sent) +
         ", \"spooled\": " + std::to_string(totals_.spooled) + ", \"resent\": " +
         std::to_string(totals_.resent) + ", \"lost\": " + std::to_string(totals_.lost) +
         missed_text + ", \"since\": \"" + since_ + "\"}}");
}
