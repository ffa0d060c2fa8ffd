#include "entry/windows/WindowsService.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shlobj.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "common/DebugLog.h"
#include "config/Configuration.h"
#include "entry/HeadlessTracker.h"
#include "platform/ProgramText.h"
#include "platform/StopNotifier.h"
#include "platform/windows/WideText.h"

namespace {

constexpr wchar_t kServiceName[] = L"quillmark";
constexpr DWORD kStartWaitHintMs = 30000;
// A stop delivers the last records first: STOPBUDGET (30 s by default) for the network, and the
// spool.
constexpr DWORD kStopWaitHintMs = 60000;

// The state the service control manager is told; the handler runs on the dispatcher's thread,
// the run on the service's own.
struct ServiceState {
  std::mutex mutex;  // guards status and the calls that report it
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  int exit_code = 0;  // the run's, once stopped
};

ServiceState& State() {
  static ServiceState state;
  return state;
}

void Report(DWORD current, DWORD wait_hint, int exit_code = 0) {
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.handle == nullptr) return;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = current;
  s.status.dwControlsAccepted =
      current == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  s.status.dwWaitHint = wait_hint;
  const bool pending = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  ::SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI OnControl(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                       LPVOID /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      const bool shutdown = control == SERVICE_CONTROL_SHUTDOWN;
      DebugLog(3, "[TRACKER] WindowsService - %s asked by the service control manager",
               shutdown ? "shutdown" : "stop");
      Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
      // The shutdown gives the network the time Windows allows, as a console's does.
      platform::StopNotifier::RaiseStop(shutdown);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// %ProgramData%\quillmark, made when missing (the installer makes it, for administrators only).
std::optional<std::wstring> DataFolder() {
  wchar_t base[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base)))
    return std::nullopt;
  std::wstring folder = std::wstring(base) + L"\\quillmark";
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return std::nullopt;
  return folder;
}

// Standard output and standard error (the log, the summary, start-up failures) appended to the
// file: a service has no console. One write per line, each at the file's end.
bool LogToFile(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const bool redirected = ::_dup2(fd, 1) == 0 && ::_dup2(fd, 2) == 0;
  ::_close(fd);
  if (!redirected) return false;
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  return true;
}

// The run, from the service's start to its stop; the exit status.
int RunService() {
  const std::optional<std::wstring> folder = DataFolder();
  if (!folder || !::SetCurrentDirectoryW(folder->c_str())) return 1;
  if (!LogToFile(*folder + L"\\quillmark.log")) return 1;
  DebugLog(3, "[TRACKER] WindowsService - started in folder[%s]", platform::Utf8(*folder).c_str());
  HeadlessOptions options;
  options.config_file = "tracker.conf";
  // The patterns come from the configuration; the run itself reads the rest of it.
  const ConfigResult config = ReadConfiguration(options.config_file, true);
  if (config.status == ConfigStatus::kOk) {
    if (!config.config.process_pattern) {
      platform::WriteText(stderr,
                          "quillmark: the service needs a PROCESS line in tracker.conf (the "
                          "programs whose trees it traces, as --process takes them)\n");
      return 1;
    }
    options.process_pattern = *config.config.process_pattern;
    options.path_pattern = config.config.path_pattern.value_or("");
  }
  // Otherwise the run fails at start-up, saying why in the log.
  return HeadlessTracker(options, std::nullopt).Run();
}

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  ServiceState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handle = ::RegisterServiceCtrlHandlerExW(kServiceName, &OnControl, nullptr);
    if (s.handle == nullptr) return;
  }
  Report(SERVICE_START_PENDING, kStartWaitHintMs);
  platform::StopNotifier::IgnoreLogoff();
  // Running from here: the run reads its settings and subscribes within moments, and a stop that
  // comes meanwhile is kept for it.
  Report(SERVICE_RUNNING, 0);
  int code = 1;
  try {
    code = RunService();
  } catch (...) {
    // Nothing may be thrown into the service control manager's thread.
  }
  FlushDebugLog();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.exit_code = code;
  }
  Report(SERVICE_STOPPED, 0, code);
}

}  // namespace

int RunWindowsService() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), &ServiceMain},
                                  {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      platform::WriteText(stderr,
                          "quillmark: --service is for the service control manager: install "
                          "the service (the MSI does) and start it with sc start quillmark\n");
      return 2;
    }
    platform::WriteText(
        stderr, "quillmark: the service could not start, error " + std::to_string(error) + "\n");
    return 1;
  }
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.exit_code;
}
