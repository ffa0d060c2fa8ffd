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
// Typed values: EvtCreateRenderContext(EvtRenderContextValues) takes the value paths of the forms
// Event/System/EventID, Event/System/TimeCreated/@SystemTime and
// Event/EventData/Data[@Name='N'] (any other path fails with ERROR_INVALID_PARAMETER, as a path
// the system cannot read does), and EvtRender(EvtRenderEventValues) with that context answers an
// EVT_VARIANT for each path, in order, the texts they point to following them in the buffer, as
// the system lays them out: the event id as UInt16, the time as FileTime, ProcessId and
// NewProcessId as HexInt64 (the system's pointer-sized ids), AccessMask as HexInt32, any other
// Data as String with its entity references decoded, and Null for what the event does not carry.
//
// A program started without the tests' environment (a service) finds the feed's path in
// wevtapi-feed.txt in the system folder instead (see FeedPath).
//
// QmStandInStats tells a test what happened (the system's DLL has no such export).
#include <windows.h>
// After windows.h.
#include <winevt.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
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
constexpr uint32_t kContextMagic = 0x43545831;

// A values render context: what each path reads.
struct RenderContext {
  uint32_t magic = kContextMagic;
  struct Path {
    enum class Kind { kEventId, kTime, kData } kind;
    std::wstring data_name;  // kData
  };
  std::vector<Path> paths;
};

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
  std::atomic<long> value_renders{0};  // EvtRender calls for typed values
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

// The text between `start` and the next `end` after it; false when either is missing.
bool Between(const std::wstring& xml, const std::wstring& start, const std::wstring& end,
             std::wstring* out) {
  const size_t b = xml.find(start);
  if (b == std::wstring::npos) return false;
  const size_t e = xml.find(end, b + start.size());
  if (e == std::wstring::npos) return false;
  *out = xml.substr(b + start.size(), e - b - start.size());
  return true;
}

