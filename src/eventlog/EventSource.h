// A source of Security event records in their rendered XML form: the stand-in for the platform's
// event-log subscription. The replay source and the live Linux source implement it; tests feed
// the same decoder through it.
//
// Contract:
// - Open() starts delivery on a thread of the source's own and returns 0, or an error code
//   (kErrorChannelNotFound, kErrorQueryInvalid, or any other non-zero code) without starting.
// - The sink is called for one event at a time, never concurrently, in delivery order.
//   For kActionDeliver, `xml` is the event rendered as UTF-16 XML text; it is valid only during
//   the call. For kActionError, `error` is the code (kErrorEventsMissed when records were lost).
// - Close() returns only when no sink call is running and none will run again. It may be called
//   from any thread but the sink's, and more than once.
// - A source whose events run out (a replay at its end file) stops delivering; Finished() then
//   turns true. A live source never finishes by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr uint32_t kActionError = 0;
constexpr uint32_t kActionDeliver = 1;

constexpr uint32_t kErrorChannelNotFound = 15007;
constexpr uint32_t kErrorQueryInvalid = 15001;
constexpr uint32_t kErrorEventsMissed = 15011;

class EventSource {
 public:
  using Sink = std::function<void(uint32_t action, const std::u16string* xml, uint32_t error)>;

  virtual ~EventSource() = default;
  virtual uint32_t Open(const std::string& query, Sink sink) = 0;
  virtual void Close() = 0;
  virtual bool Finished() const = 0;
};
