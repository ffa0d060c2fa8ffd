// Figures over interleaved runs: the median and the spread of a set of samples, and a ratio that
// is printed only when its denominator stands out of its own noise.
//
// Header-only: shared by the benchmarks that interleave their configurations.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// One figure measured once per round.
class Samples {
 public:
  void Add(double value) { values_.push_back(value); }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }

  double Median() const {
    if (values_.empty()) return 0;
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  }
  double Min() const {
    return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
  }
  double Max() const {
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
  }
  // Half the range: how far one run may stray from another on this machine now.
  double Noise() const { return (Max() - Min()) / 2; }

  // "median (min–max)" with `format` for each number.
  std::string Text(const char* format) const {
    char one[64], lo[64], hi[64];
    std::snprintf(one, sizeof one, format, Median());
    std::snprintf(lo, sizeof lo, format, Min());
    std::snprintf(hi, sizeof hi, format, Max());
    return std::string(one) + " (" + lo + "–" + hi + ")";
  }

 private:
  std::vector<double> values_;
};

// `numerator / denominator` with `format`, or "n/a" when the denominator is not above `noise`:
// a ratio over a difference lost in the machine's noise reads as a figure it is not.
inline std::string RatioOrNa(double numerator, double denominator, double noise,
                             const char* format = "%.2f") {
  if (!(denominator > noise) || denominator <= 0) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, format, numerator / denominator);
  return text;
}

}  // namespace bench
