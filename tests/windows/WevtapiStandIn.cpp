// A stand-in for the system's wevtapi.dll, built as wevtapi.dll beside the tests that load it:
// wine's own EvtSubscribe delivers nothing. It serves a recorded feed through the real API shape,
// so that the tracker's subscription, callback and two-call EvtRender code run unchanged.
//
// EvtSubscribe accepts only what the tracker must pass (no session, signal event or bookmark, the
// "Security" channel, the query of the five event ids word for word, future events only) and
// fails with the system's codes otherwise. The feed is the file named by QM_EVENT_FEED (absent:
// the channel is not found): <Event> elements are delivered in order, each through an event
// handle valid only during its callback; <Error code='N'/> delivers an error action with code N,
// <Action value='N'/> calls back with action N. An error other than 15011 (records lost) is the
// end of the subscription, as when the event-log service stops: nothing more is delivered, and
// the next subscription to the same feed goes on after it. One thread delivers, one call at a time;
// EvtClose of the subscription returns once it has stopped. EvtRender fails with
// ERROR_INSUFFICIENT_BUFFER and the size in bytes when the buffer is too small, and with
// ERROR_INVALID_HANDLE for a handle whose callback has returned.
//
// QmStandInStats tells a test what happened (the system's DLL has no such export).
#include <windows.h>
// After windows.h.
#include <winevt.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/WideText.h"

namespace {

const wchar_t kQuery[] =
    L"Event/System[EventID=4688 or EventID=4689 or EventID=4663 or EventID=4656 or EventID=4658]";
constexpr uint32_t kEventMagic = 0x45565431;
constexpr uint32_t kSubscriptionMagic = 0x53554231;

struct Item {
  enum class Kind { kEvent, kError, kAction } kind;
  std::wstring xml;
  DWORD value = 0;
};

struct EventObject {
  uint32_t magic = kEventMagic;
  const std::wstring* xml = nullptr;
};

struct Subscription {
  uint32_t magic = kSubscriptionMagic;
  std::wstring path;
  std::vector<Item> feed;
  size_t first = 0;  // the item delivery starts with
  EVT_SUBSCRIBE_CALLBACK callback = nullptr;
  void* context = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// What the test reads back; counters only grow.
struct Stats {
  std::atomic<long> delivered{0};      // callbacks made
  std::atomic<long> renders{0};        // EvtRender calls
  std::atomic<long> short_buffers{0};  // ... that failed for a buffer too small
  std::atomic<long> stale_renders{0};  // ... with a handle whose callback had returned
  std::atomic<long> finished{0};       // subscriptions whose feed has been delivered whole
  std::atomic<long> closed{0};         // subscriptions closed
} g_stats;

// Where the next subscription to a feed starts: after the error that broke the last one.
std::mutex g_resume_mutex;
std::wstring g_resume_path;  // guarded by g_resume_mutex
size_t g_resume_at = 0;      // guarded by g_resume_mutex

DWORD NumberAfter(const std::string& text, size_t at) {
  size_t digits = text.find_first_of("0123456789", at);
  return digits == std::string::npos ? 0 : std::stoul(text.substr(digits));
}

bool ReadFeed(const std::wstring& path, std::vector<Item>& feed) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    if (text.compare(at, 6, "<Event") == 0) {
      const size_t end = text.find("</Event>", at);
      if (end == std::string::npos) break;
      feed.push_back({Item::Kind::kEvent, platform::Utf16(text.substr(at, end + 8 - at)), 0});
      at = end + 8;
    } else if (text.compare(at, 6, "<Error") == 0) {
      feed.push_back({Item::Kind::kError, L"", NumberAfter(text, at)});
      at = text.find("/>", at);
    } else if (text.compare(at, 7, "<Action") == 0) {
      feed.push_back({Item::Kind::kAction, L"", NumberAfter(text, at)});
      at = text.find("/>", at);
    } else {
      ++at;
    }
    if (at == std::string::npos) break;
  }
  return true;
}

