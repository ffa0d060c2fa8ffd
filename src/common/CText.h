// Small helpers for the NUL-terminated texts that cross the tracker's C-style interfaces.
#pragma once

#include <optional>
#include <string>

// The text, or the empty text for none (for log lines and records).
inline const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// An owned copy of the text, or nothing for none.
inline std::optional<std::string> CopyOf(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}
