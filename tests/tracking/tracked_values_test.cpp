// The texts a source hands over as plain values: what the core reads back through Copy.
#include <gtest/gtest.h>

#include <string>

#include "tracking/TrackedValues.h"

TEST(TrackedValues, CopiesEachTextWhole) {
  TrackedValues values;
  values.time_ns = 1700000000123456789;
  values.image = "/usr/bin/cat";
  values.command_line = "cat \"a b\"";
  values.started_as = "./run.sh";
  // path stays a default view: no text at all, not even a pointer.
  struct Case {
    TrackedText which;
    std::string want;
  } cases[] = {
      {TrackedText::kTime, "2023-11-14T22:13:20.1234567Z"},
      {TrackedText::kImage, "/usr/bin/cat"},
      {TrackedText::kCommandLine, "cat \"a b\""},
      {TrackedText::kStartedAs, "./run.sh"},
      {TrackedText::kPath, ""},
      {TrackedText::kUserName, ""},  // uid unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[64];
    bool cut = true;
    values.Copy(c.which, out, sizeof out, &cut);
    EXPECT_EQ(out, c.want);
    EXPECT_FALSE(cut);
  }
}

TEST(TrackedValues, CutsWhatDoesNotFit) {
  TrackedValues values;
  values.image = "/usr/bin/python3.11";
  char out[9];
  bool cut = false;
  values.Copy(TrackedText::kImage, out, sizeof out, &cut);
  EXPECT_STREQ(out, "/usr/bin");
  EXPECT_TRUE(cut);
}
