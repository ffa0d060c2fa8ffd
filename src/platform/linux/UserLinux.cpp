// Administrator check of the Linux platform layer.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/Platform.h"

namespace platform {

namespace {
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

}  // namespace platform
