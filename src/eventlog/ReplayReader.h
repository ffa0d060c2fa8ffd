// Reads the <Event> elements of an exported Security log (UTF-8; with or without an XML
// declaration or a surrounding root element) one at a time, in file order, as the renderer would
// hand them over: the element's own text, unchanged, in UTF-16.
//
// An element that is cut off (no end tag before the next element or the end of the input), that is
// not well-formed XML or not UTF-8 is skipped with a log line; reading goes on after it. Memory
// stays bounded by the largest element (at most kMaxElementBytes) plus one read.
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

  explicit ReplayReader(std::istream& in);

  // The next good element: true with its UTF-16 text in `xml`, and with `utf8` (when given)
  // viewing its UTF-8 text until the next call. False at the end of the input.
  bool Next(std::u16string& xml, std::string_view* utf8 = nullptr);

  uint64_t skipped() const { return skipped_; }

 private:
  // Reads more of the input into buffer_; false at its end.
  bool Fill();
  // Drops the consumed front of buffer_.
  void Compact();
  void Skip(size_t at, const char* reason);

  std::istream& in_;
  std::string buffer_;
  size_t pos_ = 0;       // scan position in buffer_
  uint64_t offset_ = 0;  // file offset of buffer_[0]
  bool eof_ = false;
  uint64_t skipped_ = 0;
};
