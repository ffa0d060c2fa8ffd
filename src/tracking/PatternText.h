// How the pattern texts of a run (the path patterns and the REGEX records) read a backslash.
// Pure; any thread.
//
// Patterns are compared with paths and command lines as the program named them, so a pattern's
// backslash matches a backslash. Patterns once had to be written with every backslash doubled
// (C:\\src), and such patterns keep matching: a text that holds "\\" also counts in its other
// form, each "\\" read as one "\".
#pragma once

#include <optional>
#include <string>

// `text` with each "\\" read as one "\" (left to right, so "\\\" gives "\\"), when it holds a
// "\\"; nothing otherwise.
inline std::optional<std::string> SingleBackslashForm(const std::string& text) {
  if (text.find("\\\\") == std::string::npos) {
    return std::nullopt;
  }
  std::string single;
  single.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    single.push_back(text[i]);
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      ++i;  // the second of the pair
    }
  }
  return single;
}
