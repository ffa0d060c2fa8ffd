// A program tree that is running before the tracker starts: running_tree.exe PIDFILE starts a copy
// of itself as its child (running_tree.exe PIDFILE child), writes "PARENT-PID CHILD-PID" to
// PIDFILE once the child runs, and both wait until running_tree.exe --stop is run.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const wchar_t kStopEvent[] = L"Local\\quillmark-tests-running-tree-stop";

HANDLE StopEvent() {
  return ::CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--stop") == 0) {
    HANDLE stop = StopEvent();
    return stop != nullptr && ::SetEvent(stop) ? 0 : 1;
  }
  if (argc < 2) return 2;
  // Made before the child starts, so that a --stop run at any time after finds it.
  HANDLE stop = StopEvent();
  if (stop == nullptr) return 1;
  if (argc == 3 && std::wcscmp(argv[2], L"child") == 0) {
    ::WaitForSingleObject(stop, INFINITE);
    return 0;
  }
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 1;
  std::wstring command = L"\"" + std::wstring(self) + L"\" \"" + argv[1] + L"\" child";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
    return 1;
  }
  // Written whole under another name first, so the reader never sees half of it.
  const std::wstring part = std::wstring(argv[1]) + L".part";
  FILE* out = _wfopen(part.c_str(), L"wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "%lu %lu\n", ::GetCurrentProcessId(), child.dwProcessId);
  std::fclose(out);
  if (!::MoveFileExW(part.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING)) return 1;
  ::WaitForSingleObject(stop, INFINITE);
  ::WaitForSingleObject(child.hProcess, 10000);
  return 0;
}
