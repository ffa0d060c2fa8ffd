#include "StandInFeed.h"

#include <gtest/gtest.h>
#include <windows.h>

StandInStats ReadStandInStats() {
  StandInStats stats{};
  // The module the tracker loads (from the system folder), loaded here before it may have been;
  // it stays loaded, so its counters are never reset.
  HMODULE module = ::LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC proc = module == nullptr ? nullptr : ::GetProcAddress(module, "QmStandInStats");
  EXPECT_NE(proc, nullptr) << "the system folder's wevtapi.dll is not the stand-in";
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
