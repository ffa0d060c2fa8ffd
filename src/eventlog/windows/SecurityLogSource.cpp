#include "eventlog/windows/SecurityLogSource.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winevt.h>

#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "common/DebugLog.h"
#include "eventlog/EventValueDecoder.h"
#include "eventlog/windows/RunningProcesses.h"
#include "platform/windows/WideText.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

namespace {

// The Event Log API of the system's wevtapi.dll. The DLL is loaded from the system folder only:
// through the import table the loader would look in the program's folder and elsewhere first, so
// a wevtapi.dll left there would run with the tracker's administrator rights. The module stays
// loaded for the life of the process.
struct EventLogFunctions {
  decltype(&::EvtSubscribe) subscribe = nullptr;
  decltype(&::EvtRender) render = nullptr;
  decltype(&::EvtClose) close = nullptr;
  decltype(&::EvtCreateRenderContext) create_render_context = nullptr;
  DWORD error = ERROR_SUCCESS;  // why the API is missing, when it is

  bool loaded() const {
    return subscribe != nullptr && render != nullptr && close != nullptr &&
           create_render_context != nullptr;
  }
};

template <typename Function>
void Find(HMODULE module, const char* name, Function* out) {
  *out = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const EventLogFunctions& EventLog() {
  static const EventLogFunctions functions = [] {
    EventLogFunctions found;
    const HMODULE module = ::LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      found.error = ::GetLastError();
      return found;
    }
    Find(module, "EvtSubscribe", &found.subscribe);
    Find(module, "EvtRender", &found.render);
    Find(module, "EvtClose", &found.close);
    Find(module, "EvtCreateRenderContext", &found.create_render_context);
    if (!found.loaded()) found.error = ERROR_PROC_NOT_FOUND;
    return found;
  }();
  return functions;
}

// The platform's typed value as the decoder reads it; texts stay in the render buffer.
EventValue ValueOf(const EVT_VARIANT& v) {
  EventValue out;
  if ((v.Type & EVT_VARIANT_TYPE_ARRAY) != 0) {
    out.type = EventValue::Type::kOther;
    return out;
  }
  switch (v.Type & EVT_VARIANT_TYPE_MASK) {
    case EvtVarTypeNull:
      break;
    case EvtVarTypeString:
      out.type = v.StringVal != nullptr ? EventValue::Type::kText : EventValue::Type::kNull;
      out.text = reinterpret_cast<const char16_t*>(v.StringVal);
      break;
    case EvtVarTypeByte:
      out.type = EventValue::Type::kNumber;
      out.number = v.ByteVal;
      break;
    case EvtVarTypeUInt16:
      out.type = EventValue::Type::kNumber;
      out.number = v.UInt16Val;
      break;
    case EvtVarTypeUInt32:
    case EvtVarTypeHexInt32:
      out.type = EventValue::Type::kNumber;
      out.number = v.UInt32Val;
      break;
    case EvtVarTypeUInt64:
    case EvtVarTypeHexInt64:
      out.type = EventValue::Type::kNumber;
      out.number = v.UInt64Val;
      break;
    case EvtVarTypeSizeT:
      out.type = EventValue::Type::kNumber;
      out.number = v.SizeTVal;
      break;
    case EvtVarTypeInt16:
    case EvtVarTypeInt32:
    case EvtVarTypeInt64: {
      // A negative value is no id: it reads as one above 32 bits and drops the event.
      const int64_t n = (v.Type & EVT_VARIANT_TYPE_MASK) == EvtVarTypeInt64   ? v.Int64Val
                        : (v.Type & EVT_VARIANT_TYPE_MASK) == EvtVarTypeInt32 ? v.Int32Val
                                                                              : v.Int16Val;
      out.type = EventValue::Type::kNumber;
      out.number = static_cast<uint64_t>(n);
      break;
    }
    case EvtVarTypeFileTime:
      out.type = EventValue::Type::kFileTime;
      out.number = v.FileTimeVal;
      break;
    default:
      out.type = EventValue::Type::kOther;
      break;
  }
  return out;
}

}  // namespace

