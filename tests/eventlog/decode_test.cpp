// Rendered events in, records out: the decoder against a real tracking core.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventSamples.h"
#include "common/JsonEscape.h"
#include "eventlog/EventDecoder.h"
#include "support/TrackingFixture.h"
#include "tracking/EventRouter.h"

namespace {

class Decode : public TrackingFixture {
 protected:
  void SetUp() override {
    TrackingFixture::SetUp();
    helper->setupRegExWithPattern(true, "notepad.exe");
  }

  void Feed(const std::string& utf8) {
    std::u16string xml = samples::U16(utf8);
    EXPECT_EQ(DecodeRenderedEvent(xml.c_str(), xml.size(),
                                  [this](const TrackedEvent& event) { Route(event); }),
              0u);
  }

  std::vector<nlohmann::ordered_json> Records() {
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& r : DrainPushLog(*dispatcher)) out.push_back(ParseRecord(r));
    return out;
  }

  // Retires whatever has exited, as a pass 2 s later would.
  void RetireAll() {
    now += 2000;
    helper->ApplyPeriodicProcessRetirement();
  }
};

}  // namespace

TEST_F(Decode, SamplesMakeTheirRecords) {
  Feed(samples::k4688);
  Feed(samples::k4663);
  Feed(samples::k4689);
  std::vector<nlohmann::ordered_json> records = Records();
  ASSERT_EQ(records.size(), 2u);
  const auto& exec = records[0];
  EXPECT_EQ(exec["type"], "EXEC");
  EXPECT_EQ(exec["pid"], "420");  // 0x1a4
  EXPECT_EQ(exec["ppid"], "288");
  EXPECT_EQ(exec["ptgid"], "420");
  EXPECT_EQ(exec["pname"], "notepad.exe");
  EXPECT_EQ(exec["executable"], "C:\\Windows\\System32\\notepad.exe");
  // Records carry the text the XML stands for, not its entity references.
  EXPECT_EQ(exec["cmdline"],
            "\"C:\\Windows\\System32\\notepad.exe\" C:\\Users\\alice\\notes & plans.txt");
  EXPECT_EQ(exec["event_time"], "2026-03-02T09:15:02.4715328Z");
  const auto& read = records[1];
  EXPECT_EQ(read["mode"], "FA");
  EXPECT_EQ(read["type"], "READ");
  EXPECT_EQ(read["pid"], "420");
  EXPECT_EQ(read["filepath"], "C:\\Users\\alice\\notes & plans.txt");
  EXPECT_EQ(read["event_time"], "2026-03-02T09:15:03.0109915Z");

  // The exit is stamped now and recorded at retirement.
  EXPECT_EQ(helper->GetActiveProcesses(), std::vector<int32_t>{420});
  RetireAll();
  records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["type"], "EXIT");
  EXPECT_EQ(records.back()["event_time"], "2026-03-02T09:17:41.5531006Z");
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}

TEST_F(Decode, EventIdsAreComparedExactly) {
  for (const char* id : {" 4688", "4688 ", "46880", "04688", "4656", "4658", ""}) {
    SCOPED_TRACE(id);
    Feed(samples::SetId(samples::k4688, id));
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(helper->GetActiveProcesses().empty());
  }
}

