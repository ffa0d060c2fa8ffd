#include "eventlog/windows/SecurityLogSource.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winevt.h>

#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "common/DebugLog.h"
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
  DWORD error = ERROR_SUCCESS;  // why the API is missing, when it is

  bool loaded() const { return subscribe != nullptr && render != nullptr && close != nullptr; }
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
    if (!found.loaded()) found.error = ERROR_PROC_NOT_FOUND;
    return found;
  }();
  return functions;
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

uint32_t SecurityLogSource::Open(const std::string& query, Sink sink) {
  if (resubscriber_.joinable()) return ERROR_ALREADY_INITIALIZED;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = std::move(sink);
    closed_ = false;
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
  return 0;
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
      if (!closed_ && sink_) sink_(kActionError, nullptr, kErrorEventsMissed);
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
    if (closed_ || !sink_) return;
    sink_(action, nullptr, code);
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
  if (closed_ || !sink_) return;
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

std::unique_ptr<EventSource> CreateLiveEventSource() {
  return std::make_unique<SecurityLogSource>();
}
