// The values cut out of rendered events: the one-pass scanner must give exactly what the per-tag
// search gives, and the conversions must produce valid UTF-8 within the field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventSamples.h"
#include "eventlog/EventFieldScanner.h"
#include "eventlog/TagValue.h"

namespace {

// Checks that two ways of cutting values out of a rendered event agree: a search for one tag's
// start and end texts, and a scanner that finds the tags in a single pass. Extract and Scanned
// bring both results to UTF-8 strings, with an empty string for a missing tag, so that they can be
// compared directly. The tags listed here are the ones compared for each text; a tag left out is
// not covered by that comparison. The later tests check the conversions themselves: replacement of
// lone surrogates, cuts at the field size, and hexadecimal ids.
constexpr EventTag kTags[] = {
    EventTag::kEventId,      EventTag::kTimeCreated,    EventTag::kSubjectUserName,
    EventTag::kNewProcessId, EventTag::kNewProcessName, EventTag::kProcessId,
    EventTag::kCommandLine,  EventTag::kObjectName,     EventTag::kAccessMask,
};

// The search gets a pointer without a length, so it depends on the terminating NUL of the text.
std::string Extract(const std::u16string& xml, EventTag tag) {
  // The vector is zero-filled, so the buffer reads as an empty string until something is written
  // to it.
  std::vector<char> out(kTagValueSize);
  extractTagValue(xml.c_str(), TagText(tag).start, TagText(tag).end, out.data());
  return out.data();
}

// What the scanner found for tag, converted the same way, or "" when it found nothing.
std::string Scanned(const EventFieldScanner& scanner, EventTag tag) {
  const char16_t* b;
  const char16_t* e;
  // A missing tag and an empty value both come out as "", here as in Extract, so the comparison
  // does not tell them apart.
  if (!scanner.Find(tag, &b, &e)) return "";
  std::string out;
  // No field size is passed here, while Extract fills a bounded buffer, so the two are comparable
  // for values that fit the field.
  AppendUtf16AsUtf8(b, e, out);
  return out;
}

// Uses the search as the reference for the scanner. The kAllTags scope is needed because tags
// foreign to the event's id are compared as well.
void ExpectScannerMatchesSearch(const std::u16string& xml) {
  EventFieldScanner all(xml.data(), xml.size(), EventFieldScanner::Scope::kAllTags);
  for (EventTag tag : kTags) {
    SCOPED_TRACE(static_cast<int>(tag));
    EXPECT_EQ(Scanned(all, tag), Extract(xml, tag));
  }
}

}  // namespace

