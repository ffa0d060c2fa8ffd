// The tracker calls the window makes, until their own headers are in the tree.
#pragma once

#include <string>

class PageMessenger;

__attribute__((weak)) int RunTracker(PageMessenger* app, std::string pname, std::string filepath);
__attribute__((weak)) bool InitWithUserCredential();
__attribute__((weak)) void Logout();

inline bool TrackerCallsLinked() {
  return &RunTracker != nullptr;
}
inline bool SessionCallsLinked() {
  return &InitWithUserCredential != nullptr && &Logout != nullptr;
}
__attribute__((weak)) void ImportConfiguration(const char* filepath);
