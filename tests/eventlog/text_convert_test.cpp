/*
 * Checks the event log's text conversions with two tables of cases: UTF-8 to UTF-16, and UTF-16
 * character data to UTF-8 with its references decoded. SCOPED_TRACE puts the row's name into a
 * failure message. The outputs start with filler or with the opposite of the expected value, so a
 * call that leaves them untouched fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "eventlog/TextConvert.h"

namespace {

// UTF-8 to UTF-16, read strictly (replay files) and with replacement (texts from the system).
TEST(TextConvert, Utf8ToUtf16StrictAndReplacing) {
  // In the ill-formed rows each bad byte gives its own U+FFFD: the three bytes of the surrogate
  // give three, the cut "\xe2\x82" gives two.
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
    // The empty row needs this filler: a conversion that only appended would leave it in place.
    std::u16string strict = u"left over";
    EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), strict), c.well_formed);
    if (c.well_formed) {
      EXPECT_EQ(strict, c.replaced);
    }
    EXPECT_EQ(Utf8ToUtf16Replacing(c.utf8), c.replaced);
  }
}

// Character data to UTF-8 with its references decoded, cut to the field at whole characters.
TEST(TextConvert, XmlTextDecodesReferencesWithinTheField) {
  struct Case {
    const char* name;
    std::u16string xml;
    // For "ab&amp;" a size of 4 holds "ab&" and the terminator; with 3 only "ab" fits.
    size_t size;  // of the output field, terminator included
    std::string text;
    bool cut;
  } cases[] = {
      {"plain", u"a b", 16, "a b", false},
      {"predefined entities", u"&lt;a&gt; &amp; &quot;b&apos;", 32, "<a> & \"b'", false},
      {"numeric references", u"&#65;&#x42;&#x10FFFF;", 16, "AB\xf4\x8f\xbf\xbf", false},
      {"not references", u"&; &x; &#-1; &#x; &#xFFFE; &#99999999999;", 64,
       "&; &x; &#-1; &#x; &#xFFFE; &#99999999999;", false},
      {"reference that does not fit is left out whole", u"ab&amp;", 3, "ab", true},
      {"reference that fits exactly", u"ab&amp;", 4, "ab&", false},
      {"decoded text longer than its field", u"&#x20AC;&#x20AC;", 5, "\xe2\x82\xac", true},
      {"raw text after a reference", u"&amp;\u00e9", 8, "&\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With '?' throughout, a missing terminator shows up as extra characters in out.c_str().
    std::string out(c.size, '?');
    bool cut = !c.cut;
    size_t n = CopyXmlTextAsUtf8(c.xml.data(), c.xml.data() + c.xml.size(), &out[0], c.size, &cut);
    EXPECT_EQ(std::string(out.c_str()), c.text);
    EXPECT_EQ(n, c.text.size());
    EXPECT_EQ(cut, c.cut);
  }
}

}  // namespace
