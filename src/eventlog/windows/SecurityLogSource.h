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
// - Close() ends the subscription (EvtClose); no sink call runs after it returns. It must not be
//   called from the sink. Finished() is always false: the log never runs out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

 private:
  friend struct SecurityLogCallback;  // the platform's callback, in the .cpp

  // One callback of the platform: `event` is the event handle, or the error code for an error.
  void OnCallback(uint32_t action, void* event);
  void Deliver(void* event);
  // Renders the event into text_ (size first, then the text); 0 or the Win32 error code.
  uint32_t Render(void* event);

  void* subscription_ = nullptr;  // EVT_HANDLE; set by Open, cleared by Close (caller's thread)

  std::mutex sink_mutex_;  // guards sink_, closed_, buffer_ and text_: one callback at a time
  Sink sink_;
  bool closed_ = false;
  std::vector<wchar_t> buffer_;  // render buffer, kept between events
  std::u16string text_;
};

// The source the tracker opens when it is given no events file: the Security log subscription.
// The caller owns it; Open and Close as EventSource.h says.
std::unique_ptr<EventSource> CreateLiveEventSource();
