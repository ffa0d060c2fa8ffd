// The main of the window test programs: a private Xvfb display, GTK, then the tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "XvfbDisplay.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  XvfbDisplay display;
  if (!display.Start()) {
    std::fprintf(stderr, "window tests: %s\n", display.error().c_str());
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window tests: gtk_init failed on %s\n", getenv("DISPLAY"));
    return 1;
  }
  return RUN_ALL_TESTS();
}
