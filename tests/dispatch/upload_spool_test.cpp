#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/EventSpool.h"
#include "session/SessionState.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;

std::string Record(int n) {
  return "{\"mode\": \"P\", \"n\": \"" + std::to_string(n) + "\"}";
}

// A spool line of `count` records numbered from `first`, without its line feed.
std::string Line(int first, int count) {
  std::string line = std::to_string(count) + " ";
  for (int i = 0; i < count; ++i) line += (i ? ", " : "") + Record(first + i);
  return line;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The record numbers of every batch the server received, one vector per POST.
std::vector<std::vector<int>> Batches(const TestHttpServer& server) {
  std::vector<std::vector<int>> batches;
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.path, "/tracker/service/put/event/");
    EXPECT_EQ(r.body.rfind("{\"data\":[", 0), 0u) << r.body;
    std::vector<int> ids;
    const nlohmann::json parsed = nlohmann::json::parse(r.body);
    for (const auto& rec : parsed["data"]) {
      ids.push_back(std::stoi(rec["n"].get<std::string>()));
    }
    batches.push_back(ids);
  }
  return batches;
}

std::vector<int> Range(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

class SpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("quillmark-spool-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(server_.Start());
    SetServerUri(server_.BaseUri());
  }
  void TearDown() override {
    SetServerUri("");
    fs::remove_all(dir_);
  }
  static void SetServerUri(const std::string& uri) {
    SessionState& s = GetSessionState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.server_uri = uri;
  }
  fs::path spool_path() const { return dir_ / "file_log.txt"; }

  fs::path dir_;
  TestHttpServer server_;
};