// The platform's callback, with the signature EvtSubscribe wants; `context` is the source.
struct SecurityLogCallback {
  static DWORD WINAPI Call(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event) {
    // A platform thread called us: nothing may be thrown back into it.
    try {
      static_cast<SecurityLogSource*>(context)->OnCallback(static_cast<uint32_t>(action), event);
    } catch (...) {
      // The sink absorbs its own failures; what is left is a failed copy or lock, and the event
      // is lost either way.
    }
    return ERROR_SUCCESS;
  }
};

SecurityLogSource::~SecurityLogSource() {
  Close();
}

bool SecurityLogSource::SetTrackedSink(TrackedSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  tracked_sink_ = std::move(sink);
  return true;
}

uint32_t SecurityLogSource::Open(const std::string& query, Sink sink) {
  if (resubscriber_.joinable()) return ERROR_ALREADY_INITIALIZED;
  // Held until the running processes have been told: the log's first events wait for them.
  std::unique_lock<std::mutex> sink_lock(sink_mutex_);
  sink_ = std::move(sink);
  closed_ = false;
  if (tracked_sink_ && render_context_ == nullptr) {
    const EventLogFunctions& api = EventLog();
    if (!api.loaded()) return static_cast<uint32_t>(api.error);
    LPCWSTR paths[kEventValueSlots];
    for (size_t i = 0; i < kEventValueSlots; ++i) {
      paths[i] = reinterpret_cast<LPCWSTR>(kEventValuePaths[i]);
    }
    render_context_ = api.create_render_context(static_cast<DWORD>(kEventValueSlots), paths,
                                                EvtRenderContextValues);
    if (render_context_ == nullptr) {
      const DWORD error = ::GetLastError();
      return error != ERROR_SUCCESS ? static_cast<uint32_t>(error) : ERROR_GEN_FAILURE;
    }
  }
  query_ = platform::Utf16(query);
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    closing_ = false;
    broken_ = false;
  }
  uint32_t status = 0;
  void* subscription = Subscribe(&status);
  if (subscription == nullptr) return status;
  {
    // A break reported before this point is taken up by the thread started next.
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    subscription_ = subscription;
  }
  resubscriber_ = std::thread(&SecurityLogSource::Resubscribe, this);
  // Subscribed first, then the snapshot: a process started in between is in both, and its 4688
  // is left out; one started after is in the log only.
  if (tracked_sink_) TellRunningProcesses();
  return 0;
}

void SecurityLogSource::TellRunningProcesses() {
  running_.clear();
  const std::vector<RunningProcess> running = SnapshotRunningProcesses(&snapshot_time_);
  for (const RunningProcess& p : running) {
    running_[p.pid] = p.created;
    EventValue values[kEventValueSlots];
    values[kValueEventId] = {EventValue::Type::kNumber, 4688, nullptr};
    values[kValueTimeCreated] = {EventValue::Type::kFileTime, p.created, nullptr};
    values[kValueSubjectUserName] = {EventValue::Type::kText, 0, p.user.c_str()};
    values[kValueNewProcessId] = {EventValue::Type::kNumber, p.pid, nullptr};
    values[kValueNewProcessName] = {EventValue::Type::kText, 0, p.image.c_str()};
    values[kValueProcessId] = {EventValue::Type::kNumber, p.parent, nullptr};
    values[kValueCommandLine] = {EventValue::Type::kText, 0, p.command_line.c_str()};
    DecodeEventValues(values, tracked_sink_);
  }
  DebugLog(3, "[CEF] SecurityLogSource - running processes[%zu] told before the log's events",
           running.size());
}

void* SecurityLogSource::Subscribe(uint32_t* status) {
  const EventLogFunctions& api = EventLog();
  if (!api.loaded()) {
    *status = static_cast<uint32_t>(api.error);
    return nullptr;
  }
  EVT_HANDLE subscription =
      api.subscribe(nullptr, nullptr, L"Security", query_.c_str(), nullptr, this,
                    &SecurityLogCallback::Call, EvtSubscribeToFutureEvents);
  if (subscription == nullptr) {
    const DWORD error = ::GetLastError();
    *status = error != ERROR_SUCCESS ? static_cast<uint32_t>(error) : ERROR_GEN_FAILURE;
  }
  return subscription;
}

