// CommaDecimalLocale on Windows: the system's German locale, whose decimal point is a comma.
#include <clocale>

#include "support/CommaDecimalLocale.h"

namespace {
constexpr char kName[] = "German_Germany.1252";
}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  old_numeric_ = old != nullptr ? old : "C";
  if (std::setlocale(LC_NUMERIC, kName) == nullptr) {
    error_ = std::string("the system has no locale ") + kName;
    return;
  }
  active_ = true;
}

CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_NUMERIC, old_numeric_.c_str());
}
