#include "eventlog/windows/SecurityLogSource.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winevt.h>

#include <exception>
#include <new>
#include <utility>

#include "platform/windows/WideText.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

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
  if (subscription_ != nullptr) return ERROR_ALREADY_INITIALIZED;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = std::move(sink);
    closed_ = false;
  }
  const std::wstring wquery = platform::Utf16(query);
  EVT_HANDLE subscription =
      ::EvtSubscribe(nullptr, nullptr, L"Security", wquery.c_str(), nullptr, this,
                     &SecurityLogCallback::Call, EvtSubscribeToFutureEvents);
  if (subscription == nullptr) {
    const DWORD status = ::GetLastError();
    return status != ERROR_SUCCESS ? static_cast<uint32_t>(status) : ERROR_GEN_FAILURE;
  }
  subscription_ = subscription;
  return 0;
}

void SecurityLogSource::Close() {
  // Mark closed first: a callback that is running finishes its sink call before this returns
  // from the lock, and one that comes later (EvtClose may still let one through) does nothing.
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    closed_ = true;
  }
  if (subscription_ != nullptr) {
    ::EvtClose(static_cast<EVT_HANDLE>(subscription_));
    subscription_ = nullptr;
  }
}

void SecurityLogSource::OnCallback(uint32_t action, void* event) {
  if (action == EvtSubscribeActionDeliver) {
    Deliver(event);
    return;
  }
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (closed_ || !sink_) return;
  // For an error the platform passes the Win32 code in place of the event handle.
  const uint32_t code = action == EvtSubscribeActionError
                            ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event))
                            : 0;
  sink_(action, nullptr, code);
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
    if (::EvtRender(nullptr, static_cast<EVT_HANDLE>(event), EvtRenderEventXml, size,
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