TEST_F(SpoolTest, AppendWritesOneDurableLineAndClosesATornTail) {
  EventSpool spool(spool_path().string());
  EXPECT_EQ(spool.bad_path(), (dir_ / "file_log.bad.txt").string());
  const std::string records = Record(1) + ", " + Record(2) + ", " + Record(3);
  ASSERT_TRUE(spool.appendToFileLog(3, records));
  EXPECT_EQ(ReadFile(spool_path()), "3 " + records + "\n");

  // A crash cut the last line: the next line must not be glued to it.
  WriteFile(spool_path(), Line(1, 2) + "\n" + Line(3, 2).substr(0, 10));
  ASSERT_TRUE(spool.appendToFileLog(1, Record(9)));
  EXPECT_EQ(ReadFile(spool_path()),
            Line(1, 2) + "\n" + Line(3, 2).substr(0, 10) + "\n" + "1 " + Record(9) + "\n");

  EventSpool nowhere((dir_ / "missing" / "file_log.txt").string());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nowhere.appendToFileLog(1, Record(1)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[TRACKER] [ERROR] EventDispatcher::appendToFileLog"), std::string::npos);
  EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
}

TEST_F(SpoolTest, ResendGroupsWholeLinesIntoBatchesOfMoreThanTen) {
  struct Case {
    const char* name;
    std::vector<int> line_counts;
    std::vector<std::vector<int>> batches;  // record numbers per POST
  } cases[] = {
      {"5+5+5 as one batch of 15", {5, 5, 5}, {Range(1, 15)}},
      {"5+3 as one final batch of 8", {5, 3}, {Range(1, 8)}},
      {"one line of 12", {12}, {Range(1, 12)}},
      {"11 then 1", {11, 1}, {Range(1, 11), Range(12, 1)}},
      {"200 then 4+4", {200, 4, 4}, {Range(1, 200), Range(201, 8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::string text;
    int next = 1;
    for (int count : c.line_counts) {
      text += Line(next, count) + "\n";
      next += count;
    }
    WriteFile(spool_path(), text);
    EventSpool spool(spool_path().string());
    testing::internal::CaptureStderr();
    spool.ProcessFileLog();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Batches(server_), c.batches);
    EXPECT_FALSE(fs::exists(spool_path()));
    EXPECT_NE(log.find("[TRACKER] EventDispatcher::ProcessFileLog - succeed to remove file"),
              std::string::npos);
    EXPECT_NE(log.find("[TRACKER] EventDispatcher::ProcessFileLog - count[" +
                       std::to_string(c.line_counts[0]) + "] line[ " + Record(1)),
              std::string::npos)
        << log;
  }
  // The re-send envelope: the rest of each line keeps its leading blank.
  server_.ClearRequests();
  WriteFile(spool_path(), "1 " + Record(1) + "\n");
  EventSpool(spool_path().string()).ProcessFileLog();
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, "{\"data\":[ " + Record(1) + "]}");
}

TEST_F(SpoolTest, NothingToDoWithoutAFile) {
  EventSpool spool(spool_path().string());
  testing::internal::CaptureStderr();
  spool.ProcessFileLog();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(SpoolTest, PartialAcceptanceLeavesOnlyTheUnacceptedLines) {
  const std::string text =
      Line(1, 12) + "\n" + Line(13, 12) + "\n" + Line(25, 5) + "\n" + Line(30, 7) + "\n";
  WriteFile(spool_path(), text);
  server_.QueueAnswer(TestHttpServer::Reply(200));
  server_.QueueAnswer(TestHttpServer::Reply(500));
  EventSpool spool(spool_path().string());
  spool.ProcessFileLog();
  EXPECT_EQ(ReadFile(spool_path()), Line(13, 12) + "\n" + Line(25, 5) + "\n" + Line(30, 7) + "\n");
  EXPECT_FALSE(fs::exists(spool_path().string() + ".tmp"));

  // Nothing accepted this time: the file stays exactly as it is.
  server_.QueueAnswer(TestHttpServer::Reply(500));
  spool.ProcessFileLog();
  EXPECT_EQ(ReadFile(spool_path()), Line(13, 12) + "\n" + Line(25, 5) + "\n" + Line(30, 7) + "\n");

  spool.ProcessFileLog();
  EXPECT_FALSE(fs::exists(spool_path()));
  // Every record reached the server exactly once among the accepted batches.
  auto batches = Batches(server_);
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(batches[0], Range(1, 12));
  EXPECT_EQ(batches[3], Range(13, 12));
  EXPECT_EQ(batches[4], Range(25, 12));
}

TEST_F(SpoolTest, MalformedLinesAreQuarantinedAndTheRestGoesOn) {
  const std::string short_count = "3 " + Record(100) + ", " + Record(101);
  const std::string no_count = Record(102);
  const std::string torn = Line(40, 3).substr(0, 30);
  WriteFile(spool_path(), Line(1, 4) + "\n" + short_count + "\n" + no_count + "\n" + Line(5, 4) +
                              "\n\n" + Line(9, 4) + "\n" + torn);
  EventSpool spool(spool_path().string());
  testing::internal::CaptureStderr();
  spool.ProcessFileLog();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Batches(server_), std::vector<std::vector<int>>{Range(1, 12)});
  EXPECT_FALSE(fs::exists(spool_path()));
  EXPECT_EQ(ReadFile(spool.bad_path()), short_count + "\n" + no_count + "\n" + torn + "\n");
  EXPECT_NE(log.find("malformed line moved to file[" + spool.bad_path() + "]"), std::string::npos);

  // A quarantined line is gone from the spool even when a later post fails.
  server_.ClearRequests();
  WriteFile(spool_path(), short_count + "\n" + Line(1, 12) + "\n" + Line(13, 2) + "\n");
  server_.QueueAnswer(TestHttpServer::Reply(500));
  spool.ProcessFileLog();
  EXPECT_EQ(ReadFile(spool_path()), Line(1, 12) + "\n" + Line(13, 2) + "\n");
}

TEST(SpoolLine, WellFormedMeansCountThenThatManyObjects) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  } cases[] = {
      {"one record", "1 {\"a\": \"b\"}", true},
      {"three records", Line(1, 3), true},
      {"non-UTF-8 byte inside a value", "1 {\"path\": \"/tmp/caf\xe9\"}", true},
      {"count too high", "4 " + Record(1) + ", " + Record(2), false},
      {"count too low", "1 " + Record(1) + ", " + Record(2), false},
      {"count zero", "0 ", false},
      {"no blank after the count", "1" + Record(1), false},
      {"no count", Record(1), false},
      {"cut inside a record", "1 {\"a\": \"b", false},
      {"not an object", "2 \"x\", 3", false},
      {"trailing separator", "1 " + Record(1) + ", ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t count = -1;
    std::string rest;
    EXPECT_EQ(EventSpool::IsWellFormedLine(c.line, &count, &rest), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::to_string(count) + rest, c.line);
    }
  }
}

}  // namespace
