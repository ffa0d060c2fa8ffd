#include <gtest/gtest.h>

#include <string>

#include "eventlog/TextConvert.h"

namespace {

// UTF-8 to UTF-16, read strictly (replay files) and with replacement (texts from the system).
TEST(TextConvert, Utf8ToUtf16StrictAndReplacing) {
  struct Case {
    const char* name;
    std::string utf8;
    bool well_formed;
    std::u16string
        replaced;  // the replacing reading; the strict one gives the same when well formed
  } cases[] = {
      {"empty", "", true, u""},
      {"ASCII", "C:\\a b.txt", true, u"C:\\a b.txt"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
       u"\u00e9\u20ac\U0001F600"},
      {"lone continuation byte",
       "a\x80"
       "b",
       false, u"a\uFFFDb"},
      {"overlong slash", "\xc0\xaf", false, u"\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", false, u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut at the end", "ab\xe2\x82", false, u"ab\uFFFD\uFFFD"},
      {"latin-1 byte", "caf\xe9", false, u"caf\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string strict = u"left over";
    EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), strict), c.well_formed);
    if (c.well_formed) {
      EXPECT_EQ(strict, c.replaced);
    }
    EXPECT_EQ(Utf8ToUtf16Replacing(c.utf8), c.replaced);
  }
}

}  // namespace