void Deliver(Subscription* s) {
  for (size_t i = s->first; i < s->feed.size(); ++i) {
    const Item& item = s->feed[i];
    if (s->stop.load()) return;
    if (item.kind == Item::Kind::kError && item.value != ERROR_EVT_QUERY_RESULT_STALE) {
      {
        std::lock_guard<std::mutex> lock(g_resume_mutex);
        g_resume_path = s->path;
        g_resume_at = i + 1;
      }
      s->callback(EvtSubscribeActionError, s->context,
                  reinterpret_cast<EVT_HANDLE>(static_cast<uintptr_t>(item.value)));
      ++g_stats.delivered;
      return;
    }
    if (item.kind == Item::Kind::kEvent) {
      // The handle lives for this call only; afterwards its memory says it is gone.
      auto* event = new EventObject{kEventMagic, &item.xml};
      s->callback(EvtSubscribeActionDeliver, s->context, reinterpret_cast<EVT_HANDLE>(event));
      event->magic = 0;
      event->xml = nullptr;
      // Kept (not freed) so that a late EvtRender on it is seen as stale, not as freed memory.
    } else if (item.kind == Item::Kind::kError) {
      s->callback(EvtSubscribeActionError, s->context,
                  reinterpret_cast<EVT_HANDLE>(static_cast<uintptr_t>(item.value)));
    } else {
      s->callback(static_cast<EVT_SUBSCRIBE_NOTIFY_ACTION>(item.value), s->context, nullptr);
    }
    ++g_stats.delivered;
  }
  ++g_stats.finished;
}

}  // namespace

extern "C" {

EVT_HANDLE WINAPI EvtSubscribe(EVT_HANDLE session, HANDLE signalEvent, LPCWSTR channelPath,
                               LPCWSTR query, EVT_HANDLE bookmark, PVOID context,
                               EVT_SUBSCRIBE_CALLBACK callback, DWORD flags) {
  if (session != nullptr || signalEvent != nullptr || bookmark != nullptr || callback == nullptr ||
      flags != EvtSubscribeToFutureEvents || channelPath == nullptr || query == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wchar_t feed_path[MAX_PATH] = L"";
  if (std::wcscmp(channelPath, L"Security") != 0 ||
      ::GetEnvironmentVariableW(L"QM_EVENT_FEED", feed_path, MAX_PATH) == 0) {
    ::SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return nullptr;
  }
  if (std::wcscmp(query, kQuery) != 0) {
    ::SetLastError(ERROR_EVT_INVALID_QUERY);
    return nullptr;
  }
  auto* s = new Subscription;
  if (!ReadFeed(feed_path, s->feed)) {
    delete s;
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  s->path = feed_path;
  {
    std::lock_guard<std::mutex> lock(g_resume_mutex);
    if (g_resume_path == s->path) s->first = g_resume_at;
  }
  s->callback = callback;
  s->context = context;
  s->thread = std::thread(Deliver, s);
  return reinterpret_cast<EVT_HANDLE>(s);
}

BOOL WINAPI EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize,
                      PVOID buffer, PDWORD bufferUsed, PDWORD propertyCount) {
  ++g_stats.renders;
  auto* event = reinterpret_cast<EventObject*>(fragment);
  if (event == nullptr || event->magic != kEventMagic) {
    if (event != nullptr) ++g_stats.stale_renders;
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (context != nullptr || flags != EvtRenderEventXml || bufferUsed == nullptr ||
      propertyCount == nullptr || (buffer == nullptr && bufferSize != 0)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>((event->xml->size() + 1) * sizeof(wchar_t));
  *bufferUsed = needed;
  *propertyCount = 0;
  if (bufferSize < needed) {
    ++g_stats.short_buffers;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, event->xml->c_str(), needed);
  return TRUE;
}

BOOL WINAPI EvtClose(EVT_HANDLE object) {
  auto* s = reinterpret_cast<Subscription*>(object);
  if (s == nullptr || s->magic != kSubscriptionMagic) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  s->stop.store(true);
  if (s->thread.joinable()) s->thread.join();
  s->magic = 0;
  delete s;
  ++g_stats.closed;
  return TRUE;
}

// Counters as listed in Stats, in that order.
void QmStandInStats(long* out) {
  out[0] = g_stats.delivered.load();
  out[1] = g_stats.renders.load();
  out[2] = g_stats.short_buffers.load();
  out[3] = g_stats.stale_renders.load();
  out[4] = g_stats.finished.load();
  out[5] = g_stats.closed.load();
}

}  // extern "C"
