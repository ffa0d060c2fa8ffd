// Drives a real tracker window from a test on the GTK main thread: pumps the main loop until a
// condition holds (with a deadline), runs script in the page and reads its result.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace window_test {

// Runs the GTK main loop until done() is true or the timeout passes. Returns done().
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Evaluates script in the view's main frame and returns its value as a string (JavaScript's
// String(value)); "<error: ...>" when the script threw or the deadline passed.
std::string Eval(WebKitWebView* view, const std::string& script);

// Pumps until Eval(view, script) == expected; returns the last value seen.
std::string EvalUntil(WebKitWebView* view, const std::string& script, const std::string& expected,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace window_test

namespace window_test {

// Sends this process's standard error (the diagnostic log of the window and, inherited, of its
// web processes) to a file while the object lives, and reads it back.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace window_test
