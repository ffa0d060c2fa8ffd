// How the fuzz targets read their input as an event text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The first byte chooses the form of the rest: odd, one unit per byte (so that the ASCII seeds
// mutate as text); even, raw UTF-16LE units (so that any unit, lone surrogates included, occurs).
inline std::u16string FuzzEventText(const uint8_t* data, size_t size) {
  std::u16string text;
  if (size == 0) return text;
  const bool widened = (data[0] & 1) != 0;
  ++data;
  --size;
  if (widened) {
    text.assign(data, data + size);
  } else {
    text.resize(size / 2);
    for (size_t i = 0; i < size / 2; ++i) {
      text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
  }
  return text;
}
