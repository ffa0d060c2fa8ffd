// The dispatcher thread's loop and the stop of the loop.

#include <chrono>
#include <thread>
#include <vector>

#include "common/DebugLog.h"
#include "common/TimeStamp.h"
#include "dispatch/EventDispatcher.h"
#include "dispatch/RecordSink.h"
#include "platform/Platform.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/PageMessenger.h"

namespace {

constexpr int32_t kRetirementPeriod = 5;
constexpr int32_t kSpoolAndSessionPeriod = 500;
constexpr int64_t kSessionCheckSeconds = 43200;
// How long the loop waits for a short queue to fill, and for a record when it found none.
constexpr auto kWaitAfterBatch = std::chrono::milliseconds(2);
constexpr auto kWaitWhenIdle = std::chrono::milliseconds(30);

constexpr char kAuthSucceed[] =
    "{\"type\": \"auth\", \"data\": {\"return_code\": \"0\", \"return_message\": \"Auth "
    "Succeed\"}}";
constexpr char kAuthFailed[] =
    "{\"type\": \"auth\", \"data\": {\"return_code\": \"1\", \"return_message\": \"Auth failed\"}}";

void RenewSessionIfOld(PageMessenger* page) {
  const int64_t now = platform::CurrentTimeSeconds();
  const int32_t last = GetSessionState().last_auth_check_time.load();
  if (now - last <= kSessionCheckSeconds) return;
  DebugLog(3,
           "[TRACKER] EventDispatcher::Dispatcher() Call InitWithUserCredential() time[%d] "
           "last_auth_check_time[%d]",
           static_cast<int32_t>(now), last);
  const bool ok = InitWithUserCredential();
  if (page != nullptr) {
    const char* text = ok ? kAuthSucceed : kAuthFailed;
    DebugLog(3, "[TRACKER] EventDispatcher::Dispatcher() sent[%s]", text);
    page->sendMessageToRenderer("addLog", text);
  }
}

}  // namespace

template <typename Ready>
void EventDispatcher::WaitForRecords(std::chrono::milliseconds timeout, Ready ready) {
  MutexLock lock(push_mutex_);
  records_changed_.wait_for(lock, timeout, [&]() QM_REQUIRES(push_mutex_) {
    return ready(push_log_.size()) || stop_.load(std::memory_order_acquire);
  });
}

void EventDispatcher::Dispatcher() {
  int32_t pass = 0;
  UploadTotals totals;
  for (;;) {
    if (pass % kRetirementPeriod == 0) {
      if (helper_ != nullptr) helper_->ApplyPeriodicProcessRetirement();
    }
    if (pass % kSpoolAndSessionPeriod == 0) {
      // With a record sink the run talks to no server: no spool re-send, no renewal. The session
      // comes first: records spooled while there was none go out under the one a sign-in has
      // just opened, not a period later.
      if (!GetRecordSink()) {
        RenewSessionIfOld(page_);
        ProcessFileLog();
      }
      pass = 0;
    }
    ++pass;
    delivery_.Tick();

    // The stop request is read before the queue is looked at: every record queued before the
    // request was set is then in the queue, so finding it empty means nothing is left behind.
    const bool stop = stop_.load(std::memory_order_acquire);
    bool empty = false;
    {
      MutexLock lock(push_mutex_);
      empty = push_log_.empty();
    }
    if (!empty) {
      // A full batch or more waiting goes out at once; the pause only lets a short queue fill,
      // so that a steady trickle is not posted a record at a time.
      if (UploadBatch(totals, stop) < kBatchRecords) {
        WaitForRecords(kWaitAfterBatch, [](size_t queued) { return queued >= kBatchRecords; });
      }
      continue;
    }
    if (stop) {
      delivery_.Flush();
      DebugLog(3, "[TRACKER] Dispatcher() finish gracefully");
      loop_returned_.store(true, std::memory_order_release);
      return;
    }
    // Idle: a queued record or the stop ends the wait at once; otherwise the next pass comes after
    // the idle time, for the periodic retirement, spool and session work.
    WaitForRecords(kWaitWhenIdle, [](size_t queued) { return queued > 0; });
  }
}

void EventDispatcher::StopDispatcher() {
  // From here on every request of this run shares one time budget, the last uploads included.
  stop_hold_ = GetStopBudget().Begin();
  EventTrackerHelper* helper = helper_;
  const std::vector<int32_t> pids =
      helper != nullptr ? helper->GetActiveProcesses() : std::vector<int32_t>{};
  DebugLog(3, "[TRACKER] EventDispatcher::StopDispatcher() - current_pids.size[%d]",
           static_cast<int32_t>(pids.size()));
  char now[kTimeStampSize];
  GetTimeStamp(now, nullptr);

  for (int32_t pid : pids) {
    // A process whose exit was seen keeps its exit time and its one queued retirement; only the
    // ones still running are closed at the stop time. Checked and stamped under one hold of
    // logs_mutex_, so an exit event arriving meanwhile is never overwritten.
    bool close = true;
    {
      MutexLock lock(logs_mutex_);
      auto it = process_logs_.find(pid);
      if (it != process_logs_.end()) {
        if (it->second.end_time.has_value()) {
          close = false;
        } else {
          DebugLog(2, "[TRACKER] EventDispatcher::insertProcessLog() type[%d] pid[%d] time[%s]",
                   kProcessExit, pid, now);
          it->second.end_time = std::string(now);
        }
      } else {
        DebugLog(2, "[TRACKER] EventDispatcher::insertProcessLog() type[%d] pid[%d] time[%s]",
                 kProcessExit, pid, now);
        DebugLog(2, "[TRACKER] [ERROR] EventDispatcher::insertProcessLog() pid[%d] - no such pid",
                 pid);
      }
    }
    if (close) helper->MarkProcessExit(pid);
  }
  if (helper != nullptr) {
    helper->retirement_delay_ms.store(0);
    helper->ApplyPeriodicProcessRetirement();
  }
  stop_.store(true, std::memory_order_release);
  {
    // Taken so that a loop between its check of the stop and its wait cannot miss the signal.
    MutexLock lock(push_mutex_);
  }
  records_changed_.notify_all();
  DebugLog(3, "[TRACKER] EventDispatcher::StopDispatcher() - finish");
}
