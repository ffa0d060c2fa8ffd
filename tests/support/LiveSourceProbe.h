// Whether this kernel has what the fanotify live source reads: a fanotify group and the proc
// connector's process notices, opened the way the source opens them. For the live tests, which
// skip with the returned reason where the kernel lacks one of them (a kernel built without
// fanotify or proc events, a sandbox that refuses netlink connectors). Privileges are not this
// probe's business: run as a user without them, both refusals are EPERM, which it lets pass so
// that the tests' own check of privileges speaks. Linux only; any thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FileAccessMonitor.h"
#include "platform/ProcessMonitor.h"

// "" where both open (or are refused only for privileges), else why not.
inline std::string LiveSourceKernelLacks() {
  platform::FileAccessMonitor files;
  const int files_error = files.Open(false);
  if (files_error != 0 && files_error != EPERM)
    return std::string("the kernel offers no fanotify group: ") + std::strerror(files_error);
  platform::ProcessMonitor processes;
  const int processes_error = processes.Open(1 << 20);
  if (processes_error != 0 && processes_error != EPERM)
    return std::string("the kernel offers no proc connector (process events): ") +
           std::strerror(processes_error);
  return "";
}