void SecurityLogSource::Resubscribe() {
  std::unique_lock<std::mutex> lock(subscription_mutex_);
  for (;;) {
    subscription_changed_.wait(lock, [this] { return closing_ || broken_; });
    if (closing_) return;
    // The broken subscription is closed here, never in its own callback (EvtClose waits for the
    // callbacks to return).
    void* old = subscription_;
    subscription_ = nullptr;
    const uint32_t code = broken_code_;
    lock.unlock();
    if (old != nullptr) EventLog().close(static_cast<EVT_HANDLE>(old));
    const auto broke = std::chrono::steady_clock::now();
    DebugLog(3,
             "[CEF] [ERROR] SecurityLogSource - the subscription broke error[%u]; subscribing "
             "again",
             code);
    // Whatever the log writes until the new subscription is made is never delivered: the run
    // learns of the loss before the first event after the gap.
    gaps_.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard<std::mutex> sink_lock(sink_mutex_);
      if (!closed_) PassOn(kActionError, kErrorEventsMissed);
    }
    void* subscription = nullptr;
    uint32_t status = 0;
    lock.lock();
    while (!closing_) {
      lock.unlock();
      subscription = Subscribe(&status);
      lock.lock();
      if (subscription != nullptr) break;
      subscription_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return closing_; });
    }
    if (closing_) {
      if (subscription != nullptr) {
        lock.unlock();
        EventLog().close(static_cast<EVT_HANDLE>(subscription));
      }
      return;
    }
    subscription_ = subscription;
    broken_ = false;
    const long long gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - broke)
                                 .count();
    lock.unlock();
    DebugLog(3,
             "[CEF] [ERROR] SecurityLogSource - subscribed again after gap_ms[%lld]: the events "
             "of that time are missing",
             gap_ms);
    lock.lock();
  }
}

void SecurityLogSource::Close() {
  // Mark closed first: a callback that is running finishes its sink call before this returns
  // from the lock, and one that comes later (EvtClose may still let one through) does nothing.
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    closing_ = true;
  }
  subscription_changed_.notify_all();
  if (resubscriber_.joinable()) resubscriber_.join();
  void* subscription = nullptr;
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    subscription = subscription_;
    subscription_ = nullptr;
  }
  if (subscription != nullptr) EventLog().close(static_cast<EVT_HANDLE>(subscription));
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (render_context_ != nullptr) {
    EventLog().close(static_cast<EVT_HANDLE>(render_context_));
    render_context_ = nullptr;
  }
}

void SecurityLogSource::PassOn(uint32_t action, uint32_t code) {
  if (!tracked_sink_) {
    if (sink_) sink_(action, nullptr, code);
    return;
  }
  if (action != kActionError) {
    DebugLog(3, "[CEF] [ERROR] SubscriptionCallback: Unknown action.");
    return;
  }
  TrackedEvent lost;
  lost.kind = TrackedEventKind::kEventsLost;
  lost.error = code;
  tracked_sink_(lost);
}

void SecurityLogSource::OnCallback(uint32_t action, void* event) {
  if (action == EvtSubscribeActionDeliver) {
    Deliver(event);
    return;
  }
  // For an error the platform passes the Win32 code in place of the event handle.
  const uint32_t code = action == EvtSubscribeActionError
                            ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event))
                            : 0;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (closed_) return;
    PassOn(action, code);
  }
  if (action != EvtSubscribeActionError) return;
  if (code == kErrorEventsMissed) {
    missed_notices_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    if (closing_ || broken_) return;
    broken_ = true;
    broken_code_ = code;
  }
  subscription_changed_.notify_all();
}

