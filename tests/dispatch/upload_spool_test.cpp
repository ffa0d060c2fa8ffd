/*
 * Checks how batches of records that failed to upload are kept in a spool file, posted again, and
 * then removed or set aside. The file tests put lines of a count, a blank and that many records
 * into a temporary spool, run ProcessFileLog against a local HTTP server, and compare the
 * requests, the remaining spool, the quarantine file and the log. An accepted line leaves the
 * spool, a line refused for good or malformed moves to the quarantine file, and a retry-later
 * answer ends the run with that line and those after it kept. The server address and session id
 * travel through the shared session state, so they are set before a run and reset afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/EventPost.h"
#include "dispatch/EventSpool.h"
#include "session/SessionState.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;

// Numbers with the same count of digits give records of the same length: Record(1) to Record(9)
// take 23 bytes each, which the size limit test builds on.
std::string Record(int n) {
  return "{\"mode\": \"P\", \"n\": \"" + std::to_string(n) + "\"}";
}

// A spool line of `count` records numbered from `first`, without its line feed.
std::string Line(int first, int count) {
  // Line(4, 2) gives "2 ", then records 4 and 5 joined by ", ". The count has to match the records
  // that follow, or the spool treats the line as malformed.
  std::string line = std::to_string(count) + " ";
  for (int i = 0; i < count; ++i) line += (i ? ", " : "") + Record(first + i);
  return line;
}

// A missing file reads as an empty string, just like an empty one, so tests that care about
// removal ask fs::exists instead.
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
  // Refused and dropped posts are in the list too, not just accepted ones. The numbers come from
  // the "n" field, so this works for batches made with Record; the session tests, whose records
  // have no such field, compare bodies directly.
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

// Range(4, 2) is {4, 5}, the numbers Batches should report for Line(4, 2).
std::vector<int> Range(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// Gives each test its own directory and its own HTTP server. An EventSpool is built from a path
// alone, so the server's address reaches it through the session state.
class SpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files. The directory is emptied first because a process id can come round again
    // after a run that never reached TearDown.
    dir_ =
        fs::temp_directory_path() / ("quillmark-spool-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(server_.Start());
    SetServerUri(server_.BaseUri());
  }
  void TearDown() override {
    // The session state outlives the fixture, so the address is cleared to keep a later test from
    // posting to a server that is gone.
    SetServerUri("");
    fs::remove_all(dir_);
  }
  static void SetServerUri(const std::string& uri) {
    SessionState& s = GetSessionState();
    // The address is a string that other code may read at the same time, so it is written under
    // the state's mutex. The session id is set with store() and needs no lock here.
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

  // The parent directory does not exist and the append must not create it: the call returns false
  // and the system's error text goes to the log.
  EventSpool nowhere((dir_ / "missing" / "file_log.txt").string());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nowhere.appendToFileLog(1, Record(1)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[TRACKER] [ERROR] EventDispatcher::appendToFileLog"), std::string::npos);
  EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;
}

TEST_F(SpoolTest, SizeLimitDropsTheOldestLinesAndCountsTheirRecords) {
  EventSpool spool(spool_path().string());
  const std::string line = Line(1, 2);  // every line below has the same length
  // One line is 50 bytes plus its line feed, so the limit is 204 bytes and the four appends below
  // fill it exactly.
  spool.set_size_limit(4 * (line.size() + 1));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(spool.appendToFileLog(2, line.substr(2)));
  EXPECT_EQ(spool.TakeDroppedRecords(), 0);  // exactly at the limit: nothing dropped

  // The fifth line would pass the limit: the oldest go until the file and the new line take
  // nine tenths of it (three lines), and the records dropped are counted once.
  testing::internal::CaptureStderr();
  // The new line takes 52 bytes. Dropping one old line would leave 153 + 52 = 205, above nine
  // tenths of the limit (183.6); dropping two leaves 102 + 52 = 154. Two lines of two records make
  // the 4 counted below, and taking the count sets it back to zero.
  ASSERT_TRUE(spool.appendToFileLog(2, Line(9, 2).substr(2)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spool.TakeDroppedRecords(), 4);
  EXPECT_EQ(spool.TakeDroppedRecords(), 0);
  EXPECT_EQ(ReadFile(spool_path()), line + "\n" + line + "\n" + Line(9, 2) + "\n");
  EXPECT_NE(log.find("spool full: oldest lines dropped"), std::string::npos) << log;

  // A line larger than the limit is written alone.
  spool.set_size_limit(10);
  ASSERT_TRUE(spool.appendToFileLog(2, Line(20, 2).substr(2)));
  // The three lines still in the file, two records each, all had to go.
  EXPECT_EQ(spool.TakeDroppedRecords(), 6);
  EXPECT_EQ(ReadFile(spool_path()), Line(20, 2) + "\n");
}

// One line is one POST: short lines are not merged and a line of 200 records is not split. Either
// would change the records text and with it the key, so a batch could no longer be matched with
// its first upload.
TEST_F(SpoolTest, ResendPostsEachLineWithTheKeyOfItsFirstUpload) {
  struct Case {
    const char* name;
    std::vector<int> line_counts;
  } cases[] = {
      {"small lines", {5, 5, 5}},
      {"one line of 12", {12}},
      {"200 then 4+4", {200, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::string text;
    std::vector<std::vector<int>> expected;
    std::vector<std::string> keys;
    // For {5, 5, 5} the lines start at 1, 6 and 11 and next ends at 16, so 15 records should be
    // reported as resent.
    int next = 1;
    for (int count : c.line_counts) {
      const std::string line = Line(next, count);
      text += line + "\n";
      expected.push_back(Range(next, count));
      // The failed upload's records text: what follows the count and its blank.
      keys.push_back(BatchKey(line.substr(line.find(' ') + 1)));
      next += count;
    }
    WriteFile(spool_path(), text);
    EventSpool spool(spool_path().string());
    testing::internal::CaptureStderr();
    const ResendSummary summary = spool.ProcessFileLog();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Batches(server_), expected);
    std::vector<std::string> sent_keys;
    for (const auto& r : server_.Requests()) sent_keys.push_back(r.Header("Idempotency-Key"));
    EXPECT_EQ(sent_keys, keys);
    EXPECT_EQ(summary.resent, next - 1);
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
  // Fatal on purpose: the next line indexes the first request.
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, "{\"data\":[ " + Record(1) + "]}");
}

// The other tests work out their expected keys with BatchKey itself, so a changed digest or text
// form would pass them unnoticed. The fixed values here catch it: lower-case hex of the exact
// bytes.
TEST(BatchKey, IsTheSha256OfTheRecordsText) {
  EXPECT_EQ(BatchKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BatchKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Only 200 counts as accepted; even 201 and 204 mean retry. A 403 is decided by its text, since a
// proxy can send one too. Retrying is the choice for doubtful answers because a refused line
// leaves the spool and is not posted by later runs.
TEST(PostOutcome, OnlyAnAnswerAboutTheBatchRefusesItForGood) {
  const std::string foreign = kForeignSessionAnswer;
  struct Case {
    int32_t status;
    std::string answer;
    PostOutcome outcome;
  } cases[] = {
      {200, "stored 3 rejected 0", PostOutcome::kAccepted},
      {400, "not an upload envelope", PostOutcome::kRefused},
      {413, "", PostOutcome::kRefused},
      {415, "", PostOutcome::kRefused},
      {422, "", PostOutcome::kRefused},
      {403, foreign, PostOutcome::kRefused},
      // Everything else may come from the address or from something in the way.
      {403, "<html>Forbidden by proxy</html>", PostOutcome::kRetryLater},
      {403, "", PostOutcome::kRetryLater},
      {0, "", PostOutcome::kRetryLater},
      {201, "", PostOutcome::kRetryLater},
      {204, "", PostOutcome::kRetryLater},
      {301, "", PostOutcome::kRetryLater},
      {302, "", PostOutcome::kRetryLater},
      {308, "", PostOutcome::kRetryLater},
      {401, "", PostOutcome::kRetryLater},
      {404, "not found", PostOutcome::kRetryLater},
      {405, "", PostOutcome::kRetryLater},
      {407, "", PostOutcome::kRetryLater},
      {408, "", PostOutcome::kRetryLater},
      {409, "", PostOutcome::kRetryLater},
      {410, "", PostOutcome::kRetryLater},
      {429, "", PostOutcome::kRetryLater},
      {500, "", PostOutcome::kRetryLater},
      {502, "", PostOutcome::kRetryLater},
      {503, "", PostOutcome::kRetryLater},
      {504, "", PostOutcome::kRetryLater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyStatus(c.status, c.answer), c.outcome) << c.status << " " << c.answer;
  }
  // Records of no session that no session could be given: the server's 403 says they wait for
  // the next sign-in, not that the batch is bad.
  EXPECT_EQ(ClassifyStatus(403, foreign, true), PostOutcome::kRetryLater);
  // The third argument changes only the verdict on the foreign-session 403. A 400 is still about
  // the batch itself and stays a refusal.
  EXPECT_EQ(ClassifyStatus(400, "", true), PostOutcome::kRefused);
}

// The middle one of three lines gets the answer under test, which shows both what happens to that
// line and whether the run goes on to the third.
TEST_F(SpoolTest, LineRefusedForGoodIsQuarantinedAndTheRestGoesOn) {
  struct Case {
    int status;
    std::string answer;
    bool refused;  // for good: quarantined; otherwise kept for a later re-send
  } cases[] = {{400, "", true},  {403, kForeignSessionAnswer, true},
               {413, "", true},  {422, "", true},
               {403, "", false}, {404, "", false},
               {301, "", false}, {405, "", false},
               {408, "", false}, {429, "", false},
               {503, "", false}};
  const std::string first = Line(1, 3);
  const std::string second = Line(4, 2);
  const std::string third = Line(6, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The quarantine file would otherwise carry the second line over from the case before and
    // upset both the exact comparison and the check that no such file exists. The spool needs no
    // such step, as WriteFile truncates it.
    fs::remove(dir_ / "file_log.bad.txt");
    server_.ClearRequests();
    server_.SetResponder([&](const TestHttpServer::Request& r) {
      // Record(4) occurs only in the second line, so the answer depends on the content of the post
      // and not on its position.
      const bool is_second = r.body.find(Record(4)) != std::string::npos;
      return is_second ? TestHttpServer::Reply(c.status, c.answer) : TestHttpServer::Reply(200);
    });
    WriteFile(spool_path(), first + "\n" + second + "\n" + third + "\n");
    EventSpool spool(spool_path().string());
    testing::internal::CaptureStderr();
    const ResendSummary summary = spool.ProcessFileLog();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary.last.has_value());
    if (c.refused) {
      EXPECT_EQ(Batches(server_),
                (std::vector<std::vector<int>>{Range(1, 3), Range(4, 2), Range(6, 4)}));
      EXPECT_FALSE(fs::exists(spool_path()));
      EXPECT_EQ(ReadFile(spool.bad_path()), second + "\n");
      EXPECT_NE(log.find("batch refused by the server status[" + std::to_string(c.status) +
                         "] count[2] moved to file[" + spool.bad_path() + "]"),
                std::string::npos)
          << log;
      // Both totals count records, not lines: 3 + 4 resent and 2 refused.
      EXPECT_EQ(summary.resent, 7);
      EXPECT_EQ(summary.refused, 2);
    } else {
      // The run stops at the first retry-later answer, so the third line is never posted. The
      // first was accepted and must be gone from the file, or its records would be sent again.
      EXPECT_EQ(Batches(server_), (std::vector<std::vector<int>>{Range(1, 3), Range(4, 2)}));
      EXPECT_EQ(ReadFile(spool_path()), second + "\n" + third + "\n");
      EXPECT_FALSE(fs::exists(spool.bad_path()));
      EXPECT_EQ(summary.resent, 3);
      EXPECT_EQ(summary.last->outcome, PostOutcome::kRetryLater);
    }
  }
}

// The first run stops at the 503 and the second at the dropped connection. The third gets through
// and goes on to the next line, which makes four requests, the first three of them for the same
// line.
TEST_F(SpoolTest, EveryResendOfALineCarriesTheSameKey) {
  const std::string line = Line(1, 3);
  WriteFile(spool_path(), line + "\n" + Line(4, 1) + "\n");
  server_.QueueAnswer(TestHttpServer::Reply(503));
  server_.QueueAnswer(TestHttpServer::Drop());
  EventSpool spool(spool_path().string());
  spool.ProcessFileLog();
  spool.ProcessFileLog();
  // A tracker started again (after a crash, say) reads the same file and sends the same key.
  EventSpool(spool_path().string()).ProcessFileLog();
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Cuts off the one-digit count and its blank, leaving the records text that the key is made
  // from.
  const std::string key = BatchKey(line.substr(2));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].body, requests[0].body);
    EXPECT_EQ(requests[i].Header("Idempotency-Key"), key);
  }
  EXPECT_EQ(requests[3].Header("Idempotency-Key"), BatchKey(Record(4)));
  EXPECT_FALSE(fs::exists(spool_path()));
}

// A missing spool is the normal idle state, so it must cause neither a post nor a log line.
TEST_F(SpoolTest, NothingToDoWithoutAFile) {
  EventSpool spool(spool_path().string());
  testing::internal::CaptureStderr();
  spool.ProcessFileLog();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The first run sends two posts, the second one and the third three. Batches 1 and 2 are therefore
// the failed tries of records 13 to 24, and 0, 3, 4 and 5 are the accepted ones.
TEST_F(SpoolTest, PartialAcceptanceLeavesOnlyTheUnacceptedLines) {
  const std::string text =
      Line(1, 12) + "\n" + Line(13, 12) + "\n" + Line(25, 5) + "\n" + Line(30, 7) + "\n";
  WriteFile(spool_path(), text);
  server_.QueueAnswer(TestHttpServer::Reply(200));
  server_.QueueAnswer(TestHttpServer::Reply(500));
  EventSpool spool(spool_path().string());
  spool.ProcessFileLog();
  EXPECT_EQ(ReadFile(spool_path()), Line(13, 12) + "\n" + Line(25, 5) + "\n" + Line(30, 7) + "\n");
  // Cutting accepted lines out of the spool must leave no temporary file beside it.
  EXPECT_FALSE(fs::exists(spool_path().string() + ".tmp"));

  // Nothing accepted this time: the file stays exactly as it is.
  server_.QueueAnswer(TestHttpServer::Reply(500));
  spool.ProcessFileLog();
  EXPECT_EQ(ReadFile(spool_path()), Line(13, 12) + "\n" + Line(25, 5) + "\n" + Line(30, 7) + "\n");

  spool.ProcessFileLog();
  EXPECT_FALSE(fs::exists(spool_path()));
  // Every record reached the server exactly once among the accepted batches.
  auto batches = Batches(server_);
  ASSERT_EQ(batches.size(), 6u);
  EXPECT_EQ(batches[0], Range(1, 12));
  EXPECT_EQ(batches[3], Range(13, 12));
  EXPECT_EQ(batches[4], Range(25, 5));
  EXPECT_EQ(batches[5], Range(30, 7));
}

// Covers a count that is too high, a missing count and a last line cut two characters into its
// second record. The empty line is neither posted nor quarantined, and the torn line gains a line
// feed in the quarantine file so that the next entry starts on its own line.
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
  EXPECT_EQ(Batches(server_),
            (std::vector<std::vector<int>>{Range(1, 4), Range(5, 4), Range(9, 4)}));
  EXPECT_FALSE(fs::exists(spool_path()));
  EXPECT_EQ(ReadFile(spool.bad_path()), short_count + "\n" + no_count + "\n" + torn + "\n");
  EXPECT_NE(log.find("malformed line moved to file[" + spool.bad_path() + "]"), std::string::npos);

  // A quarantined line is gone from the spool even when a later post fails.
  server_.ClearRequests();
  WriteFile(spool_path(), short_count + "\n" + Line(1, 12) + "\n" + Line(13, 2) + "\n");
  // The malformed line is never posted, so this 500 meets the line of 12. No line is accepted in
  // this run, yet the spool still has to be rewritten without the quarantined one.
  server_.QueueAnswer(TestHttpServer::Reply(500));
  spool.ProcessFileLog();
  EXPECT_EQ(ReadFile(spool_path()), Line(1, 12) + "\n" + Line(13, 2) + "\n");
}

// The check counts whole objects and not just separators: "2 \"x\", 3" has two items but no
// object. File paths may hold bytes that are not UTF-8, so such a byte must not make a line
// malformed.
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
      // The rest keeps its leading blank, so count and rest put together give the line back: "3
      // {...}" splits into 3 and " {...}". The outputs are checked only for well-formed lines.
      EXPECT_EQ(std::to_string(count) + rest, c.line);
    }
  }
}

// Records as the tracker builds them, with the session id they were made under.
std::string ProcessRecord(int sid, int pid) {
  // The command line holds escaped text that looks like a record with sid 0. Setting a session id
  // must change the record's own field and leave this text alone.
  return "{\"mode\": \"P\", \"sid\": \"" + std::to_string(sid) +
         "\", \"type\": \"EXEC\", \"pid\": \"" + std::to_string(pid) +
         "\", \"cmdline\": \"a {\\\"mode\\\": \\\"P\\\", \\\"sid\\\": \\\"0\\\"}\"}";
}
std::string FileRecord(int sid, int pid) {
  // The path holds an opening brace without a partner and an escaped quote, so finding where a
  // record ends by counting braces works only if text inside strings is skipped.
  return "{\"mode\": \"FA\", \"sid\": \"" + std::to_string(sid) +
         "\", \"type\": \"READ\", \"pid\": \"" + std::to_string(pid) +
         "\", \"filepath\": \"/tmp/{\\\"x\"}";
}

// Adds a reset of the session id, which is shared by the whole process. Without it, id 77 would
// still be set for whichever test runs next.
class SessionSpoolTest : public SpoolTest {
 protected:
  void TearDown() override {
    GetSessionState().sid.store(0);
    SpoolTest::TearDown();
  }
};

// Runs one spool through three states: no session, a session with the server down, and the server
// back. Only records with sid 0 take the current id; the line of session 41 keeps its own
// throughout.
TEST_F(SessionSpoolTest, RecordsOfNoSessionGoOutUnderTheSessionThereIsNow) {
  // A spool written while there was no session (sid 0), and one line of an earlier session.
  const std::string sessionless = "2 " + ProcessRecord(0, 1) + ", " + FileRecord(0, 1);
  const std::string earlier = "1 " + ProcessRecord(41, 2);
  const std::string stamped = "2 " + ProcessRecord(77, 1) + ", " + FileRecord(77, 1);
  WriteFile(spool_path(), sessionless + "\n" + earlier + "\n");
  EventSpool spool(spool_path().string());

  // Still no session: a 403 about the sessions only says the records wait for one.
  server_.SetDefaultAnswer(TestHttpServer::Reply(403, kForeignSessionAnswer));
  EXPECT_EQ(spool.ProcessFileLog().last->outcome, PostOutcome::kRetryLater);
  EXPECT_EQ(ReadFile(spool_path()), sessionless + "\n" + earlier + "\n");
  EXPECT_FALSE(fs::exists(spool.bad_path()));

  // A sign-in opened session 77; the server is down for now. The line goes out under 77, with
  // the key of what it sent, and stays in the spool as it was sent.
  GetSessionState().sid.store(77);
  server_.ClearRequests();
  server_.SetDefaultAnswer(TestHttpServer::Reply(503));
  EXPECT_EQ(spool.ProcessFileLog().last->outcome, PostOutcome::kRetryLater);
  ASSERT_EQ(server_.RequestCount(), 1u);
  // substr(1) keeps the blank that the envelope carries, while substr(2) on the next line drops
  // it, because the key covers the records text alone.
  EXPECT_EQ(server_.Requests()[0].body, "{\"data\":[" + stamped.substr(1) + "]}");
  EXPECT_EQ(server_.Requests()[0].Header("Idempotency-Key"), BatchKey(stamped.substr(2)));
  // The stamped form has to be stored: the next run makes the key from the file, and the key
  // checked after the server's return must equal the one sent here.
  EXPECT_EQ(ReadFile(spool_path()), stamped + "\n" + earlier + "\n");

  // The server is back: both lines are taken, the earlier session's as it was.
  server_.ClearRequests();
  server_.SetDefaultAnswer(TestHttpServer::Reply(200));
  EXPECT_EQ(spool.ProcessFileLog().resent, 3);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Idempotency-Key"), BatchKey(stamped.substr(2)));
  EXPECT_EQ(requests[1].body, "{\"data\":[" + earlier.substr(1) + "]}");
  EXPECT_FALSE(fs::exists(spool_path()));
}

}  // namespace
