// The stand-in for the platform's event-log calls (EvtSubscribe, EvtRender, EvtClose), shaped as
// the subscription and the decoder use them, over an EventSource. Which source a subscription
// reads is chosen by the run through SetEventSourceFactory (a replay file, the live Linux source,
// a test source).
//
// Handles: a subscription handle is owned by whoever subscribed until EvtClose; an event handle
// is owned by the subscription and valid only during the callback that received it.
//
// Errors: a failing call returns null / false and leaves its code in GetLastError(), which is
// per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "eventlog/EventSource.h"

struct EvtObject;
using EVT_HANDLE = EvtObject*;

// Callback actions.
constexpr uint32_t EvtSubscribeActionError = 0;
constexpr uint32_t EvtSubscribeActionDeliver = 1;
// Not a platform action: an event a source of this program built typed, with no XML to render.
// The third argument points to the TrackedEvent, valid during the callback (EvtTrackedEvent).
constexpr uint32_t EvtSubscribeActionTracked = 2;
// Not a platform action either: a source asks whether the run would watch a new program. The third
// argument points to the ProgramQuestion, valid during the callback (EvtProgramQuestion); the
// callback returns 1 for yes, 0 for no.
constexpr uint32_t EvtSubscribeActionJudge = 3;
// For EvtSubscribeActionError the third argument carries the error code in place of a handle;
// EvtErrorCode reads it back.
using EVT_SUBSCRIBE_CALLBACK = uint32_t (*)(uint32_t action, void* context, EVT_HANDLE event);
inline uint32_t EvtErrorCode(EVT_HANDLE event) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
}

inline const TrackedEvent& EvtTrackedEvent(EVT_HANDLE event) {
  return *reinterpret_cast<const TrackedEvent*>(event);
}

inline const ProgramQuestion& EvtProgramQuestion(EVT_HANDLE event) {
  return *reinterpret_cast<const ProgramQuestion*>(event);
}

constexpr uint32_t EvtSubscribeToFutureEvents = 1;
constexpr uint32_t EvtRenderEventXml = 1;

// Error codes the stand-in reports, with their platform values.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_EVT_INVALID_QUERY = kErrorQueryInvalid;         // 15001
constexpr uint32_t ERROR_EVT_CHANNEL_NOT_FOUND = kErrorChannelNotFound;  // 15007
constexpr uint32_t ERROR_EVT_QUERY_RESULT_STALE = kErrorEventsMissed;    // 15011

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Opens a push subscription: the source made by the current factory is opened with the query and
// delivers to `callback` on its own thread, one event at a time. Only the channel u"Security"
// exists. A source that builds typed events is given a TrackedSink, whose events reach the
// callback as EvtSubscribeActionTracked, and a ProgramJudge, whose questions reach it as
// EvtSubscribeActionJudge; both carry `context`. Session, signal event and bookmark must be null
// and flags EvtSubscribeToFutureEvents (else ERROR_INVALID_PARAMETER). A query the event filter
// cannot read fails with 15001, a missing channel or no factory with 15007, a source that cannot
// open with the source's code.
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, void* signalEvent, const char16_t* channelPath,
                        const char16_t* query, EVT_HANDLE bookmark, void* context,
                        EVT_SUBSCRIBE_CALLBACK callback, uint32_t flags);

// Renders an event handle as XML: UTF-16 text and its NUL terminator. With a buffer too small
// (size 0 and no buffer included) it fails with ERROR_INSUFFICIENT_BUFFER and sets *bufferUsed to
// the size needed in bytes. Context must be null and flags EvtRenderEventXml.
bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize,
               void* buffer, uint32_t* bufferUsed, uint32_t* propertyCount);

// Closes a handle. For a subscription: returns only when no callback is running and none will run
// again, then frees it. Closing an event handle is allowed and does nothing. Must not be called
// from the subscription's own callback.
bool EvtClose(EVT_HANDLE object);

// True once the subscription's source has run out of events (a replay at the end of its file); a
// live source never does. False for anything that is not an open subscription. Any thread.
bool EvtSubscriptionFinished(EVT_HANDLE subscription);

// Makes the source each new subscription reads. Called by the run (or a test) before
// EvtSubscribe; an empty factory leaves no source, so subscribing fails with 15007.
using EventSourceFactory = std::function<std::unique_ptr<EventSource>()>;
void SetEventSourceFactory(EventSourceFactory factory);
