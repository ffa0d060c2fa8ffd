/*
 * Pins down the file access records that the dispatcher puts on its push log, both their exact
 * text and the accesses that produce one. Accesses go in through insertFileAccessLog, which needs
 * a known pid, keeps state for each process and path, and holds back repeated accesses.
 * FlushProcessLog then closes the process, which can release a last write record ahead of the EXIT
 * record. The tests drain the push log between these stages, so that a record can be tied to the
 * step that queued it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempFile.h"
#include "support/TrackingFixture.h"

namespace {

// The names stand in the order in which the record text carries them.
const std::vector<std::string> kFileAccessKeys = {"mode",     "sid",   "type",       "pid",
                                                  "filepath", "fd",    "accessmask", "event_time",
                                                  "tz_hours", "update"};

// A run whose configuration drops "<first argument>.bak" for edit.exe.
class FileAccessRecords : public TrackingFixture {
 protected:
  std::string ConfigFile() override { return config_.path(); }
  // With this rule the command line "edit.exe D:\work\notes.txt -o x" gives the pattern
  // "D:\work\notes.txt.bak": ${0} is the argument after the program name, not the program itself.
  TempFile config_{"file_access_test_tracker.conf", "REGEX edit.exe,o,${0}.bak\n"};
};

TEST_F(FileAccessRecords, RecordByteForByte) {
  // The path must come already escaped for JSON, because the sender copies it unchanged. The
  // literal holds C:\\a \"b\".txt, the same characters stand in the record, and only parsing turns
  // them into C:\a "b".txt.
  dispatcher->sendMessageForFileAccessToPushLog(kFileAccessWrite, 12, "C:\\\\a \\\"b\\\".txt",
                                                "2026-01-02T03:04:05Z", -2, 1);
  dispatcher->sendMessageForFileAccessToPushLog(99, 12, "p", "t", 0, 0);
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 2u);
  // The missing space before event_time belongs to the expected text.
  EXPECT_EQ(records[0],
            "{\"mode\": \"FA\", \"sid\": \"42\", \"type\": \"WRITE\", \"pid\": \"12\", "
            "\"filepath\": \"C:\\\\a \\\"b\\\".txt\", \"fd\": \"-1\", \"accessmask\": "
            "\"\",\"event_time\": \"2026-01-02T03:04:05Z\", \"tz_hours\": \"-2\", \"update\": "
            "\"1\"}");
  auto record = ParseRecord(records[0]);
  EXPECT_EQ(KeysOf(record), kFileAccessKeys);
  EXPECT_EQ(record["filepath"], "C:\\a \"b\".txt");
  EXPECT_EQ(ParseRecord(records[1])["type"], "");  // an unknown kind gives an empty type
}

// A path's first read and first write are recorded at once with update 0; repeats queue nothing.
// The close adds the latest write with update 1, except where a read came first and only one write
// followed. So w1, w2, w3 give w1 at once and w3 at the close, while r1, w1 give no closing
// record.
TEST_F(FileAccessRecords, AccessSequences) {
  struct Access {
    bool isRead;
    const char* time;
  };
  struct Expected {
    const char* type;
    const char* time;
    const char* update;
  };
  struct Case {
    const char* name;
    std::vector<Access> accesses;
    // Records queued by the accesses themselves; at_close holds what the flush adds ahead of EXIT.
    std::vector<Expected> at_access;
    std::vector<Expected> at_close;
  } cases[] = {
      {"read twice", {{true, "r1"}, {true, "r2"}}, {{"READ", "r1", "0"}}, {}},
      {"write then read",
       {{false, "w1"}, {true, "r1"}},
       {{"WRITE", "w1", "0"}, {"READ", "r1", "0"}},
       {{"WRITE", "w1", "1"}}},
      {"read then one write",
       {{true, "r1"}, {false, "w1"}},
       {{"READ", "r1", "0"}, {"WRITE", "w1", "0"}},
       {}},
      {"read then two writes",
       {{true, "r1"}, {false, "w1"}, {false, "w2"}},
       {{"READ", "r1", "0"}, {"WRITE", "w1", "0"}},
       {{"WRITE", "w2", "1"}}},
      {"three writes",
       {{false, "w1"}, {false, "w2"}, {false, "w3"}},
       {{"WRITE", "w1", "0"}},
       {{"WRITE", "w3", "1"}}},
  };
  int32_t pid = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pid for each case, 2001 to 2005, keeps one case's stored accesses out of the next.
    ++pid;
    Create(pid, 1, "a.exe");
    DrainPushLog(*dispatcher);
    for (const auto& a : c.accesses) {
      dispatcher->insertFileAccessLog(pid, "C:\\\\d\\\\f.txt", -1, a.isRead, a.time, 5,
                                      "C:\\d\\f.txt");
    }
    // A failed ASSERT leaves only this lambda. It guards the loop, which indexes expected by the
    // position in records.
    auto check = [&](const std::vector<Expected>& expected, std::vector<std::string> records) {
      ASSERT_EQ(records.size(), expected.size());
      for (size_t i = 0; i < records.size(); ++i) {
        auto record = ParseRecord(records[i]);
        EXPECT_EQ(KeysOf(record), kFileAccessKeys);
        EXPECT_EQ(record["type"], expected[i].type);
        EXPECT_EQ(record["event_time"], expected[i].time);
        EXPECT_EQ(record["update"], expected[i].update);
        EXPECT_EQ(record["pid"], std::to_string(pid));
        EXPECT_EQ(record["filepath"], "C:\\d\\f.txt");
        EXPECT_EQ(record["fd"], "-1");
        EXPECT_EQ(record["accessmask"], "");
        EXPECT_EQ(record["tz_hours"], "5");
      }
    };
    check(c.at_access, DrainPushLog(*dispatcher));
    dispatcher->FlushProcessLog(pid, false);
    std::vector<std::string> closing = DrainPushLog(*dispatcher);
    // back() and pop_back() are undefined on an empty vector, so this has to stop the test first.
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ(ParseRecord(closing.back())["type"], "EXIT");
    closing.pop_back();
    check(c.at_close, closing);
  }
}

// The second process's read would be held back as a repeat if the state were kept by path alone.
TEST_F(FileAccessRecords, SamePathOfTwoProcessesIsKeptApart) {
  Create(3001, 1, "a.exe");
  Create(3002, 1, "b.exe");
  DrainPushLog(*dispatcher);
  dispatcher->insertFileAccessLog(3001, "f", -1, true, "t1", 0, "f");
  dispatcher->insertFileAccessLog(3002, "f", -1, true, "t2", 0, "f");
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(ParseRecord(records[0])["pid"], "3001");
  EXPECT_EQ(ParseRecord(records[1])["pid"], "3002");
}

TEST_F(FileAccessRecords, CommandLinePatternsDropAccessesOnEveryAccess) {
  // The command line names a Windows path with single backslashes, as the file events do.
  Create(4001, 1, "edit.exe", "edit.exe D:\\work\\notes.txt -o x");
  {
    EXPECT_EQ(dispatcher->FindProcessLog(4001).value().patterns_to_drop,
              (std::vector<std::string>{"D:\\work\\notes.txt.bak"}));
  }
  Create(4002, 1, "other.exe", "other.exe D:\\work\\notes.txt");
  DrainPushLog(*dispatcher);

  // The key and the record take the escaped path, the patterns the path as named.
  testing::internal::CaptureStderr();
  // Six accesses leave two records. All three of 4001 are dropped; 4002 gets its first read and
  // first write, and its second read is a repeat. The later notes.txt access of 4001 makes the
  // third record, and pid 77 yields only an error line.
  for (bool isRead : {true, false, true}) {
    for (int32_t pid : {4001, 4002}) {
      dispatcher->insertFileAccessLog(pid, "D:\\\\work\\\\notes.txt.bak", -1, isRead, "t", 0,
                                      "D:\\work\\notes.txt.bak");
    }
  }
  dispatcher->insertFileAccessLog(4001, "D:\\\\work\\\\notes.txt", -1, true, "t", 0,
                                  "D:\\work\\notes.txt");
  dispatcher->insertFileAccessLog(77, "D:\\\\x", -1, true, "t", 0, "D:\\x");
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("insertFileAccessLog() - DROPPED from LOG by pattern - "
                     "path[D:\\\\work\\\\notes.txt.bak]"),
            std::string::npos);
  EXPECT_NE(
      log.find("[TRACKER] [ERROR] EventDispatcher::insertFileAccessLog() pid[77] no such pid"),
      std::string::npos);
  std::vector<std::string> records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(ParseRecord(records[0])["pid"], "4002");
  EXPECT_EQ(ParseRecord(records[1])["pid"], "4002");
  EXPECT_EQ(ParseRecord(records[0])["filepath"], "D:\\work\\notes.txt.bak");
  auto kept = ParseRecord(records[2]);
  EXPECT_EQ(kept["pid"], "4001");
  EXPECT_EQ(kept["filepath"], "D:\\work\\notes.txt");

  // Nothing was stored for the dropped path: the close adds no closing write for it.
  dispatcher->FlushProcessLog(4001, false);
  records = DrainPushLog(*dispatcher);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ParseRecord(records[0])["type"], "EXIT");
}

}  // namespace
