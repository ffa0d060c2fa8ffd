#include <windows.h>
// After windows.h.
#include <io.h>
#include <shellapi.h>

#include <memory>

#include "platform/ProgramText.h"
#include "platform/windows/ConsoleWrite.h"
#include "platform/windows/WideText.h"

namespace platform {

namespace {

struct LocalFreer {
  void operator()(LPWSTR* argv) const { ::LocalFree(argv); }
};

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreer> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  // The C runtime split the same command line by the same rules; should the two ever disagree,
  // the runtime's split (in the ANSI code page) is the one that stands.
  if (wide == nullptr || count != argc) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wide.get()[i]));
  return args;
}

bool WriteUtf8ToHandle(HANDLE handle, const char* data, size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = Utf16(std::string(data, size));
    const wchar_t* at = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      const DWORD chunk = left > 0x4000u ? 0x4000u : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!::WriteConsoleW(handle, at, chunk, &written, nullptr) || written == 0) return false;
      at += written;
      left -= written;
    }
    return true;
  }
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool WriteText(std::FILE* stream, std::string_view text) {
  // What the C runtime holds for the stream goes first, then the text straight to its handle.
  std::fflush(stream);
  const int fd = ::_fileno(stream);
  HANDLE handle = fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
  // A process started without a console (a service) has no descriptor behind the standard
  // streams; what the process's standard handles name (a log file) stands in for them.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    if (stream == stderr) handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (stream == stdout) handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  }
  return WriteUtf8ToHandle(handle, text.data(), text.size());
}

}  // namespace platform
