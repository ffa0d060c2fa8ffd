// Stands in for the window when the executable is built without it.
#include <cstdio>

#include "entry/WindowMain.h"

int RunWindowProcess(int /*argc*/, char** /*argv*/, std::optional<int32_t> /*log_level*/) {
  std::fputs(
      "quillmark: this build has no tracker window.\n"
      "Run the headless tracker instead: quillmark --headless --process PATTERN ...\n"
      "See quillmark --help.\n",
      stderr);
  return 1;
}