TEST(TagValue, SamplesGiveTheirValuesVerbatim) {
  struct Case {
    const char* name;
    std::string xml;
    // Values stand as they are in the XML, with &amp; not decoded. An empty string means that the
    // event does not have the tag.
    std::vector<std::pair<EventTag, std::string>> values;
  } cases[] = {
      {"4688",
       samples::k4688,
       {{EventTag::kEventId, "4688"},
        {EventTag::kTimeCreated, "2026-03-02T09:15:02.4715328Z"},
        {EventTag::kSubjectUserName, "alice"},
        {EventTag::kNewProcessId, "0x1a4"},
        {EventTag::kNewProcessName, "C:\\Windows\\System32\\notepad.exe"},
        {EventTag::kProcessId, "0x120"},
        {EventTag::kCommandLine,
         "\"C:\\Windows\\System32\\notepad.exe\" C:\\Users\\alice\\notes &amp; plans.txt"},
        {EventTag::kObjectName, ""}}},
      {"4663",
       samples::k4663,
       {{EventTag::kEventId, "4663"},
        {EventTag::kObjectName, "C:\\Users\\alice\\notes &amp; plans.txt"},
        {EventTag::kAccessMask, "0x1"},
        {EventTag::kProcessId, "0x1a4"},
        {EventTag::kCommandLine, ""}}},
      {"4689",
       samples::k4689,
       {{EventTag::kEventId, "4689"},
        {EventTag::kTimeCreated, "2026-03-02T09:17:41.5531006Z"},
        {EventTag::kProcessId, "0x1a4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string xml = samples::U16(c.xml);
    // Built with the default scope, unlike the scanner in ExpectScannerMatchesSearch, so both
    // scopes are checked on each sample.
    EventFieldScanner scanner(xml.data(), xml.size());
    // The case name doubles as the expected id, so it must be a number.
    EXPECT_EQ(scanner.RoutedEventId(), static_cast<uint32_t>(std::stoul(c.name)));
    for (const auto& [tag, value] : c.values) {
      SCOPED_TRACE(static_cast<int>(tag));
      EXPECT_EQ(Extract(xml, tag), value);
      EXPECT_EQ(Scanned(scanner, tag), value);
    }
    ExpectScannerMatchesSearch(xml);
  }
}

// Texts where a search per tag and a single pass could part ways.
TEST(TagValue, ScannerAgreesWithSearchPerTag) {
  const std::string pid = "<Data Name='ProcessId'>";
  struct Case {
    const char* name;
    // No expected value is given, as the search supplies it. In the first text a pass that jumped
    // over the ObjectName value would miss the ProcessId start inside it and report 0x6 instead of
    // 0x5.
    std::string xml;
  } cases[] = {
      {"start inside an earlier value", "<EventID>4663</EventID><Data Name='ObjectName'>a" + pid +
                                            "0x5</Data>" + pid + "0x6</Data>"},
      {"end missing after the first start", "<EventID>4663</EventID>" + pid + "0x5"},
      {"second start before the end", pid + pid + "0x5</Data>"},
      {"end before start only", "</Data>" + pid + "0x7</Data>"},
      {"id end inside a data value", "<Data Name='AccessMask'><EventID>4663</EventID>0x1</Data>"},
      {"time without its end", "<TimeCreated SystemTime='2026-01-01T00:00:00Z'"},
      {"time end split by the id", "<TimeCreated SystemTime='x'<EventID>4689</EventID>/>'/>"},
      {"prefix of a longer name", "<Data Name='NewProcessNam'>x</Data><Data Name='NewProcessI'>"},
      {"text ends in a start text", "<EventID>4688</EventID><Data Name='Comm"},
      {"lone angle at the end", "<EventID>4689</EventID><"},
      {"nested data ends", "<Data Name='CommandLine'><Data Name='SubjectUserName'>u</Data>"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string xml = samples::U16(c.xml);
    ExpectScannerMatchesSearch(xml);
    // Under the event's own scope the tags of its id are the same too.
    EventFieldScanner scoped(xml.data(), xml.size());
    for (EventTag tag : {EventTag::kEventId, EventTag::kProcessId}) {
      // Without a routed id there is no set of tags belonging to the event, so only the id itself
      // is compared. A text with no EventID element, such as "second start before the end", is
      // such a case.
      if (scoped.RoutedEventId() != 0 || tag == EventTag::kEventId) {
        EXPECT_EQ(Scanned(scoped, tag), Extract(xml, tag));
      }
    }
  }
}

TEST(TagValue, TextEndsAtItsFirstNul) {
  std::u16string xml = samples::U16(samples::k4663);
  size_t at = xml.find(u"<Data Name='AccessMask'>");
  // Overwrites the t of <Data, which breaks the AccessMask start text. The string keeps its
  // length, so the scanner is still given the full size and has to stop at the NUL by itself.
  xml[at + 3] = u'\0';
  EventFieldScanner scanner(xml.data(), xml.size(), EventFieldScanner::Scope::kAllTags);
  const char16_t* b;
  const char16_t* e;
  EXPECT_FALSE(scanner.Find(EventTag::kAccessMask, &b, &e));
  // The ProcessId element itself is intact but comes after the NUL, so neither the scanner nor the
  // search may find it. ObjectName comes before it and is still found.
  EXPECT_FALSE(scanner.Find(EventTag::kProcessId, &b, &e));
  EXPECT_EQ(Extract(xml, EventTag::kProcessId), "");
  EXPECT_TRUE(scanner.Find(EventTag::kObjectName, &b, &e));
}

TEST(TagValue, ConvertsToUtf8AndCutsAtACharacterBoundary) {
  // Wraps the text as an ObjectName value, so the conversion is tested through the same search as
  // real events.
  auto value = [](const std::u16string& v) {
    return Extract(u"<Data Name='ObjectName'>" + v + u"</Data>", EventTag::kObjectName);
  };
  EXPECT_EQ(value(u"caf\u00e9"), "caf\xc3\xa9");
  EXPECT_EQ(value(u"\u65e5\u672c"), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(value(u"\U0001F600"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(value(std::u16string(1, u'\xd83d') + u"x"), "\xef\xbf\xbdx");  // lone high surrogate
  EXPECT_EQ(value(u"x" + std::u16string(1, u'\xde00')), "x\xef\xbf\xbd");  // lone low surrogate

  // 8190 ASCII bytes and a two-byte character do not fit 8191 bytes: the character goes whole.
  std::string cut = value(std::u16string(8190, u'a') + u"\u00e9");
  EXPECT_EQ(cut, std::string(8190, 'a'));
  // 8191 bytes is the most a value can have here, as the terminating NUL takes one more.
  EXPECT_EQ(value(std::u16string(9000, u'b')), std::string(8191, 'b'));

  // The bounded copy the decoder uses gives the same cuts.
  for (const std::u16string& v :
       {std::u16string(8189, u'a') + u"\U0001F600", std::u16string(8190, u'a') + u"\u00e9z",
        std::u16string(20, u'\u65e5')}) {
    char small[8192];
    CopyUtf16AsUtf8(v.data(), v.data() + v.size(), small, sizeof(small));
    // The first text would need 8189 + 4 = 8193 bytes, so the emoji must go whole. In the second
    // the z after the dropped character would still fit in the last byte, and both conversions
    // must treat it alike. The third needs only 60 bytes and is not cut.
    EXPECT_EQ(std::string(small), value(v));
  }
  char tiny[5];
  EXPECT_EQ(CopyUtf16AsUtf8(u"ab\u65e5", u"ab\u65e5" + 3, tiny, sizeof(tiny)), 2u);
  EXPECT_STREQ(tiny, "ab");
}

TEST(TagValue, HexIds) {
  struct Case {
    const char16_t* text;
    bool ok;
    // Checked only where ok is true. 0x1a4 is 256 + 160 + 4 = 420; 0x100000000 needs 33 bits and
    // must be refused, not wrapped to 0.
    uint32_t value;
  } cases[] = {
      {u"0x1a4", true, 420},
      {u"  \t0X1A4", true, 420},
      {u"1a4", true, 420},
      {u"0x1a4 trailing", true, 420},
      {u"0x0000001a4", true, 420},
      {u"0xffffffff", true, 0xFFFFFFFFu},
      {u"0", true, 0},
      {u"0x", false, 0},
      {u"0xZZZ", false, 0},
      {u" 0X ", false, 0},
      {u"", false, 0},
      {u"xyz", false, 0},
      {u"-0x1", false, 0},
      {u"0x100000000", false, 0},
      {u" ", false, 0},
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    // No case expects 7, so a call that reports success without storing a value is caught.
    uint32_t value = 7;
    EXPECT_EQ(ParseHexValue(text.data(), text.data() + text.size(), &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  // Only what fits the value field is read.
  std::u16string padded = std::u16string(8190, u'0') + u"1a4";
  uint32_t value = 7;
  // The text has 8193 characters, of which the field holds 8191: the zeros and the 1. The result
  // is therefore 1, where the full text would give 420.
  EXPECT_TRUE(ParseHexValue(padded.data(), padded.data() + padded.size(), &value));
  EXPECT_EQ(value, 1u);
}
