/*
 * Turns an EventSource into handle-based subscribe, render and close calls. Subscribing checks the
 * arguments, channel and query, asks the installed factory for a source, and wires the caller's
 * callback into it before opening it. Each XML event then reaches the callback as a short-lived
 * handle, which rendering copies out as text. Closing a subscription stops its source and frees
 * both. Failures leave their code in a per-thread variable, and a mutex guards the shared factory.
 */
#include "eventlog/EventLogApi.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "eventlog/EventQuery.h"
#include "eventlog/TextConvert.h"

struct EvtObject {
  // Tells which derived struct a handle points to, and so which static_cast is valid. It has no
  // default, so whoever creates an object must set it before handing the handle out.
  enum class Kind { kSubscription, kEvent } kind;
};

namespace {

struct EvtEvent : EvtObject {
  const std::u16string* xml;  // the source's text, valid during the callback
};

struct EvtSubscription : EvtObject {
  std::unique_ptr<EventSource> source;
};

// Only failing paths write this here; a successful call leaves the old code in place, so it means
// something only after a failure.
thread_local uint32_t t_lastError = ERROR_SUCCESS;

std::mutex g_factoryMutex;  // guards g_factory
EventSourceFactory g_factory;

bool IsSecurityChannel(const char16_t* channel) {
  static const char16_t kSecurity[] = u"Security";
  size_t i = 0;
  for (; kSecurity[i] != u'\0'; ++i) {
    // A shorter name such as "Sec" stops here, at its own NUL against 'u', so the loop never reads
    // past the end of the channel text.
    if (channel[i] != kSecurity[i]) return false;
  }
  // Rejects longer names that merely begin with the expected text, such as "Security2".
  return channel[i] == u'\0';
}

}  // namespace

uint32_t GetLastError() {
  return t_lastError;
}
void SetLastError(uint32_t code) {
  t_lastError = code;
}

void SetEventSourceFactory(EventSourceFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

EVT_HANDLE EvtSubscribe(EVT_HANDLE session, void* signalEvent, const char16_t* channelPath,
                        const char16_t* query, EVT_HANDLE bookmark, void* context,
                        EVT_SUBSCRIBE_CALLBACK callback, uint32_t flags) {
  if (session != nullptr || signalEvent != nullptr || bookmark != nullptr || callback == nullptr ||
      channelPath == nullptr || query == nullptr || flags != EvtSubscribeToFutureEvents) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsSecurityChannel(channelPath)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  std::string queryText;
  AppendUtf16AsUtf8(query, query + std::char_traits<char16_t>::length(query), queryText);
  // Only validity is tested here; the parsed result is dropped and the source receives the text
  // itself.
  if (!EventQuery::Parse(queryText).has_value()) {
    SetLastError(ERROR_EVT_INVALID_QUERY);
    return nullptr;
  }
  std::unique_ptr<EventSource> source;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // The factory runs with the mutex held, so it must not call SetEventSourceFactory, which would
    // lock the same non-recursive mutex again.
    if (g_factory) source = g_factory();
  }
  if (!source) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  auto subscription = std::make_unique<EvtSubscription>();
  subscription->kind = EvtObject::Kind::kSubscription;
  subscription->source = std::move(source);
  // The sink runs on the source's thread. The event handle lives on its stack for one call, as
  // the platform's handle is valid only until the callback returns.
  EventSource::Sink sink = [callback, context](uint32_t action, const std::u16string* xml,
                                               uint32_t error) {
    if (action == kActionDeliver) {
      EvtEvent event;
      event.kind = EvtObject::Kind::kEvent;
      event.xml = xml;
      callback(EvtSubscribeActionDeliver, context, &event);
    } else if (action == kActionError) {
      callback(EvtSubscribeActionError, context,
               reinterpret_cast<EVT_HANDLE>(static_cast<uintptr_t>(error)));
    } else {
      callback(action, context, nullptr);
    }
  };
  // A source that builds typed events hands them over as they are: nothing to render.
  subscription->source->SetTrackedSink([callback, context](const TrackedEvent& event) {
    callback(EvtSubscribeActionTracked, context,
             reinterpret_cast<EVT_HANDLE>(const_cast<TrackedEvent*>(&event)));
  });
  subscription->source->SetProgramJudge([callback, context](const ProgramQuestion& program) {
    return callback(EvtSubscribeActionJudge, context,
                    reinterpret_cast<EVT_HANDLE>(const_cast<ProgramQuestion*>(&program))) != 0;
  });
  // Both setters come before this call, so no event or question can arrive ahead of its handler.
  // On failure the unique_ptr still owns the subscription and destroys it with its source.
  uint32_t rc = subscription->source->Open(queryText, std::move(sink));
  if (rc != 0) {
    SetLastError(rc);
    return nullptr;
  }
  return subscription.release();
}

bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize,
               void* buffer, uint32_t* bufferUsed, uint32_t* propertyCount) {
  if (fragment == nullptr || fragment->kind != EvtObject::Kind::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (context != nullptr || flags != EvtRenderEventXml || bufferUsed == nullptr ||
      (buffer == nullptr && bufferSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::u16string& xml = *static_cast<EvtEvent*>(fragment)->xml;
  const size_t needed = (xml.size() + 1) * sizeof(char16_t);
  // The size is reported in 32 bits; a larger one would be truncated and mislead the caller.
  if (needed > UINT32_MAX) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  *bufferUsed = static_cast<uint32_t>(needed);
  if (propertyCount != nullptr) *propertyCount = 0;
  // *bufferUsed is already set, so the caller can allocate that many bytes and retry. A text of 3
  // units needs (3 + 1) * 2 = 8 bytes.
  if (bufferSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // c_str() carries the terminator, so one copy gives the NUL-terminated text.
  std::memcpy(buffer, xml.c_str(), needed);
  return true;
}

bool EvtClose(EVT_HANDLE object) {
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Event objects live on the sink's stack and must not be deleted.
  if (object->kind == EvtObject::Kind::kEvent) return true;
  // The cast back to the derived type matters: EvtObject has no virtual destructor, so deleting
  // through the base would be undefined. The source is closed first and freed on return.
  std::unique_ptr<EvtSubscription> subscription(static_cast<EvtSubscription*>(object));
  subscription->source->Close();
  return true;
}

bool EvtSubscriptionFinished(EVT_HANDLE subscription) {
  if (subscription == nullptr || subscription->kind != EvtObject::Kind::kSubscription) return false;
  return static_cast<EvtSubscription*>(subscription)->source->Finished();
}