TEST_F(Decode, ProcessCreation) {
  helper->SetNoTraceProcessName("cmd.exe");
  Feed(samples::Created("0x10", "0x1", "C:\\Apps\\notepad.exe", "notepad.exe a.txt"));
  Records();
  struct Case {
    const char* name;
    std::string xml;
    bool traced;
    const char* pid;
    const char* ptgid;
    const char* pname;
    const char* cmdline;
  } cases[] = {
      {"watched parent wins over the name filter",
       samples::Created("0x20", "0x10", "C:\\Apps\\other.exe"), true, "32", "16", "other.exe", "x"},
      {"no backslash: the whole path is the name", samples::Created("0x21", "0x5", "notepad.exe"),
       true, "33", "33", "notepad.exe", "x"},
      {"Linux path: after the last slash", samples::Created("0x22", "0x5", "/usr/bin/notepad.exe"),
       true, "34", "34", "notepad.exe", "x"},
      {"unwatched parent, name not matched", samples::Created("0x23", "0x5", "C:\\a\\calc.exe"),
       false, "", "", "", ""},
      {"missing CommandLine gives an empty one",
       samples::SetData(samples::Created("0x24", "0x5", "C:\\notepad.exe"), "CommandLine", nullptr),
       true, "36", "36", "notepad.exe", ""},
      {"no-trace name under a watched parent", samples::Created("0x30", "0x10", "C:\\w\\cmd.exe"),
       false, "", "", "", ""},
      {"child of the no-trace process is not in the tree",
       samples::Created("0x31", "0x30", "C:\\w\\other.exe"), false, "", "", "", ""},
      {"child of the no-trace process may root its own tree",
       samples::Created("0x32", "0x30", "C:\\w\\notepad.exe"), true, "50", "50", "notepad.exe",
       "x"},
      {"quote in the name is escaped", samples::Created("0x33", "0x5", "C:\\w\\note\"pad.exe"),
       false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(c.xml);
    std::vector<nlohmann::ordered_json> records = Records();
    ASSERT_EQ(records.size(), c.traced ? 1u : 0u);
    if (!c.traced) continue;
    EXPECT_EQ(records[0]["type"], "EXEC");
    EXPECT_EQ(records[0]["pid"], c.pid);
    EXPECT_EQ(records[0]["ptgid"], c.ptgid);
    EXPECT_EQ(records[0]["pname"], c.pname);
    EXPECT_EQ(records[0]["cmdline"], c.cmdline);
  }
  // The no-trace process and its untraced child were never added.
  EXPECT_EQ(helper->GetActiveProcesses(), (std::vector<int32_t>{16, 32, 33, 34, 36, 50}));
}

TEST_F(Decode, ProcessExit) {
  Feed(samples::Exited("0x99"));  // not watched: nothing happens
  RetireAll();
  EXPECT_TRUE(Records().empty());

  Feed(samples::Created("0x40", "0x1", "C:\\notepad.exe"));
  Records();
  Feed(samples::Exited("0x40", "2026-03-02T10:00:00.5Z"));
  EXPECT_TRUE(Records().empty());  // the EXIT waits for retirement
  EXPECT_EQ(helper->GetActiveProcesses(), std::vector<int32_t>{64});
  RetireAll();
  std::vector<nlohmann::ordered_json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "EXIT");
  EXPECT_EQ(records[0]["pid"], "64");
  EXPECT_EQ(records[0]["event_time"], "2026-03-02T10:00:00.5Z");
}

TEST_F(Decode, AReusedPidIsANewProcess) {
  // A traced process exits; within its grace time the system gives its pid to a new process,
  // untraced or traced, which writes a file. The old process is closed at the creation, with its
  // own records only; the new one's access is its own, or nobody's.
  struct Case {
    const char* name;
    const char* pid;
    std::string creation;
    std::vector<std::string> at_creation;  // "TYPE pid filepath-or-pname"
    std::vector<std::string> after;
  } cases[] = {
      {"untraced newcomer",
       "0x80",
       samples::Created("0x80", "0x5", "C:\\calc.exe"),
       {"WRITE 128 C:\\old.txt", "EXIT 128 notepad.exe"},
       {}},
      {"traced newcomer",
       "0x90",
       samples::Created("0x90", "0x5", "C:\\notepad.exe", "notepad.exe new"),
       {"WRITE 144 C:\\old.txt", "EXIT 144 notepad.exe", "EXEC 144 notepad.exe"},
       {"WRITE 144 C:\\new.txt"}},
  };
  auto summary = [](const nlohmann::ordered_json& r) {
    std::string what =
        r["mode"] == "FA" ? r["filepath"].get<std::string>() : r.value("pname", std::string());
    return r["type"].get<std::string>() + " " + r["pid"].get<std::string>() + " " + what;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(samples::Created(c.pid, "0x1", "C:\\notepad.exe", "notepad.exe old"));
    Feed(samples::Accessed(c.pid, "C:\\old.txt", "0x2"));
    Feed(samples::Exited(c.pid));
    Records();
    now += 1000;  // well within the grace time
    Feed(c.creation);
    std::vector<std::string> got;
    for (const auto& r : Records()) got.push_back(summary(r));
    EXPECT_EQ(got, c.at_creation);
    Feed(samples::Accessed(c.pid, "C:\\new.txt", "0x2"));
    got.clear();
    for (const auto& r : Records()) got.push_back(summary(r));
    EXPECT_EQ(got, c.after);
    // The old exit's grace time runs out: it must not close the newcomer early.
    now += 1500;
    helper->ApplyPeriodicProcessRetirement();
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(helper->GetActiveProcesses().size(), c.after.empty() ? 0u : 1u);
    helper->retirement_delay_ms = 0;
    for (int32_t pid : helper->GetActiveProcesses()) helper->MarkProcessExit(pid);
    helper->ApplyPeriodicProcessRetirement();
    helper->retirement_delay_ms = 2000;
    Records();
  }
}

