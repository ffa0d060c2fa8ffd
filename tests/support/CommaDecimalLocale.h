// A locale whose decimal point is a comma (de_DE.UTF-8) as the process's LC_NUMERIC for the life
// of the object, as GTK sets it in the window from the environment. When the system has not
// generated that locale, it is compiled with localedef (from the `locales` package) into a
// folder of its own and found through LOCPATH. The old LC_NUMERIC and LOCPATH come back when the
// object goes. One at a time; the test's main thread only. The Windows build has its own
// implementation (tests/windows/): the system's German locale.
#pragma once

#include <string>

class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // Whether LC_NUMERIC is now the comma locale; when not, why.
  bool active() const { return active_; }
  const std::string& error() const { return error_; }

 private:
  bool active_ = false;
  std::string error_;
  std::string old_numeric_;
  bool had_locpath_ = false;
  std::string old_locpath_;
  std::string dir_;  // the compiled locale's folder, when one was made
};
