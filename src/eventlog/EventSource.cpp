/*
 * Gives sources of rendered XML their default Start, which connects both ways an event can arrive
 * to one intake. Typed events go straight in, XML texts pass through DecodeXmlEvent first, and
 * errors become lost-event records.
 */
#include "eventlog/EventSource.h"

#include <exception>

#include "common/DebugLog.h"
#include "eventlog/EventDecoder.h"

uint32_t EventSource::Start(const std::string& query, EventIntake& intake) {
  // Offered before Open, because delivery may begin inside it; the result is not needed, as a
  // source that declines uses the XML sink.
  SetTrackedSink([&intake](const TrackedEvent& event) { intake.Deliver(event); });
  return Open(query, [&intake](uint32_t action, const std::u16string* xml, uint32_t error) {
    // The caller is the source's thread: an exception must end here.
    try {
      if (action == kActionDeliver && xml != nullptr) {
        DecodeXmlEvent(xml->data(), xml->size(),
                       [&intake](const TrackedEvent& event) { intake.Deliver(event); });
      } else if (action == kActionError) {
        TrackedEvent lost;
        lost.kind = TrackedEventKind::kEventsLost;
        lost.error = error;
        intake.Deliver(lost);
      } else {
        DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: Unknown action.");
      }
    } catch (const std::exception& e) {
      DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: event lost: %s", e.what());
    } catch (...) {
      DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: event lost");
    }
  });
}
