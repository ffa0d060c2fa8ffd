// The tracking run the window starts, until its own header is in the tree.
#pragma once

#include <string>

class PageMessenger;

__attribute__((weak)) int RunTracker(PageMessenger* app, std::string pname, std::string filepath);

inline bool TrackerCallsLinked() {
  return &RunTracker != nullptr;
}
