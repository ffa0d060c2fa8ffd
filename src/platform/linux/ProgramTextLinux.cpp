#include "platform/ProgramText.h"

namespace platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool WriteText(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // Whoever reads the other end sees the text now, as on Windows, where it bypasses the buffer.
  return std::fflush(stream) == 0 && written;
}

}  // namespace platform
