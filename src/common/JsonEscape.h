// Escapers for values placed inside JSON strings of texts built from fixed templates, and the cut
// that keeps a field within its byte limit. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

// A backslash before each '"' and '\'; bytes below 0x20 become \b \f \n \r \t or \u00XX. Every
// other byte (non-ASCII included) passes unchanged. A null input gives the empty text.
std::string JsonEscape(const char* input);
inline std::string JsonEscape(const std::string& input) {
  return JsonEscape(input.c_str());
}

// For paths and names: '"' becomes \" and '\' becomes '/'; control bytes are escaped as in
// JsonEscape; everything else passes unchanged.
std::string JsonEscapePath(const char* input);
inline std::string JsonEscapePath(const std::string& input) {
  return JsonEscapePath(input.c_str());
}

// Cuts an escaped text to at most `limit` bytes without splitting an escape sequence or a UTF-8
// character. Returns true when something was cut; the caller logs it.
bool CutEscapedText(std::string& escaped, size_t limit);

// Cuts an unescaped text to at most `limit` bytes without splitting a UTF-8 character.
// Returns true when something was cut.
bool CutUtf8Text(std::string& text, size_t limit);

// The mark that stands where a text of a record was cut: "[…]" (an ellipsis in brackets).
constexpr char kCutMark[] = "[\xE2\x80\xA6]";
constexpr size_t kCutMarkSize = sizeof(kCutMark) - 1;

// Ends a text that was cut with kCutMark, all within `limit` bytes (limit >= kCutMarkSize):
// when `cut` is true (the text lost its end already) or the text is longer than `limit`, it is
// cut at a character boundary and the mark appended. Returns whether the mark was put.
bool MarkTextCut(std::string& text, size_t limit, bool cut);

// Cuts an escaped path longer than `limit` bytes (limit >= kCutMarkSize) in the middle: its start
// and its end with the whole file name (what follows the last '/' or escaped '\') are kept, with
// kCutMark in place of the middle; escapes and characters are never split. Of a file name too
// long for the field, its start and its end are kept the same way. Returns true when something
// was cut; the caller logs it.
bool CutEscapedPathInMiddle(std::string& escaped, size_t limit);