void SecurityLogSource::Deliver(void* event) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (closed_) return;
  if (tracked_sink_) {
    const uint32_t status = RenderValues(event);
    if (status != 0) {
      DebugLog(3, "[CEF] [ERROR] EvtRender failed with %d\n", static_cast<int>(status));
      PassOn(kActionError, status);
    }
    return;
  }
  if (!sink_) return;
  const uint32_t status = Render(event);
  if (status != 0) {
    sink_(kActionError, nullptr, status);
    return;
  }
  sink_(kActionDeliver, &text_, 0);
}

uint32_t SecurityLogSource::Render(void* event) {
  // The platform's two-call protocol: with a buffer too small the first call fails with
  // ERROR_INSUFFICIENT_BUFFER and tells the size in bytes; the buffer is kept for later events,
  // so most events render in one call.
  DWORD used = 0;
  DWORD properties = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD size = static_cast<DWORD>(buffer_.size() * sizeof(wchar_t));
    if (EventLog().render(nullptr, static_cast<EVT_HANDLE>(event), EvtRenderEventXml, size,
                          buffer_.empty() ? nullptr : buffer_.data(), &used, &properties)) {
      // `used` counts the terminator; a text cut short of it still ends at the buffer.
      size_t length = used / sizeof(wchar_t);
      if (length > buffer_.size()) length = buffer_.size();
      while (length > 0 && buffer_[length - 1] == L'\0') --length;
      text_.assign(reinterpret_cast<const char16_t*>(buffer_.data()), length);
      return 0;
    }
    const DWORD status = ::GetLastError();
    if (status != ERROR_INSUFFICIENT_BUFFER) return static_cast<uint32_t>(status);
    try {
      buffer_.resize((used + sizeof(wchar_t) - 1) / sizeof(wchar_t));
    } catch (const std::bad_alloc&) {
      return ERROR_OUTOFMEMORY;
    }
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

uint32_t SecurityLogSource::RenderValues(void* event) {
  // The same two-call protocol as for the text: the buffer holds the values and, after them, the
  // texts they point to; it is kept for later events.
  DWORD used = 0;
  DWORD count = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD size = static_cast<DWORD>(values_buffer_.size() * sizeof(uint64_t));
    if (EventLog().render(static_cast<EVT_HANDLE>(render_context_), static_cast<EVT_HANDLE>(event),
                          EvtRenderEventValues, size,
                          values_buffer_.empty() ? nullptr : values_buffer_.data(), &used,
                          &count)) {
      const auto* variants = reinterpret_cast<const EVT_VARIANT*>(values_buffer_.data());
      EventValue values[kEventValueSlots];
      for (size_t i = 0; i < kEventValueSlots && i < count; ++i) values[i] = ValueOf(variants[i]);
      if (!running_.empty()) {
        // A creation the snapshot told already: the same pid, started at the same time.
        const EventValue& id = values[kValueEventId];
        const EventValue& pid = values[kValueNewProcessId];
        const EventValue& time = values[kValueTimeCreated];
        if (id.type == EventValue::Type::kNumber && id.number == 4688 &&
            pid.type == EventValue::Type::kNumber && time.type == EventValue::Type::kFileTime &&
            time.number <= snapshot_time_) {
          auto known = running_.find(static_cast<uint32_t>(pid.number));
          // The log stamps a creation within moments of the process's own start time.
          constexpr uint64_t kSameStart = 2 * 10000000ull;  // 2 s in 100 ns units
          if (known != running_.end() &&
              (time.number > known->second ? time.number - known->second
                                           : known->second - time.number) <= kSameStart) {
            running_.erase(known);
            return 0;
          }
        }
      }
      DecodeEventValues(values, tracked_sink_);
      return 0;
    }
    const DWORD status = ::GetLastError();
    if (status != ERROR_INSUFFICIENT_BUFFER) return static_cast<uint32_t>(status);
    try {
      values_buffer_.resize((used + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    } catch (const std::bad_alloc&) {
      return ERROR_OUTOFMEMORY;
    }
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

std::unique_ptr<EventSource> CreateLiveEventSource() {
  return std::make_unique<SecurityLogSource>();
}
