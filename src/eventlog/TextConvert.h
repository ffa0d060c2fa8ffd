// Conversions between the UTF-16 texts of the event-log layer and the UTF-8 byte texts of the rest
// of the tracker. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

// Appends the UTF-8 form of the UTF-16 units [begin, end) to `out`. A surrogate without its partner
// becomes U+FFFD. Never fails.
void AppendUtf16AsUtf8(const char16_t* begin, const char16_t* end, std::string& out);

// As AppendUtf16AsUtf8, for a text that must be well-formed: returns false, having appended an
// unspecified part, when a surrogate lacks its partner.
bool AppendWellFormedUtf16AsUtf8(const char16_t* begin, const char16_t* end, std::string& out);

// The UTF-16 units of the bytes [data, data + size) in the given byte order, two bytes a unit; an
// odd last byte is left out.
std::u16string Utf16FromBytes(const char* data, size_t size, bool little_endian);

// Writes the UTF-8 form of [begin, end) into `out` (room for `size` bytes, size >= 1) and
// terminates it. What does not fit in size - 1 bytes is cut at a character boundary. Returns the
// byte length written and sets *cut (when given) to whether something was left out. Reads no
// further into the input than the output can use, so a very long value costs no more than a short
// one.
size_t CopyUtf16AsUtf8(const char16_t* begin, const char16_t* end, char* out, size_t size,
                       bool* cut = nullptr);

// As CopyUtf16AsUtf8, for character data of an XML text: the five predefined entity references
// (&amp; &lt; &gt; &quot; &apos;) and numeric character references (&#65; &#x41;) are replaced by
// the characters they stand for. A reference that is none of these, or that names no XML
// character, is kept as written, as is a lone '&'.
size_t CopyXmlTextAsUtf8(const char16_t* begin, const char16_t* end, char* out, size_t size,
                         bool* cut = nullptr);

// Converts UTF-8 bytes to UTF-16. Returns false, leaving `out` unspecified, when the bytes are not
// well-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF and cut sequences included).
bool Utf8ToUtf16(const char* data, size_t size, std::u16string& out);

// Converts UTF-8 bytes to UTF-16, putting U+FFFD for each byte that does not begin a well-formed
// sequence (the text of a file name or command line the system handed over as it stands).
std::u16string Utf8ToUtf16Replacing(const std::string& text);
