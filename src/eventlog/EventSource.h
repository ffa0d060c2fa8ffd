// A source of events for the tracking core: the stand-in for the platform's event-log
// subscription. Two kinds implement it: sources of rendered Security event XML (the replay source,
// the Windows Security log, test sources), whose events go through the XML front end, and sources
// that build TrackedEvents themselves (the live Linux source), which render no XML.
//
// Contract:
// - Open() starts delivery on a thread of the source's own and returns 0, or an error code
//   (kErrorChannelNotFound, kErrorQueryInvalid, or any other non-zero code) without starting.
// - The sink is called for one event at a time, never concurrently, in delivery order.
//   For kActionDeliver, `xml` is the event rendered as UTF-16 XML text; it is valid only during
//   the call. For kActionError, `error` is the code (kErrorEventsMissed when records were lost).
// - Close() returns only when no sink call is running and none will run again. It may be called
//   from any thread but the sink's, and more than once.
// - A source that builds typed events accepts a TrackedSink through SetTrackedSink before Open
//   and then hands every event to it (losses as kEventsLost with kErrorEventsMissed) and nothing
//   to the Sink; without one it cannot open (kErrorNotSupported). The calls into the TrackedSink
//   follow the same rules as those into the Sink. A source of rendered XML refuses the TrackedSink.
// - A source that leaves out, before they reach the sink, the events of programs the run would not
//   watch accepts the run's ProgramJudge through SetProgramJudge before Open and asks it on the
//   delivery thread, under the same rules as the sinks. Other sources ignore it.
// - A source whose events run out (a replay at its end file) stops delivering; Finished() then
//   turns true. A live source never finishes by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tracking/TrackedEvent.h"

constexpr uint32_t kActionError = 0;
constexpr uint32_t kActionDeliver = 1;

constexpr uint32_t kErrorChannelNotFound = 15007;
constexpr uint32_t kErrorQueryInvalid = 15001;
constexpr uint32_t kErrorEventsMissed = 15011;
constexpr uint32_t kErrorNotSupported = 50;

using TrackedSink = std::function<void(const TrackedEvent& event)>;

// A new program a filtering source asks the run about: its executable's path, the name it was
// started under (empty when unknown), and whether its parent's tree is watched. The texts are
// valid during the question.
struct ProgramQuestion {
  const char* image;
  const char* started_as;
  bool parent_watched;
};
// The run's answer: true when it would watch the program.
using ProgramJudge = std::function<bool(const ProgramQuestion& program)>;

class EventSource {
 public:
  using Sink = std::function<void(uint32_t action, const std::u16string* xml, uint32_t error)>;

  virtual ~EventSource() = default;
  // A source that builds typed events takes the sink and returns true; others return false.
  virtual bool SetTrackedSink(TrackedSink /*sink*/) { return false; }
  // A source that filters programs in advance keeps the judge; others ignore it.
  virtual void SetProgramJudge(ProgramJudge /*judge*/) {}
  virtual uint32_t Open(const std::string& query, Sink sink) = 0;
  virtual void Close() = 0;
  virtual bool Finished() const = 0;
  // For the person who started the run, once Open has succeeded: which source runs and how it
  // sees file data, e.g. "ebpf, file hook: system-call tracepoints". Empty when there is nothing
  // to tell. Any thread.
  virtual std::string Description() const { return std::string(); }
};
