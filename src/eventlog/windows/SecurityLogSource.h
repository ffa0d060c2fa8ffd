// The event source on Windows: a push subscription to the Security channel of the Windows Event
// Log (EvtSubscribe), each delivered event rendered as XML (EvtRender) and handed to the sink.
//
// Contract (see EventSource.h), and what is particular to this source:
// - Open() subscribes to future events with the query as given; it returns the platform's code
//   when the subscription cannot be made: 5 without the right to read the Security log,
//   kErrorChannelNotFound, kErrorQueryInvalid, or any other Win32 error.
// - The platform calls back on threads of its own; calls into the sink are serialised here, so
//   the sink sees one event at a time. An event that cannot be rendered is reported to the sink
//   as an error action with the render's code; an error the platform reports (kErrorEventsMissed
//   when records were lost) is passed on the same way.
// - The log's notice that records were lost (kErrorEventsMissed) is counted (missed_notices()).
//   Any other error the platform reports through the callback means the subscription itself broke
//   (the event-log service restarted, say): after passing the error on, the source counts the gap
//   (gaps()), tells the sink that events were missed (kErrorEventsMissed) and subscribes again on
//   a thread of its own, once a second until it succeeds or is closed, and logs how long the gap
//   was. Events the log writes during the gap are not delivered.
// - Close() ends the subscription (EvtClose); no sink call runs after it returns. It must not be
//   called from the sink. Finished() is always false: the log never runs out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/EventSource.h"

class SecurityLogSource : public EventSource {
 public:
  SecurityLogSource() = default;
  ~SecurityLogSource() override;
  SecurityLogSource(const SecurityLogSource&) = delete;
  SecurityLogSource& operator=(const SecurityLogSource&) = delete;

  uint32_t Open(const std::string& query, Sink sink) override;
  void Close() override;
  bool Finished() const override { return false; }

  // Any thread; final once Close has returned.
  uint64_t missed_notices() const { return missed_notices_.load(std::memory_order_acquire); }
  uint64_t gaps() const { return gaps_.load(std::memory_order_acquire); }

 private:
  friend struct SecurityLogCallback;  // the platform's callback, in the .cpp

  // One callback of the platform: `event` is the event handle, or the error code for an error.
  void OnCallback(uint32_t action, void* event);
  void Deliver(void* event);
  // Renders the event into text_ (size first, then the text); 0 or the Win32 error code.
  uint32_t Render(void* event);

  // Subscribes with query_; the subscription handle or nullptr with the Win32 error in *status.
  void* Subscribe(uint32_t* status);
  // The thread that subscribes again after the subscription broke.
  void Resubscribe();

  std::wstring query_;  // set by Open, read-only after

  std::mutex subscription_mutex_;  // guards subscription_, broken_, closing_ and broken_code_
  std::condition_variable subscription_changed_;
  void* subscription_ = nullptr;  // EVT_HANDLE of the open subscription
  bool broken_ = false;           // the platform said the subscription broke
  uint32_t broken_code_ = 0;      // ... with this error
  bool closing_ = false;
  std::thread resubscriber_;  // started by Open, joined by Close

  std::atomic<uint64_t> missed_notices_{0};
  std::atomic<uint64_t> gaps_{0};

  std::mutex sink_mutex_;  // guards sink_, closed_, buffer_ and text_: one callback at a time
  Sink sink_;
  bool closed_ = false;
  std::vector<wchar_t> buffer_;  // render buffer, kept between events
  std::u16string text_;
};

// The source the tracker opens when it is given no events file: the Security log subscription.
// The caller owns it; Open and Close as EventSource.h says.
std::unique_ptr<EventSource> CreateLiveEventSource();
