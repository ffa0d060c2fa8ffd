// The event source on Windows: a push subscription to the Security channel of the Windows Event
// Log (EvtSubscribe). Given a TrackedSink (SetTrackedSink, as the run gives it), each delivered
// event is rendered as typed values (EvtRender with a values render context of kEventValuePaths)
// and decoded into a TrackedEvent (EventValueDecoder), and the processes already running are told
// first; without one, each event is rendered as XML and handed to the Sink of Open.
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
// - With a TrackedSink, Open takes a snapshot of the running processes once subscribed and hands
//   each to the sink as a creation (4688) before any event of the log, oldest first; a 4688 the
//   log delivers for a process of the snapshot (started between the subscription and the
//   snapshot) is left out. Errors reach the TrackedSink as kEventsLost with their code; an action
//   the platform does not define is logged.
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
#include <unordered_map>
#include <vector>

#include "eventlog/EventSource.h"

class SecurityLogSource : public EventSource {
 public:
  SecurityLogSource() = default;
  ~SecurityLogSource() override;
  SecurityLogSource(const SecurityLogSource&) = delete;
  SecurityLogSource& operator=(const SecurityLogSource&) = delete;

  // Before Open: events go to `sink` typed from then on. Always true.
  bool SetTrackedSink(TrackedSink sink) override;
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
  // Renders the event's values into values_buffer_ and decodes them into the TrackedSink; 0 or
  // the Win32 error code. Under sink_mutex_.
  uint32_t RenderValues(void* event);
  // Hands the running processes to the TrackedSink. Under sink_mutex_.
  void TellRunningProcesses();
  // An error or unknown action of the platform, to whichever sink there is. Under sink_mutex_.
  void PassOn(uint32_t action, uint32_t code);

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
  TrackedSink tracked_sink_;             // set before Open; events go typed when it is
  void* render_context_ = nullptr;       // EVT_HANDLE of the values render context, from Open on
  std::vector<uint64_t> values_buffer_;  // values render buffer (8-byte aligned), kept
  // Pid to start (FILETIME) of the processes of the snapshot, and when it was taken.
  std::unordered_map<uint32_t, uint64_t> running_;
  uint64_t snapshot_time_ = 0;
};

// The source the tracker opens when it is given no events file: the Security log subscription.
// The caller owns it; Open and Close as EventSource.h says.
std::unique_ptr<EventSource> CreateLiveEventSource();
