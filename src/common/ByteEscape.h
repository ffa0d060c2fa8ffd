// The escape that makes any byte text valid UTF-8 without losing a byte: file names and command
// lines on Linux are bytes, records are UTF-8. Pure functions; any thread.
//
// Each byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD followed by its two
// upper-case hexadecimal digits ("a\xff" gives "a\uFFFDFF"); a U+FFFD of the text itself is
// written twice. A well-formed text without U+FFFD passes byte for byte, and no two texts give the
// same escaped text: UnescapeBytes gives the original back.
#pragma once

#include <string>
#include <string_view>

// Whether EscapeBytes would change `text` (it is not UTF-8, or holds a U+FFFD).
bool NeedsByteEscape(std::string_view text);

std::string EscapeBytes(std::string_view text);

// The original bytes of an escaped text; false when `escaped` is no output of EscapeBytes (a
// U+FFFD followed by neither a U+FFFD nor two upper-case hexadecimal digits).
bool UnescapeBytes(std::string_view escaped, std::string& out);

// Cuts an escaped text to at most `limit` bytes without splitting a character or an escape.
// Returns true when something was cut.
bool CutEscapedBytes(std::string& escaped, size_t limit);
