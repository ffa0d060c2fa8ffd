#include "StandInFeed.h"

#include <gtest/gtest.h>
#include <windows.h>

StandInStats ReadStandInStats() {
  StandInStats stats{};
  HMODULE module = ::GetModuleHandleW(L"wevtapi.dll");
  FARPROC proc = module == nullptr ? nullptr : ::GetProcAddress(module, "QmStandInStats");
  EXPECT_NE(proc, nullptr) << "wevtapi.dll is not the stand-in beside the test program";
  if (proc != nullptr) {
    // GetProcAddress returns every export under one type; this one takes the counters' array.
    auto read = reinterpret_cast<void (*)(long*)>(reinterpret_cast<void*>(proc));
    read(&stats.delivered);
  }
  return stats;
}

void SetStandInFeed(const std::filesystem::path& path) {
  ::SetEnvironmentVariableW(L"QM_EVENT_FEED", path.empty() ? nullptr : path.wstring().c_str());
}