// Character data with its references replaced, as the system's parser hands values over.
std::wstring Unescaped(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semi = text[i] == L'&' ? text.find(L';', i) : std::wstring::npos;
    if (semi == std::wstring::npos) {
      out += text[i];
      continue;
    }
    const std::wstring name = text.substr(i + 1, semi - i - 1);
    if (name == L"amp")
      out += L'&';
    else if (name == L"lt")
      out += L'<';
    else if (name == L"gt")
      out += L'>';
    else if (name == L"quot")
      out += L'"';
    else if (name == L"apos")
      out += L'\'';
    else if (!name.empty() && name[0] == L'#') {
      const unsigned long c = name.size() > 1 && (name[1] == L'x' || name[1] == L'X')
                                  ? std::wcstoul(name.c_str() + 2, nullptr, 16)
                                  : std::wcstoul(name.c_str() + 1, nullptr, 10);
      if (c >= 0x10000) {
        out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        out += static_cast<wchar_t>(c);
      }
    } else {
      out += text.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as a FILETIME; false when it is not one.
bool ParseTime(const std::wstring& text, uint64_t* out) {
  SYSTEMTIME st{};
  unsigned y, mo, d, h, mi, s;
  if (std::swscanf(text.c_str(), L"%4u-%2u-%2uT%2u:%2u:%2u", &y, &mo, &d, &h, &mi, &s) != 6)
    return false;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  FILETIME ft;
  if (!::SystemTimeToFileTime(&st, &ft)) return false;
  uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The fraction to the 100 ns.
  const size_t dot = text.find(L'.');
  if (dot != std::wstring::npos) {
    uint64_t scale = 1000000;
    for (size_t i = dot + 1; i < text.size() && std::iswdigit(text[i]) && scale > 0; ++i) {
      value += static_cast<uint64_t>(text[i] - L'0') * scale;
      scale /= 10;
    }
  }
  *out = value;
  return true;
}

// One value as the system types it; its text (if any) goes to `texts`, pointed to later.
struct Typed {
  EVT_VARIANT variant{};
  std::wstring text;
  bool has_text = false;
};

Typed ValueOf(const RenderContext::Path& path, const std::wstring& xml) {
  Typed t;
  t.variant.Type = EvtVarTypeNull;
  std::wstring raw;
  switch (path.kind) {
    case RenderContext::Path::Kind::kEventId:
      if (Between(xml, L"<EventID>", L"</EventID>", &raw)) {
        wchar_t* end = nullptr;
        const unsigned long id = std::wcstoul(raw.c_str(), &end, 10);
        if (!raw.empty() && *end == L'\0' && id <= 0xFFFF) {
          t.variant.Type = EvtVarTypeUInt16;
          t.variant.UInt16Val = static_cast<UINT16>(id);
        } else {
          t.variant.Type = EvtVarTypeString;
          t.text = raw;
          t.has_text = true;
        }
      }
      return t;
    case RenderContext::Path::Kind::kTime:
      if (Between(xml, L"<TimeCreated SystemTime='", L"'", &raw)) {
        uint64_t ft = 0;
        if (ParseTime(raw, &ft)) {
          t.variant.Type = EvtVarTypeFileTime;
          t.variant.FileTimeVal = ft;
        }
      }
      return t;
    case RenderContext::Path::Kind::kData:
      break;
  }
  if (!Between(xml, L"<Data Name='" + path.data_name + L"'>", L"</Data>", &raw)) return t;
  const std::wstring value = Unescaped(raw);
  const bool id = path.data_name == L"ProcessId" || path.data_name == L"NewProcessId";
  if (id || path.data_name == L"AccessMask") {
    wchar_t* end = nullptr;
    const unsigned long long n = std::wcstoull(value.c_str(), &end, 16);
    if (value.size() > 2 && value.compare(0, 2, L"0x") == 0 && *end == L'\0') {
      if (id) {
        t.variant.Type = EvtVarTypeHexInt64;
        t.variant.UInt64Val = n;
      } else {
        t.variant.Type = EvtVarTypeHexInt32;
        t.variant.UInt32Val = static_cast<UINT32>(n);
      }
      return t;
    }
  }
  t.variant.Type = EvtVarTypeString;
  t.text = value;
  t.has_text = true;
  return t;
}

// The feed's path: QM_EVENT_FEED, or, for a program that does not get the tests' environment (a
// service, which the service control manager starts), the first line of wevtapi-feed.txt beside
// this DLL in the system folder, when there is one.
bool FeedPath(wchar_t (&path)[MAX_PATH]) {
  if (::GetEnvironmentVariableW(L"QM_EVENT_FEED", path, MAX_PATH) != 0) return true;
  wchar_t name[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(name, MAX_PATH - 20);
  if (length == 0 || length >= MAX_PATH - 20) return false;
  std::wcscat(name, L"\\wevtapi-feed.txt");
  std::ifstream in(name, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  const std::wstring wide = platform::Utf16(line);
  if (wide.empty() || wide.size() >= MAX_PATH) return false;
  std::wcscpy(path, wide.c_str());
  return true;
}

BOOL RenderValues(RenderContext* context, EventObject* event, DWORD bufferSize, PVOID buffer,
                  PDWORD bufferUsed, PDWORD propertyCount) {
  ++g_stats.value_renders;
  std::vector<Typed> values;
  size_t needed = context->paths.size() * sizeof(EVT_VARIANT);
  for (const RenderContext::Path& path : context->paths) {
    values.push_back(ValueOf(path, *event->xml));
    if (values.back().has_text) needed += (values.back().text.size() + 1) * sizeof(wchar_t);
  }
  *bufferUsed = static_cast<DWORD>(needed);
  *propertyCount = static_cast<DWORD>(values.size());
  if (bufferSize < needed) {
    ++g_stats.short_buffers;
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* variants = static_cast<EVT_VARIANT*>(buffer);
  auto* texts = reinterpret_cast<wchar_t*>(variants + values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    variants[i] = values[i].variant;
    if (values[i].has_text) {
      std::memcpy(texts, values[i].text.c_str(), (values[i].text.size() + 1) * sizeof(wchar_t));
      variants[i].StringVal = texts;
      texts += values[i].text.size() + 1;
    }
  }
  return TRUE;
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
  if (std::wcscmp(channelPath, L"Security") != 0 || !FeedPath(feed_path)) {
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
  auto* values = reinterpret_cast<RenderContext*>(context);
  if (bufferUsed == nullptr || propertyCount == nullptr || (buffer == nullptr && bufferSize != 0)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags == EvtRenderEventValues && values != nullptr && values->magic == kContextMagic) {
    return RenderValues(values, event, bufferSize, buffer, bufferUsed, propertyCount);
  }
  if (context != nullptr || flags != EvtRenderEventXml) {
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

EVT_HANDLE WINAPI EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags) {
  if (flags != EvtRenderContextValues || valuePathsCount == 0 || valuePaths == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* context = new RenderContext;
  for (DWORD i = 0; i < valuePathsCount; ++i) {
    const std::wstring path = valuePaths[i] != nullptr ? valuePaths[i] : L"";
    const std::wstring data = L"Event/EventData/Data[@Name='";
    if (path == L"Event/System/EventID") {
      context->paths.push_back({RenderContext::Path::Kind::kEventId, L""});
    } else if (path == L"Event/System/TimeCreated/@SystemTime") {
      context->paths.push_back({RenderContext::Path::Kind::kTime, L""});
    } else if (path.compare(0, data.size(), data) == 0 && path.size() > data.size() + 2 &&
               path.compare(path.size() - 2, 2, L"']") == 0) {
      context->paths.push_back({RenderContext::Path::Kind::kData,
                                path.substr(data.size(), path.size() - data.size() - 2)});
    } else {
      delete context;
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  return reinterpret_cast<EVT_HANDLE>(context);
}

BOOL WINAPI EvtClose(EVT_HANDLE object) {
  auto* context = reinterpret_cast<RenderContext*>(object);
  if (context != nullptr && context->magic == kContextMagic) {
    context->magic = 0;
    delete context;
    return TRUE;
  }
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
  out[6] = g_stats.value_renders.load();
}

}  // extern "C"
