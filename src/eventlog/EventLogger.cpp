#include "eventlog/EventLogger.h"

#include <exception>
#include <string>

#include "common/DebugLog.h"
#include "eventlog/EventDecoder.h"
#include "eventlog/TextConvert.h"
#include "tracking/EventRouter.h"

const char16_t kSecurityEventQuery[] =
    u"Event/System[EventID=4688 or EventID=4689 or EventID=4663 or EventID=4656 or EventID=4658]";

EVT_HANDLE EventLogger::start(TrackingRun::Core* run) {
  EVT_HANDLE subscription =
      EvtSubscribe(nullptr, nullptr, u"Security", kSecurityEventQuery, nullptr, run,
                   SubscriptionCallback, EvtSubscribeToFutureEvents);
  if (subscription != nullptr) return subscription;
  const uint32_t status = GetLastError();
  DebugLog(3, "[CEF] EventLogger::start() subscribe status[%d]", static_cast<int>(status));
  if (status == ERROR_EVT_CHANNEL_NOT_FOUND) {
    DebugLog(3, "Channel %s was not found.", "Security");
  } else if (status == ERROR_EVT_INVALID_QUERY) {
    std::string query;
    AppendUtf16AsUtf8(kSecurityEventQuery,
                      kSecurityEventQuery + std::char_traits<char16_t>::length(kSecurityEventQuery),
                      query);
    DebugLog(3, "The query \"%s\" is not valid.", query.c_str());
  } else {
    DebugLog(3, "EvtSubscribe failed with %lu.", static_cast<unsigned long>(status));
  }
  return nullptr;
}

uint32_t SubscriptionCallback(uint32_t action, void* context, EVT_HANDLE event) {
  auto* run = static_cast<TrackingRun::Core*>(context);
  auto route = [run](const TrackedEvent& tracked) {
    if (run != nullptr) {
      run->Route(tracked);
    } else {
      RouteTrackedEvent(tracked, nullptr, nullptr);
    }
  };
  // The caller is the event source's thread: an exception must end here.
  try {
    switch (action) {
      case EvtSubscribeActionDeliver:
        return DecodeEvent(event, route);
      case EvtSubscribeActionTracked:
        route(EvtTrackedEvent(event));
        return 0;
      case EvtSubscribeActionJudge: {
        if (event == nullptr) break;  // not a question this program asked
        const ProgramQuestion& q = EvtProgramQuestion(event);
        return run != nullptr && run->WouldWatchProgram(q.image, q.started_as, q.parent_watched)
                   ? 1
                   : 0;
      }
      case EvtSubscribeActionError: {
        TrackedEvent lost;
        lost.kind = TrackedEventKind::kEventsLost;
        lost.error = EvtErrorCode(event);
        route(lost);
        return 0;
      }
      default:
        break;
    }
    DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: Unknown action.");
    return 0;
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: event lost: %s", e.what());
  } catch (...) {
    DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: event lost");
  }
  return 0;
}
