/*
 * Takes one system snapshot of the processes and enriches each entry as far as the system allows.
 * An entry starts with what the snapshot knows; if the process can be opened, its start time, full
 * path, command line and user are queried one by one, and a query that fails leaves the fallback
 * or an empty text. The list is sorted by start time at the end.
 */
#include "eventlog/windows/RunningProcesses.h"

#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <memory>

#include "common/DebugLog.h"

// Text relies on this when it reinterprets wchar_t units as char16_t.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

namespace {

// Both failure values need the test: OpenProcess reports failure with null,
// CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE, which unique_ptr would pass on to the
// deleter.
struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::u16string Text(const wchar_t* text, size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// The command line of another process (Windows 8.1 and later give it to a handle with limited
// query rights), through ntdll, which the headers do not declare for this class.
std::u16string CommandLineOf(HANDLE process) {
  using QueryFunction = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  // Looked up once, on the first call. GetModuleHandleW adds no reference to the module, so there
  // is nothing to release.
  static const QueryFunction query = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
                                  ::GetProcAddress(ntdll, "NtQueryInformationProcess")));
  }();
  if (query == nullptr) return {};
  constexpr ULONG kProcessCommandLineInformation = 60;
  ULONG size = 0;
  // Called without a buffer just to learn the size; the status is ignored because this call is
  // expected to fail.
  query(process, kProcessCommandLineInformation, nullptr, 0, &size);
  // Rejects a size too small for the header the text is read through, and caps the allocation at 1
  // MiB.
  if (size < sizeof(UNICODE_STRING) || size > (1u << 20)) return {};
  // Aligned for the UNICODE_STRING at its start.
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[(size + 7) / 8]);
  if (query(process, kProcessCommandLineInformation, buffer.get(), size, &size) < 0) return {};
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.get());
  if (text->Buffer == nullptr) return {};
  // Length counts bytes, not units, and the text need not end in a NUL. Text copies it before the
  // buffer it points into is freed.
  return Text(text->Buffer, text->Length / sizeof(wchar_t));
}

std::u16string UserOf(HANDLE process) {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token_handle)) return {};
  UniqueHandle token(token_handle);
  DWORD size = 0;
  ::GetTokenInformation(token_handle, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  // Whole 8-byte words, rounded up, give the alignment TOKEN_USER needs: 44 bytes take 6 words.
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[(size + 7) / 8]);
  if (!::GetTokenInformation(token_handle, TokenUser, buffer.get(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.get());
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, user->User.Sid, name, &name_size, domain, &domain_size, &use))
    return {};
  // On success name_size holds the length without the NUL. The domain is looked up too but not
  // returned, so accounts of the same name in different domains read alike.
  return Text(name, name_size);
}

}  // namespace

std::vector<RunningProcess> SnapshotRunningProcesses(uint64_t* taken) {
  std::vector<RunningProcess> out;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  *taken = FileTimeValue(now);
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    DebugLog(3, "[CEF] [ERROR] SnapshotRunningProcesses() CreateToolhelp32Snapshot error[%lu]",
             static_cast<unsigned long>(::GetLastError()));
    return out;
  }
  const DWORD self = ::GetCurrentProcessId();
  // Allocated once and reused for each process; 32768 units leave room for extended-length paths,
  // well beyond MAX_PATH.
  std::vector<wchar_t> path(32768);
  PROCESSENTRY32W entry;
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
    RunningProcess p;
    p.pid = entry.th32ProcessID;
    p.parent = entry.th32ParentProcessID;
    // Fallbacks come first; the queries below overwrite them only on success.
    p.created = *taken;
    p.image = Text(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
    if (process) {
      FILETIME created, exited, kernel, user;
      if (::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        p.created = FileTimeValue(created);
      }
      // Set anew for each process, since the call replaces the capacity with the length it wrote.
      DWORD length = static_cast<DWORD>(path.size());
      if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) {
        p.image = Text(path.data(), length);
      }
      p.command_line = CommandLineOf(process.get());
      p.user = UserOf(process.get());
    }
    out.push_back(std::move(p));
  }
  // Oldest first: a parent started before its children. A parent id whose process ended and was
  // reused by a younger one then comes after the child, which therefore roots no tree of it.
  std::sort(out.begin(), out.end(), [](const RunningProcess& a, const RunningProcess& b) {
    // The pid settles ties, such as between processes that all kept the snapshot's time, so the
    // order does not depend on the sort.
    return a.created != b.created ? a.created < b.created : a.pid < b.pid;
  });
  return out;
}
