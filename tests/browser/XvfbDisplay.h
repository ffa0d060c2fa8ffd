// A private X display for window tests: starts Xvfb on a display number it picks itself (no
// collision with other test programs running at the same time) and points DISPLAY at it.
#pragma once

#include <sys/types.h>

#include <string>

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay();  // stops the server
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Starts the server and sets DISPLAY. False (with the reason in error()) when it cannot start.
  bool Start();
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};
