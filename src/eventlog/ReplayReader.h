// Reads the <Event> elements of an exported Security log (UTF-8, or UTF-16 of either byte order
// when the file begins with its byte-order mark or, without one, with a NUL byte beside a
// character in its first two bytes; with or without an XML declaration or a surrounding root
// element) one at a time, in file order, as the renderer would hand them over: the element's own
// text, unchanged, in UTF-16.
//
// Bytes of a UTF-8 input that are not UTF-8 (a file name exported as the system had it) are
// escaped as the live sources escape them (ByteEscape.h: U+FFFD and the byte's two hexadecimal
// digits, a U+FFFD of the text written twice), so a name reads the same from every source.
// An element that is cut off (no end tag before the next element or the end of the input) or that
// is not well-formed XML is skipped with a log line; reading goes on after it.
// Entity declarations cannot occur in an element, so an entity reference other than the predefined
// ones makes it not well-formed; nothing is ever loaded. The one exception to well-formedness is a
// raw control character (U+0001 to U+001F other than tab, line feed and carriage return), which
// the renderer may copy from a value as it stands: an element that is well-formed but for such
// characters is handed over with them. Memory stays bounded by the largest element (at most
// kMaxElementBytes) plus one read.
//
// Not shared: one thread reads. The stream must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

class ReplayReader {
 public:
  static constexpr size_t kMaxElementBytes = 4u << 20;

  static constexpr size_t kDefaultReadSize = 1u << 20;

  // `read_size`: the bytes taken from the stream per read (at least 1).
  explicit ReplayReader(std::istream& in, size_t read_size = kDefaultReadSize);

  // The next good element: true with its UTF-16 text in `xml`, and with `utf8` (when given)
  // viewing its UTF-8 text until the next call. False at the end of the input.
  bool Next(std::u16string& xml, std::string_view* utf8 = nullptr);

  uint64_t skipped() const { return skipped_; }

 private:
  // Reads more of the input into buffer_ (as UTF-8); false at its end.
  bool Fill();
  // Appends the UTF-8 form of the UTF-16 bytes of raw_ to buffer_, keeping a cut unit or surrogate
  // pair for the next read.
  void ConvertUtf16(bool at_end);
  // Drops the consumed front of buffer_.
  void Compact();
  void Skip(size_t at, const char* reason);

  enum class Encoding { kUnknown, kUtf8, kUtf16Le, kUtf16Be };

  std::istream& in_;
  const size_t read_size_;
  Encoding encoding_ = Encoding::kUnknown;  // settled by the first bytes of the input
  std::string raw_;                         // UTF-16 input not yet converted
  std::string buffer_;
  std::string escaped_;  // the last element handed over, when it had to be escaped
  size_t pos_ = 0;       // scan position in buffer_
  uint64_t offset_ = 0;  // file offset of buffer_[0]
  bool eof_ = false;
  uint64_t skipped_ = 0;
};
