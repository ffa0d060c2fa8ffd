// Typed event values in, records out: the typed front end against a real tracking core, and the
// same events given as XML to the XML front end make the same records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EventSamples.h"
#include "eventlog/EventDecoder.h"
#include "eventlog/EventValueDecoder.h"
#include "support/TrackingFixture.h"

namespace {

// FILETIME of a UTC time given to the 100 ns.
uint64_t FileTime(int y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss,
                  unsigned hundred_ns) {
  // Days since 1970-01-01 of a proleptic Gregorian date.
  y -= m <= 2;
  // Years count from March here, which puts the leap day last. Division truncates toward zero, so
  // negative years are shifted first: year -1 gives era -1, not 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 2 March gives (153 * 0 + 2) / 5 + 2 - 1 = 1.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 2 March 2026, era 5 and doe 9497 give 730485 + 9497 -
  // 719468 = 20514 days.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  const int64_t seconds = days * 86400 + hh * 3600 + mm * 60 + ss;
  // A FILETIME counts steps of 100 ns, 10000000 to the second. The last argument is a count of
  // them, not a written fraction: 109915 stands for .0109915 s.
  return kFileTimeUnixEpoch + static_cast<uint64_t>(seconds) * 10000000u + hundred_ns;
}

// One event's values, holding its texts.
struct Values {
  // The text values in v point into these strings, so a Values must stay alive while its v is
  // being decoded.
  std::u16string texts[kEventValueSlots];
  EventValue v[kEventValueSlots];

  Values() = default;
  // A copy's texts point into its own strings, not into those of the object it was copied from.
  Values(const Values& other) { *this = other; }
  // Case objects holding a Values are copied into a vector and again as it grows, so each copy has
  // to point at its own strings.
  Values& operator=(const Values& other) {
    for (size_t i = 0; i < kEventValueSlots; ++i) {
      texts[i] = other.texts[i];
      v[i] = other.v[i];
      // Compares addresses, not contents: a pointer into the other object's string is moved to the
      // copy's own, and one to text held elsewhere is kept as it is.
      if (v[i].type == EventValue::Type::kText && other.v[i].text == other.texts[i].c_str())
        v[i].text = texts[i].c_str();
    }
    return *this;
  }

  Values& Number(size_t slot, uint64_t n) {
    v[slot].type = EventValue::Type::kNumber;
    v[slot].number = n;
    return *this;
  }
  Values& Text(size_t slot, const std::string& utf8) {
    texts[slot] = samples::U16(utf8);
    v[slot].type = EventValue::Type::kText;
    // Taken after the assignment, which may have moved the string's storage.
    v[slot].text = texts[slot].c_str();
    return *this;
  }
  Values& Time(uint64_t file_time) {
    v[kValueTimeCreated].type = EventValue::Type::kFileTime;
    v[kValueTimeCreated].number = file_time;
    return *this;
  }
  Values& Null(size_t slot) {
    v[slot] = EventValue();
    return *this;
  }
};

// The three samples as the platform types them (ids and masks as numbers, entity references
// decoded, the time as a FILETIME).
Values Created() {
  Values e;
  // 0x1a4 is 420, the new process, and 0x120 is 288, its parent. In the creation event
  // kValueProcessId names the parent; in the access and exit events it names the process itself,
  // so there it holds 0x1a4.
  e.Number(kValueEventId, 4688)
      .Time(FileTime(2026, 3, 2, 9, 15, 2, 4715328))
      .Text(kValueSubjectUserName, "alice")
      .Number(kValueNewProcessId, 0x1a4)
      .Text(kValueNewProcessName, "C:\\Windows\\System32\\notepad.exe")
      .Number(kValueProcessId, 0x120)
      .Text(kValueCommandLine,
            "\"C:\\Windows\\System32\\notepad.exe\" C:\\Users\\alice\\notes & plans.txt");
  return e;
}

Values Accessed() {
  Values e;
  e.Number(kValueEventId, 4663)
      .Time(FileTime(2026, 3, 2, 9, 15, 3, 109915))
      .Text(kValueSubjectUserName, "alice")
      .Text(kValueObjectName, "C:\\Users\\alice\\notes & plans.txt")
      .Number(kValueAccessMask, 0x1)
      .Number(kValueProcessId, 0x1a4);
  return e;
}

Values Exited() {
  Values e;
  e.Number(kValueEventId, 4689)
      .Time(FileTime(2026, 3, 2, 9, 17, 41, 5531006))
      .Text(kValueSubjectUserName, "alice")
      .Number(kValueProcessId, 0x1a4);
  return e;
}

// Both front ends hand their events to the same Route, so a difference between the two lists of
// records comes from the decoding.
class EventValues : public TrackingFixture {
 protected:
  void SetUp() override {
    TrackingFixture::SetUp();
    helper->setupRegExWithPattern(true, "notepad.exe");
  }
  void Feed(const Values& e) {
    DecodeEventValues(e.v, [this](const TrackedEvent& event) { Route(event); });
  }
  void FeedXml(const std::string& utf8) {
    const std::u16string xml = samples::U16(utf8);
    DecodeXmlEvent(xml.data(), xml.size(), [this](const TrackedEvent& event) { Route(event); });
  }
  std::vector<std::string> RetireAndDrain() {
    // The clock moves first so that retirement sees the exited process as old enough, and the
    // drain comes last to take in what retirement adds. Draining also leaves the log empty, so a
    // second round can be compared alone.
    now += 2000;
    helper->ApplyPeriodicProcessRetirement();
    return DrainPushLog(*dispatcher);
  }
};

}  // namespace

