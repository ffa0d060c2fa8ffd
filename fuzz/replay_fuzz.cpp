// Any bytes as a replay file (UTF-8, or UTF-16 after a byte-order mark): the reader must not
// crash, and what it hands over must be whole <Event> elements, the same text in UTF-8 and UTF-16.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "eventlog/ReplayReader.h"
#include "eventlog/TextConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  // One read of the input's own size: a default read would fill a megabyte per input.
  ReplayReader reader(in, size + 1);
  std::u16string xml;
  std::string_view utf8;
  while (reader.Next(xml, &utf8)) {
    std::u16string again;
    const bool whole = utf8.size() >= 14 && utf8.substr(0, 6) == "<Event" &&
                       utf8.substr(utf8.size() - 8) == "</Event>";
    if (!whole || !Utf8ToUtf16(utf8.data(), utf8.size(), again) || again != xml) {
      std::fprintf(stderr, "bad element: %.*s\n", static_cast<int>(utf8.size()), utf8.data());
      std::abort();
    }
  }
  return 0;
}
