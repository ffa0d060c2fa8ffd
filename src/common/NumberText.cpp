#include "common/NumberText.h"

#include <charconv>
#include <cmath>

std::string FixedText(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  // to_chars never consults the locale. A double's fixed form is at most 309 digits before the
  // point; the buffer holds that and the digits after it.
  char buf[330 + 20];
  if (decimals < 0) decimals = 0;
  if (decimals > 20) decimals = 20;
  auto [end, error] =
      std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "0";
  return std::string(buf, end);
}
