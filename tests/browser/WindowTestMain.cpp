// The main of the window test programs: a private Xvfb display, GTK, then the tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "XvfbDisplay.h"

namespace {

// Skips every test, with the reason, where this machine cannot give them a display.
class NoDisplay : public testing::Environment {
 public:
  explicit NoDisplay(std::string why) : why_(std::move(why)) {}
  void SetUp() override { GTEST_SKIP() << why_; }

 private:
  std::string why_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  XvfbDisplay display;
  if (!display.Start()) {
    std::fprintf(stderr, "window tests: %s\n", display.error().c_str());
    testing::AddGlobalTestEnvironment(new NoDisplay("no X display here: " + display.error()));
  } else if (!gtk_init_check(&argc, &argv)) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "window tests: gtk_init failed on %s\n", name ? name : "(none)");
    testing::AddGlobalTestEnvironment(
        new NoDisplay(std::string("GTK cannot open the display ") + (name ? name : "(none)")));
  }
  return RUN_ALL_TESTS();
}