TEST_F(EventValues, TheSamplesMakeTheSameRecordsAsTheirXml) {
  Feed(Created());
  Feed(Accessed());
  Feed(Exited());
  const std::vector<std::string> typed = RetireAndDrain();
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(ParseRecord(typed[0])["type"], "EXEC");
  EXPECT_EQ(ParseRecord(typed[0])["pid"], "420");
  EXPECT_EQ(ParseRecord(typed[0])["ppid"], "288");

  FeedXml(samples::k4688);
  FeedXml(samples::k4663);
  FeedXml(samples::k4689);
  // Whole records are compared, so a field that only one front end fills or formats differently
  // fails here.
  EXPECT_EQ(RetireAndDrain(), typed);
}

TEST_F(EventValues, IdsMayComeAsHexadecimalTexts) {
  Values created = Created();
  // An upper-case digit and a leading blank are both accepted: the values are still 420 and 288.
  created.Text(kValueNewProcessId, "0x1A4").Text(kValueProcessId, " 0x120");
  Values accessed = Accessed();
  accessed.Text(kValueAccessMask, "0x2").Text(kValueProcessId, "0x1a4");
  Values exited = Exited();
  // The event id as text is decimal, unlike the process ids and the mask.
  exited.Text(kValueEventId, "4689");
  Feed(created);
  Feed(accessed);
  Feed(exited);
  const std::vector<std::string> typed = RetireAndDrain();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(ParseRecord(typed[0])["pid"], "420");

  FeedXml(samples::k4688);
  // The mask is changed in the XML as well, to match the 0x2 given to the typed event.
  FeedXml(samples::SetData(samples::k4663, "AccessMask", "0x2"));
  FeedXml(samples::k4689);
  EXPECT_EQ(RetireAndDrain(), typed);
}

TEST_F(EventValues, OtherEventsAndUnreadableIdsReachNoRecord) {
  // Two outcomes are told apart: an event whose id is not taken is passed over silently, while a
  // wanted event with an unreadable field is dropped with a log line naming the field and its
  // value.
  struct Case {
    const char* what;
    Values event;
    const char* log;  // the log line's start, or null for none
  };
  std::vector<Case> cases;
  cases.push_back({"4656", Values(Created()).Number(kValueEventId, 4656), nullptr});
  cases.push_back({"4658 as text", Values(Created()).Text(kValueEventId, "4658"), nullptr});
  // A trailing blank makes the id unreadable, and no line is logged, since the event is not known
  // to be a wanted one.
  cases.push_back({"id with a blank", Values(Created()).Text(kValueEventId, "4688 "), nullptr});
  cases.push_back({"no id", Values(Created()).Null(kValueEventId), nullptr});
  // 1 << 32 is 4294967296, one more than 32 bits can hold; cut down to 32 bits it would pass as
  // pid 0.
  cases.push_back({"pid above 32 bits", Values(Created()).Number(kValueNewProcessId, 1ull << 32),
                   "[CEF] [ERROR] DecodeEvent() event[4688] dropped: NewProcessId[4294967296]"});
  cases.push_back({"no parent pid", Values(Created()).Null(kValueProcessId),
                   "[CEF] [ERROR] DecodeEvent() event[4688] dropped: ProcessId[]"});
  cases.push_back({"mask not hexadecimal", Values(Accessed()).Text(kValueAccessMask, "read"),
                   "[CEF] [ERROR] DecodeEvent() event[4663] dropped: AccessMask[read]"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    int routed = 0;
    // Decoded straight into a counter rather than through Feed, so the tracking core takes no part
    // and the captured log is the decoder's alone.
    DecodeEventValues(c.event.v, [&routed](const TrackedEvent&) { ++routed; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(routed, 0);
    if (c.log == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
      // rest of the line open.
      EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
    }
  }
}

TEST_F(EventValues, MissingTextsAreEmptyAndWideTextsArePassedOnAsUtf8) {
  Values created = Created();
  created.Null(kValueCommandLine)
      .Null(kValueSubjectUserName)
      .Text(kValueNewProcessName,
            "C:\\Users\\\xe5\xa4\xaa\xe9\x83\x8e\\\xf0\x9f\x93\x9d\\notepad.exe");
  // Only the type changes and the number stays, so the empty event_time below shows that the type
  // decides whether a time is read.
  created.v[kValueTimeCreated].type = EventValue::Type::kOther;
  Feed(created);
  // No retirement is needed: the EXEC record is in the log as soon as the creation has been
  // routed.
  const std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 1u);
  const auto exec = ParseRecord(records[0]);
  EXPECT_EQ(exec["cmdline"], "");
  EXPECT_EQ(exec["event_time"], "");
  // The path holds characters of three UTF-8 bytes and one of four, which is a surrogate pair in
  // UTF-16. The name after the last backslash must still match the watched pattern, or there would
  // be no record.
  EXPECT_EQ(exec["pname"], "notepad.exe");
  EXPECT_EQ(exec["executable"],
            "C:\\Users\\\xe5\xa4\xaa\xe9\x83\x8e\\\xf0\x9f\x93\x9d\\notepad.exe");
}
