// Splitting of configuration values into fields. Pure; any thread.
#pragma once

#include <string>
#include <vector>

// Splits `text` at `sep`, skipping empty fields (leading, trailing or repeated separators).
// Nothing is trimmed: blanks around a field belong to it.
inline std::vector<std::string> SplitSkippingEmpty(const std::string& text, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      fields.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return fields;
}
