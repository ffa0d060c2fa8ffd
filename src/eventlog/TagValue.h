// Reading single values out of a rendered event: the plain per-tag search, the conversion of a
// value to the tracker's UTF-8 byte texts, and hexadecimal ids. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the value field: at most 8191 bytes and a NUL.
constexpr size_t kTagValueSize = 8192;

// Writes into `out` (kTagValueSize bytes) the text between the first occurrence of `start` in the
// NUL-terminated `xml` and the first occurrence of `end` after it, converted to UTF-8 (a surrogate
// without its partner becomes U+FFFD) and cut to 8191 bytes at a character boundary. Writes the
// empty text when either is missing. The value is verbatim: entities stay as written, blanks stay.
void extractTagValue(const char16_t* xml, const char16_t* start, const char16_t* end, char* out);

// Reads a hexadecimal id as the renderer writes it ("0x1a4"): leading blanks and a 0x or 0X
// prefix are accepted, and reading stops at the first unit that is not a hexadecimal digit.
// Returns false when there is no digit (after the prefix, when there is one) or the number exceeds
// 32 bits; only the first 8191 units
// are read, as only they fit the value field.
bool ParseHexValue(const char16_t* begin, const char16_t* end, uint32_t* value);