// Held at its next tick read on the thread that sets it, until released.
thread_local bool t_holdAtTickRead = false;

TEST_F(Decode, StopDuringAnExitStillClosesTheProcess) {
  // The decoder reads the tick count on an exit's road; before the exit was made one step, that
  // read lay between stamping the exit and queueing it, where a stop found the process exited but
  // not queued and closed it never. The decoder is held there while the stop runs to its end.
  Feed(samples::Created("0x70", "0x1", "C:\\notepad.exe"));
  Feed(samples::Accessed("0x70", "C:\\w.txt", "0x2"));
  Records();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  platform::SetTickSource([&] {
    if (t_holdAtTickRead) {
      t_holdAtTickRead = false;
      std::unique_lock<std::mutex> lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return now.load();
  });
  std::thread decoder([this] {
    t_holdAtTickRead = true;
    Feed(samples::Exited("0x70"));
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  dispatcher->StopDispatcher();
  std::vector<std::string> types;
  for (const auto& r : Records())
    types.push_back(r["type"].get<std::string>() + " " + r["pid"].get<std::string>());
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  decoder.join();
  EXPECT_EQ(types, (std::vector<std::string>{"WRITE 112", "EXIT 112"}));
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}

TEST_F(Decode, ObjectAccess) {
  helper->setupRegExWithPattern(false, "^C:\\\\data");
  Feed(samples::Created("0x1a4", "0x1", "C:\\notepad.exe"));
  Records();
  // The escaped path fills 1023 bytes; its prefix "C:\\\\data\\\\" takes 10 of them. Cut, it keeps
  // about a quarter of the field for its start and the rest for its end.
  const std::string latin(600, 'a');
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";  // é, two bytes each
  struct Case {
    const char* name;
    std::string xml;
    const char* type;  // null: no record
    std::string path;
  } cases[] = {
      {"read", samples::Accessed("0x1a4", "C:\\data\\r.txt", "0x1"), "READ", "C:\\data\\r.txt"},
      {"write", samples::Accessed("0x1a4", "C:\\data\\w.txt", "0x2"), "WRITE", "C:\\data\\w.txt"},
      {"read and write is a read", samples::Accessed("0x1a4", "C:\\data\\rw.txt", "0x3"), "READ",
       "C:\\data\\rw.txt"},
      {"neither bit is ignored", samples::Accessed("0x1a4", "C:\\data\\x.txt", "0x4"), nullptr, ""},
      {"unwatched process", samples::Accessed("0x1a5", "C:\\data\\u.txt"), nullptr, ""},
      {"path filter refuses", samples::Accessed("0x1a4", "D:\\data\\d.txt"), nullptr, ""},
      {"text beyond Latin-1 kept as UTF-8",
       samples::Accessed("0x1a4", "C:\\data\\donn\xc3\xa9\x65s\\\xe6\x97\xa5\xf0\x9f\x98\x80.txt"),
       "READ", "C:\\data\\donn\xc3\xa9\x65s\\\xe6\x97\xa5\xf0\x9f\x98\x80.txt"},
      {"hex id with prefix in capitals", samples::Accessed("0X1A4", "C:\\data\\cap.txt"), "READ",
       "C:\\data\\cap.txt"},
      // Cut in the middle (a file name too long for the field keeps its start and its end), at
      // character boundaries.
      {"over-long path cut at a character boundary",
       samples::Accessed("0x1a4", ("C:\\data\\" + wide).c_str()), "READ",
       "C:\\data\\" + wide.substr(0, 2 * 122) + kCutMark + wide.substr(0, 2 * 382)},
      {"over-long ASCII path cut in the middle",
       samples::Accessed("0x1a4", ("C:\\data\\" + latin + latin).c_str()), "READ",
       "C:\\data\\" + latin.substr(0, 245) + kCutMark + (latin + latin).substr(0, 763)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(c.xml);
    std::vector<nlohmann::ordered_json> records = Records();
    ASSERT_EQ(records.size(), c.type ? 1u : 0u);
    if (c.type == nullptr) continue;
    EXPECT_EQ(records[0]["type"], c.type);
    EXPECT_EQ(records[0]["pid"], "420");
    EXPECT_EQ(records[0]["filepath"], c.path);
  }
}

TEST_F(Decode, ReferencesInValuesAreDecoded) {
  helper->setupRegExWithPattern(false, "^C:\\\\data");
  struct Case {
    const char* name;
    const char* xml_value;  // as the XML text holds it
    std::string text;       // as the record carries it
  } cases[] = {
      {"ampersand", "C:\\data\\a&amp;b.txt", "C:\\data\\a&b.txt"},
      {"the other predefined entities", "C:\\data\\&lt;&gt;&quot;&apos;", "C:\\data\\<>\"'"},
      {"decimal and hexadecimal references", "C:\\data\\caf&#233;&#xE9;&#x1F600;",
       "C:\\data\\caf\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80"},
      {"an entity written out stays written out", "C:\\data\\&amp;amp;", "C:\\data\\&amp;"},
      {"no reference: kept as written",
       "C:\\data\\&foo; & &#; &#x; &#0; &#xD800; &#1114112; &#65 &AMP;",
       "C:\\data\\&foo; & &#; &#x; &#0; &#xD800; &#1114112; &#65 &AMP;"},
      {"reference at the very end", "C:\\data\\x&amp", "C:\\data\\x&amp"},
  };
  Feed(samples::Created("0x60", "0x1", "C:\\a&amp;b\\notepad.exe", "sh -c &quot;x &gt; y&quot;"));
  std::vector<nlohmann::ordered_json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["executable"], "C:\\a&b\\notepad.exe");
  EXPECT_EQ(records[0]["cmdline"], "sh -c \"x > y\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(samples::Accessed("0x60", c.xml_value));
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["filepath"], c.text);
  }
  // A name whose references decode to a separator: the name is cut after it.
  Feed(samples::Created("0x61", "0x60", "C:\\a&#92;notepad&#x2E;exe"));
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["pname"], "notepad.exe");
}

TEST_F(Decode, UnusableIdsDropTheEventWithALogLine) {
  Feed(samples::Created("0x50", "0x1", "C:\\notepad.exe"));
  Records();
  struct Case {
    const char* name;
    std::string xml;
    const char* field;
  } cases[] = {
      {"creation: new pid not hexadecimal", samples::Created("pid", "0x1", "C:\\notepad.exe"),
       "NewProcessId[pid]"},
      {"creation: parent pid over 32 bits",
       samples::Created("0x51", "0x100000000", "C:\\notepad.exe"), "ProcessId[0x100000000]"},
      {"creation: parent pid missing",
       samples::SetData(samples::Created("0x52", "0x1", "C:\\notepad.exe"), "ProcessId", nullptr),
       "ProcessId[]"},
      {"exit: pid empty", samples::Exited(""), "ProcessId[]"},
      {"access: mask not hexadecimal", samples::Accessed("0x50", "C:\\a", "%%4416"),
       "AccessMask[%%4416]"},
      {"access: pid negative", samples::Accessed("-0x50", "C:\\a"), "ProcessId[-0x50]"},
      {"exit: prefix without digits", samples::Exited("0x"), "ProcessId[0x]"},
      {"creation: prefix before no hexadecimal digit",
       samples::Created("0xZZZ", "0x1", "C:\\notepad.exe"), "NewProcessId[0xZZZ]"},
      {"access: pid prefix alone", samples::Accessed("0x", "C:\\a"), "ProcessId[0x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Feed(c.xml);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("dropped: ") + c.field), std::string::npos) << log;
    EXPECT_TRUE(Records().empty());
  }
  EXPECT_EQ(helper->GetActiveProcesses(), std::vector<int32_t>{80});
}

TEST_F(Decode, NoTrackingRunNoCalls) {
  const std::u16string xml = samples::U16(samples::k4688);
  DecodeRenderedEvent(xml.c_str(), xml.size(), [](const TrackedEvent& event) {
    RouteTrackedEvent(event, nullptr, nullptr);
  });
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}
