// A source of events for the tracking core: the live Linux sources (eBPF, fanotify), the Windows
// Security log, the replay of an exported log, test sources. Every source delivers into the run's
// EventIntake (tracking/EventIntake.h): typed events, and the question whether the run would watch
// a new program. Sources that read rendered Security event XML (the replay, the Windows Security
// log, test sources) keep the event log's shape: they hand XML texts to a Sink, and Start passes
// each through the XML front end (EventDecoder) on its way to the run.
//
// Contract:
// - Start() opens the source and starts delivery on a thread of the source's own; it returns 0,
//   or an error code (kErrorChannelNotFound, kErrorQueryInvalid, or any other non-zero code)
//   without starting. The intake must stay until Close() has returned.
// - The intake is called for one event at a time, never concurrently, in delivery order; events
//   a source lost come as kEventsLost with kErrorEventsMissed, their TrackedLoss and count.
// - Close() returns only when no intake call is running and none will run again. It may be
//   called from any thread but the delivery thread, and more than once.
// - A source whose events run out (a replay at its end file) stops delivering; Finished() then
//   turns true. A live source never finishes by itself.
//
// For sources of rendered XML (the default Start): Open() starts delivery to the Sink, for which
// kActionDeliver carries the event as UTF-16 XML text, valid only during the call, and
// kActionError the code (kErrorEventsMissed when records were lost). Such a source that builds
// typed events itself (no text to render) takes the TrackedSink of SetTrackedSink before Open and
// hands them to it instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tracking/EventIntake.h"
#include "tracking/TrackedEvent.h"

constexpr uint32_t kActionError = 0;
constexpr uint32_t kActionDeliver = 1;

constexpr uint32_t kErrorChannelNotFound = 15007;
constexpr uint32_t kErrorQueryInvalid = 15001;
constexpr uint32_t kErrorEventsMissed = 15011;
constexpr uint32_t kErrorNotSupported = 50;

using TrackedSink = std::function<void(const TrackedEvent& event)>;

class EventSource {
 public:
  using Sink = std::function<void(uint32_t action, const std::u16string* xml, uint32_t error)>;

  virtual ~EventSource() = default;
  // Opens the source into `intake` (see above). The Linux sources override it; the default is
  // for a source of rendered XML: it offers the source a TrackedSink into `intake` and opens it
  // with a Sink whose texts the XML front end decodes into `intake` and whose errors reach it as
  // lost events.
  virtual uint32_t Start(const std::string& query, EventIntake& intake);
  virtual void Close() = 0;
  virtual bool Finished() const = 0;
  // For the person who started the run, once Start has succeeded: which source runs and how it
  // sees file data, e.g. "ebpf, file hook: system-call tracepoints". Empty when there is nothing
  // to tell. Any thread.
  virtual std::string Description() const { return std::string(); }

  // Sources of rendered XML only. A source that builds typed events takes the sink and returns
  // true; others return false.
  virtual bool SetTrackedSink(TrackedSink /*sink*/) { return false; }
  virtual uint32_t Open(const std::string& /*query*/, Sink /*sink*/) { return kErrorNotSupported; }
};
