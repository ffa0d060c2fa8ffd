// send_console_event.exe IMAGE-PATH close|logoff|shutdown|ctrl-c|ctrl-break
// Delivers a console event to the running process whose executable is IMAGE-PATH the way Windows
// does: a thread of that process started at kernel32's CtrlRoutine with the event's number. Used
// by the tests to close the tracker's console, log off or shut down under wine. Exits 0 once the
// thread is started, 1 when no such process runs or the thread cannot be started, 2 for a usage
// error.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HANDLE OpenProcessByImage(const wchar_t* image) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  HANDLE found = nullptr;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && found == nullptr;
       more = ::Process32NextW(snapshot, &entry)) {
    HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t path[32768];
    DWORD size = sizeof(path) / sizeof(path[0]);
    if (::QueryFullProcessImageNameW(process, 0, path, &size) && ::_wcsicmp(path, image) == 0) {
      found = process;
    } else {
      ::CloseHandle(process);
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: send_console_event IMAGE-PATH close|logoff|shutdown|ctrl-c|ctrl-break\n",
               stderr);
    return 2;
  }
  const std::wstring name = argv[2];
  DWORD kind = 0;
  if (name == L"close") {
    kind = CTRL_CLOSE_EVENT;
  } else if (name == L"logoff") {
    kind = CTRL_LOGOFF_EVENT;
  } else if (name == L"shutdown") {
    kind = CTRL_SHUTDOWN_EVENT;
  } else if (name == L"ctrl-c") {
    kind = CTRL_C_EVENT;
  } else if (name == L"ctrl-break") {
    kind = CTRL_BREAK_EVENT;
  } else {
    return 2;
  }
  // kernel32 lies at the same address in every process of the session.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  HANDLE process = OpenProcessByImage(argv[1]);
  if (routine == nullptr || process == nullptr) {
    std::fputs("send_console_event: no such process, or no CtrlRoutine\n", stderr);
    return 1;
  }
  HANDLE thread =
      ::CreateRemoteThread(process, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(kind)), 0, nullptr);
  ::CloseHandle(process);
  if (thread == nullptr) {
    std::fprintf(stderr, "send_console_event: CreateRemoteThread failed: %lu\n", ::GetLastError());
    return 1;
  }
  ::CloseHandle(thread);
  return 0;
}
