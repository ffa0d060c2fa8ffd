/*
 * Switches LC_NUMERIC to a comma locale and back. The constructor saves the old settings before
 * changing them, tries the installed locale, then a compiled one; a failed step sets error_ and
 * leaves active_ false. The destructor restores in each case.
 */
#include "CommaDecimalLocale.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr char kName[] = "de_DE.UTF-8";

// Runs localedef and waits for it; true when it succeeded.
bool Compile(const std::string& out) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execlp("localedef", "localedef", "--no-archive", "-i", "de_DE", "-f", "UTF-8", out.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A localedef that cannot be started exits with 127 and so counts as a failed compilation.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the returned string.
  old_numeric_ = numeric != nullptr ? numeric : "C";
  const char* locpath = std::getenv("LOCPATH");
  had_locpath_ = locpath != nullptr;
  if (had_locpath_) old_locpath_ = locpath;
  if (std::setlocale(LC_NUMERIC, kName) == nullptr) {
    std::string templ = testing::TempDir() + "/qm-locale-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      error_ = "no folder for the compiled locale";
      return;
    }
    // Set before compiling, so the destructor removes the folder even when localedef fails.
    dir_ = templ;
    if (!Compile(dir_ + "/" + kName)) {
      error_ = "localedef could not compile de_DE.UTF-8 (is the locales package installed?)";
      return;
    }
    ::setenv("LOCPATH", dir_.c_str(), 1);
    if (std::setlocale(LC_NUMERIC, kName) == nullptr) {
      error_ = "de_DE.UTF-8 compiled but not taken";
      return;
    }
  }
  active_ = std::localeconv()->decimal_point[0] == ',';
  if (!active_) error_ = "de_DE.UTF-8 has no comma decimal point";
}

CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_NUMERIC, old_numeric_.c_str());
  if (had_locpath_) {
    ::setenv("LOCPATH", old_locpath_.c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  if (!dir_.empty()) {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}
