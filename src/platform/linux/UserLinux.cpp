// Administrator check and the default message box of the Linux platform layer.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/Platform.h"

namespace platform {

namespace {
// Written before other threads exist (see SetMessageBoxFunction); atomic all the same, so a
// late reader never sees a torn pointer.
std::atomic<MessageBoxFunction> g_messageBox{nullptr};

bool HasEffective(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3], int cap) {
  return (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0;
}
}  // namespace

bool IsUserAnAdmin() {
  // The raw system call keeps libcap out of the build; version 3 covers all 64 capability bits.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return HasEffective(data, CAP_SYS_ADMIN) && HasEffective(data, CAP_NET_ADMIN);
}

void ShowMessageBox(const std::string& text, const std::string& caption) {
  MessageBoxFunction function = g_messageBox.load();
  if (function != nullptr) {
    function(text, caption);
    return;
  }
  std::string line = caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetMessageBoxFunction(MessageBoxFunction function) {
  g_messageBox.store(function);
}

}  // namespace platform
