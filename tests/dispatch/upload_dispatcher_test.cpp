/*
 * Drives the dispatcher's loop against a local HTTP server and checks where each queued record
 * ends up: accepted by the server, kept in the spool file for a later re-send, set aside in the
 * quarantine file, or counted as lost. A test queues records, runs the loop on its own thread,
 * stops it and compares the requests, the files, the log and the messages sent to the page.
 * Several tests put a second run behind the first by tearing down and setting up the base fixture
 * alone, which keeps the server, the page and the spool directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __linux__
#include <signal.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/EventPost.h"
#include "dispatch/RunTotals.h"
#include "session/HttpTransport.h"
#include "session/StopBudget.h"
#include "support/CommaDecimalLocale.h"
#include "support/TestHttpServer.h"
#include "support/TrackingFixture.h"
#include "tracking/PageMessenger.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens an upload body; the records follow, joined by ", ", and "]}" closes it. A re-send of
// spooled records opens with a shorter envelope that has only the data key.
constexpr char kEnvelope[] = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";

// Records of a realistic size, so that a batch of 200 is some 50 KB.
std::string Record(int n) {
  // The number stands in quotes, so the text of record 1 is not found inside that of record 10.
  // The responders below rely on this when they look for one record in a body.
  return "{\"mode\": \"P\", \"n\": \"" + std::to_string(n) + "\", \"path\": \"C:/Users/alice/" +
         std::string(200, 'd') + "\"}";
}

// A file that doesn't exist reads as an empty string. Binary mode keeps line ends as written,
// since the results are compared byte for byte.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Record numbers carried by one request body (an upload or a re-send envelope).
std::vector<int> RecordNumbers(const std::string& body) {
  std::vector<int> ids;
  // Throws on a body that isn't JSON. The data key must be there, because a const nlohmann object
  // can't insert a missing one.
  const nlohmann::json parsed = nlohmann::json::parse(body);
  for (const auto& rec : parsed["data"]) ids.push_back(std::stoi(rec["n"].get<std::string>()));
  return ids;
}

// The loop's thread adds messages while the test thread reads them, so access to the list goes
// through the mutex.
class RecordingPage : public PageMessenger {
 public:
  void sendMessageToRenderer(const std::string& name, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(name, text);
    }
    // Notified after the lock is released, so that a woken waiter doesn't run straight into a held
    // mutex.
    changed_.notify_all();
  }
  // Returns a copy, so that callers can walk the messages without holding the lock.
  std::vector<std::pair<std::string, std::string>> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The payloads whose text contains `part`, in order.
  std::vector<std::string> Matching(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& m : messages()) {
      if (m.second.find(part) != std::string::npos) found.push_back(m.second);
    }
    return found;
  }
  // Waits until a payload containing `part` has come; false when `limit` passes first.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so a payload that came before the call counts
    // too.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_) {
        if (m.second.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> messages_;  // guarded by mutex_
};

// Runs one dispatcher's loop on its own thread, as the dispatcher thread of a run does.
class LoopThread {
 public:
  explicit LoopThread(EventDispatcher* d)
      : thread_([this, d] {
          d->Dispatcher();
          // Set only after Dispatcher() has returned, so WaitDone can't report a loop that is
          // still working.
          done_ = true;
        }) {}
  // Joins without asking the loop to stop. StopDispatcher has to be called first, or this waits
  // for as long as the loop runs.
  ~LoopThread() { thread_.join(); }
  // Polls once a millisecond and reads the flag a last time at the limit; false means the loop was
  // still running then.
  bool WaitDone(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done_;
  }

 private:
  // Declared before thread_, because members are built in this order and the new thread may write
  // the flag as soon as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Gives each test a server, a recording page and a spool directory of its own. These belong to the
// fixture and not to the run, so they stay when a test replaces the dispatcher through the base
// class's TearDown and SetUp.
class DispatcherLoopTest : public TrackingFixture {
 protected:
  void SetUp() override {
    TrackingFixture::SetUp();
    // The process id and the test name keep test processes that run side by side out of each
    // other's directory.
    dir_ =
        fs::temp_directory_path() / ("quillmark-loop-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left behind under the same name could hold a spool, which the loop would re-send
    // and so add requests.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dispatcher->set_spool_path(spool_path().string());
    ASSERT_TRUE(server_.Start());
    // With no user name the loop makes no session request, so the tests can count the uploads
    // exactly.
    SetSession(server_.BaseUri(), "", "");
  }
  PageMessenger* Page() override { return &page_; }
  void TearDown() override {
    TrackingFixture::TearDown();  // frees the dispatcher, which may still spool
    // Limits, stop budget, session and clock source outlive the fixture, so what a test changed
    // has to be put back for the next one.
    SetHttpTransportLimits(HttpTransportLimits{});
    GetStopBudget().set_budget(StopBudget::kDefaultBudget);
    SetSession("", "", "");
    platform::SetSecondsSource(nullptr);
    fs::remove_all(dir_);
  }
  // Also clears the token, so a test that needs one must set it after this call.
  static void SetSession(const std::string& uri, const std::string& user,
                         const std::string& password) {
    SessionState& s = GetSessionState();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.server_uri = uri;
      s.username = user;
      s.password = password;
      s.sessionToken.clear();
    }
    // Zero makes the session check due on the loop's first pass, if there is a user to sign in.
    s.last_auth_check_time = 0;
  }
  // Hands all records over in one call, so that the split into batches doesn't depend on how fast
  // the loop takes them.
  void Queue(EventDispatcher& d, int first, int count) {
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) records.push_back(Record(first + i));
    d.QueueRecords(records);
  }
  // Stops the loop as a run does and waits for it to return.
  void StopAndWait(EventDispatcher& d, LoopThread& loop, std::chrono::milliseconds limit = 20s) {
    d.StopDispatcher();
    ASSERT_TRUE(loop.WaitDone(limit)) << "the loop did not return";
  }
  // Batches refused for good go to file_log.bad.txt in the same directory.
  fs::path spool_path() const { return dir_ / "file_log.txt"; }

  fs::path dir_;
  TestHttpServer server_;
  RecordingPage page_;
};

// 450 records must make batches of 200, 200 and 50, each followed by one log line and one status
// for the page with running totals.
TEST_F(DispatcherLoopTest, BacklogGoesOutInBatchesOf200WithProgress) {
  Queue(*dispatcher, 1, 450);
  testing::internal::CaptureStderr();
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const std::string log = testing::internal::GetCapturedStderr();

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  size_t bytes = 0;
  int next = 1;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].path, "/tracker/service/put/event/");
    const int n = i < 2 ? 200 : 50;
    std::string expected = kEnvelope;
    // The separator goes before every record but the first, so a batch has neither a leading nor a
    // trailing one.
    for (int k = 0; k < n; ++k) expected += (k ? ", " : "") + Record(next + k);
    expected += "]}";
    EXPECT_EQ(requests[i].body, expected);
    next += n;
    bytes += requests[i].body.size();
  }
  for (const char* line : {"[TRACKER] Processed 200 event(s) (200 total, 250 left) -- total ",
                           "[TRACKER] Processed 200 event(s) (400 total, 50 left) -- total ",
                           "[TRACKER] Processed 50 event(s) (450 total, 0 left) -- total "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  char size[32];
  // The size is the sum of all three bodies in units of 1024 * 1024 bytes, with two decimals,
  // which is what the last status should show.
  std::snprintf(size, sizeof(size), "%.2f", bytes / 1024.0 / 1024.0);

  std::vector<std::string> statuses;
  for (const auto& m : page_.messages()) {
    EXPECT_EQ(m.first, "addLog");
    // Delivery states arrive under the same message name and are left out here.
    if (m.second.find("eventlog") != std::string::npos) statuses.push_back(m.second);
  }
  ASSERT_EQ(statuses.size(), 3u);
  // Compared as a prefix up to the size, since only the final total is worked out above.
  EXPECT_EQ(statuses[0].rfind("{\"type\": \"eventlog\", \"data\": {\"count\": 200, \"total\": 200, "
                              "\"left\": 250, \"size\": ",
                              0),
            0u)
      << statuses[0];
  EXPECT_EQ(statuses[2],
            std::string("{\"type\": \"eventlog\", \"data\": {\"count\": 50, \"total\": "
                        "450, \"left\": 0, \"size\": ") +
                size + "}}");
  EXPECT_FALSE(fs::exists(spool_path()));
}

// A number written with the locale's comma, such as 0,06, would break the status as JSON. The log
// line is held to a decimal point as well.
TEST_F(DispatcherLoopTest, ProgressIsValidJsonUnderACommaDecimalLocale) {
  // The window runs under the user's LC_NUMERIC; the page drops a status that is not JSON.
  CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale here: " << comma.error();
  Queue(*dispatcher, 1, 250);
  testing::internal::CaptureStderr();
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  size_t bytes = 0;
  for (const auto& request : server_.Requests()) bytes += request.body.size();
  const double mib = bytes / 1024.0 / 1024.0;

  std::vector<nlohmann::json> statuses;
  for (const auto& m : page_.messages()) {
    // Without exceptions a bad text comes back as a discarded value, so that the test can show the
    // message that failed.
    nlohmann::json status = nlohmann::json::parse(m.second, nullptr, false);
    ASSERT_FALSE(status.is_discarded()) << m.second;
    if (status["type"] == "eventlog") statuses.push_back(status);
  }
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["data"]["total"], 250);
  // The status is rounded to two decimals, so it may differ from the exact value by half of the
  // last one, 0.005.
  EXPECT_NEAR(statuses[1]["data"]["size"].get<double>(), mib, 0.005);
  const std::regex summary(R"(\(250 total, 0 left\) -- total [0-9]+\.[0-9]{2}MB sent)");
  EXPECT_TRUE(std::regex_search(log, summary)) << log;
}

// A batch that gets a 500 is written to the spool as one line: the number of records, a space, the
// joined records and a line end. The next run sends that line back before its own records and then
// removes the file.
TEST_F(DispatcherLoopTest, FailedBatchBecomesOneSpoolLine) {
  server_.SetDefaultAnswer(TestHttpServer::Reply(500));
  Queue(*dispatcher, 1, 3);
  testing::internal::CaptureStderr();
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string records = Record(1) + ", " + Record(2) + ", " + Record(3);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, kEnvelope + records + "]}");
  EXPECT_EQ(ReadFile(spool_path()), "3 " + records + "\n");
  // The processed count covers failed batches too: it tells what left the queue, not what the
  // server accepted.
  EXPECT_NE(log.find("[TRACKER] Processed 3 event(s) (3 total, 0 left)"), std::string::npos);

  // One record: the envelope, the record and "]}" with no separator. The next run first re-sends
  // the spool, then uploads.
  server_.SetDefaultAnswer(TestHttpServer::Reply(200));
  server_.ClearRequests();
  // The base class versions are called on purpose. The overrides of this fixture would delete the
  // directory with the spool and reset the session.
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();
  // The new dispatcher doesn't know the path the old one used, so it is set again before each
  // further run.
  dispatcher->set_spool_path(spool_path().string());
  Queue(*dispatcher, 4, 1);
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The re-send envelope has no os_type or version, and a space follows its bracket.
  EXPECT_EQ(requests[0].body, "{\"data\":[ " + records + "]}");
  EXPECT_EQ(requests[1].body, kEnvelope + Record(4) + "]}");
  EXPECT_FALSE(fs::exists(spool_path()));
}

TEST_F(DispatcherLoopTest, HangingServerHoldsTheStopForOneTimeOut) {
  HttpTransportLimits limits;
  limits.total_timeout_ms = 3000;
  SetHttpTransportLimits(limits);
  server_.SetDefaultAnswer(TestHttpServer::Hang(30s));
  Queue(*dispatcher, 1, 450);
  // Stopped before the loop even starts, so the whole backlog is handled as part of the stop.
  dispatcher->StopDispatcher();
  const auto start = std::chrono::steady_clock::now();
  {
    LoopThread loop(dispatcher);
    ASSERT_TRUE(loop.WaitDone(20s));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One post waits for the time-out; the batches behind it go to the spool without a post. Two
  // time-outs leave a loaded machine room and still tell one wait from one per batch.
  EXPECT_LT(elapsed, 6s);
  EXPECT_EQ(server_.RequestCount(), 1u);
  const std::string spool = ReadFile(spool_path());
  // Three lines starting at records 1, 201 and 401 show that the batches were spooled whole and in
  // order.
  EXPECT_EQ(spool.rfind("200 " + Record(1) + ", ", 0), 0u);
  EXPECT_NE(spool.find("\n200 " + Record(201) + ", "), std::string::npos);
  EXPECT_NE(spool.find("\n50 " + Record(401) + ", "), std::string::npos);
}

// Follows 457 records through an outage: 300 queued before the loop, 150 while it runs and 7 after
// it has returned. Each one must reach the server exactly once in the next run, whatever batches
// they were spooled in.
TEST_F(DispatcherLoopTest, ServerDownForARunThenUpGetsEveryRecordOnce) {
  // Remembered for the restart, because the session still holds the address with this port.
  const int port = server_.port();
  server_.Stop();
  Queue(*dispatcher, 1, 300);
  {
    LoopThread loop(dispatcher);
    Queue(*dispatcher, 301, 150);  // while the loop runs
    StopAndWait(*dispatcher, loop);
  }
  // Events between the loop's return and the closing of the subscription.
  Queue(*dispatcher, 451, 7);
  TrackingFixture::TearDown();  // the run frees the dispatcher: the late records are spooled
  ASSERT_TRUE(fs::exists(spool_path()));

  ASSERT_TRUE(server_.Start(port));
  TrackingFixture::SetUp();
  dispatcher->set_spool_path(spool_path().string());
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  std::map<int, int> seen;
  for (const auto& r : server_.Requests()) {
    // A new map entry starts at zero, so the value ends up as the number of times a record
    // arrived; 2 would mean a repeated upload.
    for (int n : RecordNumbers(r.body)) ++seen[n];
  }
  ASSERT_EQ(seen.size(), 457u);
  for (const auto& [n, times] : seen) {
    EXPECT_EQ(times, 1) << "record " << n;
    EXPECT_TRUE(n >= 1 && n <= 457) << n;
  }
  EXPECT_FALSE(fs::exists(spool_path()));
}

TEST_F(DispatcherLoopTest, FirstPassRenewsTheSessionAndTheTokenStaysOutOfTheLog) {
  // Being constexpr, it can be used in the lambdas without a capture. The three runs use this
  // time, then 43200 seconds later, which is exactly twelve hours and still recent, and then
  // 43201, which is too old.
  constexpr int64_t kNow = 1800000000;
  platform::SetSecondsSource([] { return kNow; });
  SetSession(server_.BaseUri(), "alice", "pw");
  server_.SetResponder([](const TestHttpServer::Request& r) {
    if (r.path == "/tracker/service/get/session/") {
      return TestHttpServer::Reply(200, "0|77|5|T0pSecretToken");
    }
    return TestHttpServer::Reply(200);
  });
  testing::internal::CaptureStderr();
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  // A second run within twelve hours: no renewal.
  platform::SetSecondsSource([] { return kNow + 43200; });
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();
  dispatcher->set_spool_path(spool_path().string());
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  // One second later the session is old: an extension.
  platform::SetSecondsSource([] { return kNow + 43201; });
  server_.SetResponder([](const TestHttpServer::Request&) { return TestHttpServer::Reply(500); });
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();
  dispatcher->set_spool_path(spool_path().string());
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const std::string log = testing::internal::GetCapturedStderr();

  auto requests = server_.Requests();
  // No records are queued, so these are session requests: the login of the first run and the
  // extension of the third. The second run sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"mode\":\"login\""), std::string::npos);
  EXPECT_NE(requests[1].body.find("{\"mode\":\"extend\", \"sid\": "), std::string::npos);
  std::vector<std::string> auth;
  for (const auto& m : page_.messages()) auth.push_back(m.second);
  // The page outlives the runs, so the list covers all three: success from the first, failure from
  // the 500 in the third and nothing from the second.
  EXPECT_EQ(auth,
            (std::vector<std::string>{"{\"type\": \"auth\", \"data\": {\"return_code\": \"0\", "
                                      "\"return_message\": \"Auth Succeed\"}}",
                                      "{\"type\": \"auth\", \"data\": {\"return_code\": \"1\", "
                                      "\"return_message\": \"Auth failed\"}}"}));
  EXPECT_NE(log.find("[TRACKER] EventDispatcher::Dispatcher() Call InitWithUserCredential() "
                     "time[1800000000] last_auth_check_time[0]"),
            std::string::npos);
  EXPECT_EQ(log.find("T0pSecretToken"), std::string::npos) << log;
}

// At the stop a process still running gets an EXIT with the stop time, while one that has already
// exited keeps its own. Each must get exactly one EXIT record.
TEST_F(DispatcherLoopTest, StopClosesRunningProcessesAndKeepsRealExits) {
  Create(100, 4, "a.exe");
  Create(200, 4, "b.exe");
  Exit(200, "2026-01-02T03:04:09.000000000Z");  // exited within the grace time
  DrainPushLog(*dispatcher);
  testing::internal::CaptureStderr();
  // No loop runs in this test: StopDispatcher itself queues the EXIT records, and they are read
  // straight from the push log.
  dispatcher->StopDispatcher();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dispatcher->stopping());
  EXPECT_NE(log.find("StopDispatcher() - current_pids.size[2]"), std::string::npos);
  EXPECT_EQ(log.find("no such pid"), std::string::npos) << log;  // no second retirement of 200

  std::map<std::string, std::string> exit_times;
  for (const auto& text : DrainPushLog(*dispatcher)) {
    auto r = ParseRecord(text);
    if (r["type"] == "EXIT") {
      // Checked before the assignment below, which would hide an earlier record for the same pid.
      EXPECT_EQ(exit_times.count(r["pid"]), 0u) << "two EXIT records for " << r["pid"];
      exit_times[r["pid"]] = r["event_time"];
    }
  }
  ASSERT_EQ(exit_times.size(), 2u);
  EXPECT_EQ(exit_times["200"], "2026-01-02T03:04:09.000000000Z");
  // The stop time in the time-stamp form: "YYYY-MM-DD HH:MM:SS.000mmm".
  const std::string stop_time = exit_times["100"];
  // 19 characters of date and time, ".000" and three digits of milliseconds make 26.
  ASSERT_EQ(stop_time.size(), 26u) << stop_time;
  EXPECT_EQ(stop_time[10], ' ');
  EXPECT_EQ(stop_time.substr(19, 4), ".000");
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}

// The records text of a batch of records numbered first..first+count-1, as a spool line keeps it.
std::string RecordsText(int first, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? ", " : "") + Record(first + i);
  return text;
}

TEST_F(DispatcherLoopTest, UploadCarriesTheTokenAndAKeyThatTheResendRepeats) {
  {
    // The session strings are shared with the loop's thread, so they are written under the
    // session's mutex.
    std::lock_guard<std::mutex> lock(GetSessionState().mutex);
    GetSessionState().sessionToken = "tok-Secret-1";
  }
  // Only the first request gets this answer; the re-send in the next run is accepted.
  server_.QueueAnswer(TestHttpServer::Reply(503));
  Queue(*dispatcher, 1, 3);
  testing::internal::CaptureStderr();
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  // The next run re-sends the spooled batch first.
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();
  dispatcher->set_spool_path(spool_path().string());
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.rfind(kEnvelope, 0), 0u);
  EXPECT_EQ(requests[1].body.rfind("{\"data\":[", 0), 0u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-Secret-1");
    // The key is made from the records text alone, so it is the same under both envelopes, and a
    // server can recognise a batch it already has.
    EXPECT_EQ(r.Header("Idempotency-Key"), BatchKey(RecordsText(1, 3)));
  }
  EXPECT_FALSE(fs::exists(spool_path()));
  EXPECT_EQ(log.find("tok-Secret-1"), std::string::npos) << log;

  // Without a token there is no Authorization header at all.
  SetSession(server_.BaseUri(), "", "");
  server_.ClearRequests();
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();
  dispatcher->set_spool_path(spool_path().string());
  Queue(*dispatcher, 4, 1);
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  ASSERT_EQ(server_.RequestCount(), 1u);
  // The header map holds names in lower case, so a direct lookup has to use that form.
  EXPECT_EQ(server_.Requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(server_.Requests()[0].Header("Idempotency-Key"), BatchKey(Record(4)));
}

// A server that no longer knows the session answers 401: the batch waits in the spool, and the
// next session check signs in afresh (not 12 hours later), so the spool goes out under the new
// session's token and nothing is lost.
TEST_F(DispatcherLoopTest, UploadAnswered401SignsInAgainAndTheSpoolGoesOutUnderTheNewToken) {
  SetSession(server_.BaseUri(), "alice", "pw");
  {
    std::lock_guard<std::mutex> lock(GetSessionState().mutex);
    GetSessionState().sessionToken = "tok-expired";
  }
  // Marks the session as just checked. Otherwise the first pass would sign in before the upload,
  // and the old token would never be used.
  GetSessionState().last_auth_check_time = static_cast<int32_t>(platform::CurrentTimeSeconds());
  server_.SetResponder([](const TestHttpServer::Request& r) {
    if (r.path == "/tracker/service/get/session/") {
      return TestHttpServer::Reply(200, "0|78|5|tok-fresh");
    }
    // Accepts the new token alone, so a batch posted under any other one gets the 401.
    return TestHttpServer::Reply(r.Header("Authorization") == "Bearer tok-fresh" ? 200 : 401);
  });
  Queue(*dispatcher, 1, 3);
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  EXPECT_EQ(ReadFile(spool_path()), "3 " + RecordsText(1, 3) + "\n");

  // The next session check (here the next run's first pass) signs in and re-sends the spool.
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();
  dispatcher->set_spool_path(spool_path().string());
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const auto requests = server_.Requests();
  // One upload in the first run, then a login and the re-send in the second. The login has to come
  // before the spool, or the re-send would be answered 401 again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-expired");
  EXPECT_EQ(requests[1].path, "/tracker/service/get/session/");
  EXPECT_NE(requests[1].body.find("\"mode\":\"login\""), std::string::npos) << requests[1].body;
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer tok-fresh");
  EXPECT_EQ(RecordNumbers(requests[2].body), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(spool_path()));
}

TEST_F(DispatcherLoopTest, BacklogGoesOverOneConnectionEachBatchWithItsOwnKey) {
  // The third batch fails for now: it alone is spooled, and the batch made while it was posted
  // goes out after it.
  server_.SetResponder([](const TestHttpServer::Request& r) {
    // Record 401 is the first of the third batch, since batches start at 1, 201, 401, 601 and 801.
    return TestHttpServer::Reply(r.body.find(Record(401)) != std::string::npos ? 503 : 200);
  });
  Queue(*dispatcher, 1, 830);
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const int first = 1 + 200 * static_cast<int>(i);
    const int count = i < 4 ? 200 : 30;
    EXPECT_EQ(requests[i].body, kEnvelope + RecordsText(first, count) + "]}");
    EXPECT_EQ(requests[i].Header("Idempotency-Key"), BatchKey(RecordsText(first, count)));
    // The client's port stays the same as long as the connection is reused, even across the 503.
    EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << "a new connection";
  }
  // Just the failed batch is left; those posted after it were accepted and not held back behind
  // it.
  EXPECT_EQ(ReadFile(spool_path()), "200 " + RecordsText(401, 200) + "\n");
}

// Of 250 records the batch with record 1 is answered 400. It goes to the quarantine file in the
// form of a spool line, and the other 50 records are still posted.
TEST_F(DispatcherLoopTest, BatchRefusedForGoodGoesToQuarantineAndTheNextIsPosted) {
  server_.SetResponder([](const TestHttpServer::Request& r) {
    return TestHttpServer::Reply(r.body.find(Record(1)) != std::string::npos ? 400 : 200);
  });
  Queue(*dispatcher, 1, 250);
  testing::internal::CaptureStderr();
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_FALSE(fs::exists(spool_path()));
  EXPECT_EQ(ReadFile(dir_ / "file_log.bad.txt"), "200 " + RecordsText(1, 200) + "\n");
  EXPECT_NE(log.find("batch refused by the server status[400] count[200]"), std::string::npos)
      << log;
  // Only the accepted batch counts as sent.
  const auto delivery = page_.Matching("\"type\": \"delivery\"");
  ASSERT_FALSE(delivery.empty());
  // The quarantined batch counts neither as spooled nor as lost, and it doesn't turn the state to
  // failing.
  EXPECT_EQ(delivery.back(),
            "{\"type\": \"delivery\", \"data\": {\"state\": \"ok\", \"sent\": 50, \"spooled\": 0, "
            "\"resent\": 0, \"lost\": 0, \"since\": \"\"}}");
}

// The status alone doesn't decide: a 403 is final only with the foreign session answer, while a
// plain "Forbidden" is spooled. Each case queues the same 450 records, so the same three lines
// must appear in one file or the other.
TEST_F(DispatcherLoopTest, OnlyARefusalOfTheBatchQuarantinesItAndTheAnswerIsLoggedOnce) {
  struct Case {
    int status;
    std::string answer;
    bool refused;  // for good: quarantined; otherwise spooled for a later re-send
  } cases[] = {
      {400, "", true},
      {403, kForeignSessionAnswer, true},
      {413, "", true},
      {415, "", true},
      {422, "", true},
      // A wrong address (a trailing slash makes "//tracker/..."), an http to https redirect, a
      // proxy: mending the setting must recover every record.
      {404, "", false},
      {301, "", false},
      {302, "", false},
      {405, "", false},
      {403, "Forbidden", false},
      {503, "", false},
  };
  const std::string url = server_.BaseUri() + "/tracker/service/put/event/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TrackingFixture::TearDown();
    TrackingFixture::SetUp();
    dispatcher->set_spool_path(spool_path().string());
    // Removed so that nothing of the previous case is re-sent or compared; both cases would leave
    // identical lines.
    fs::remove(spool_path());
    fs::remove(dir_ / "file_log.bad.txt");
    server_.SetDefaultAnswer(TestHttpServer::Reply(c.status, c.answer));
    Queue(*dispatcher, 1, 450);
    testing::internal::CaptureStderr();
    {
      LoopThread loop(dispatcher);
      StopAndWait(*dispatcher, loop);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string lines = "200 " + RecordsText(1, 200) + "\n200 " + RecordsText(201, 200) +
                              "\n50 " + RecordsText(401, 50) + "\n";
    const std::string held = "[TRACKER] [ERROR] EventDispatcher - url[" + url +
                             "] answered status[" + std::to_string(c.status) + "]";
    if (c.refused) {
      EXPECT_EQ(ReadFile(dir_ / "file_log.bad.txt"), lines);
      EXPECT_FALSE(fs::exists(spool_path()));
      EXPECT_EQ(log.find(held), std::string::npos) << log;
    } else {
      EXPECT_EQ(ReadFile(spool_path()), lines);
      EXPECT_FALSE(fs::exists(dir_ / "file_log.bad.txt"));
      // Once for the three batches, not once a batch.
      const size_t at = log.find(held);
      EXPECT_NE(at, std::string::npos) << log;
      // Searching from one past the first hit finds a second copy of the message, if there is one.
      EXPECT_EQ(log.find(held, at + 1), std::string::npos) << log;
    }
  }
}

// A record made before there was a session carries sid 0, and the upload replaces it with the
// current one, here 42. A record that already names a session, such as 7, stays as it is.
TEST_F(DispatcherLoopTest, RecordsOfNoSessionAreSentUnderTheSessionThereIsWhenPosted) {
  const std::string made = "{\"mode\": \"FA\", \"sid\": \"0\", \"type\": \"READ\"}";
  const std::string given = "{\"mode\": \"FA\", \"sid\": \"42\", \"type\": \"READ\"}";
  const std::string other = "{\"mode\": \"FA\", \"sid\": \"7\", \"type\": \"READ\"}";
  dispatcher->QueueRecords({made, other});
  {
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto request = server_.Requests()[0];
  EXPECT_EQ(request.body, kEnvelope + given + ", " + other + "]}");
  // The key follows the text as sent, with the sid filled in, and not the text as queued.
  EXPECT_EQ(request.Header("Idempotency-Key"), BatchKey(given + ", " + other));
}

#ifdef __linux__
// Lets no file of this process grow while it lives: every spool write fails as on a full disk.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a signal that kills
    // Only the soft limit goes to zero. The hard limit stays as it was, so the destructor may
    // raise the soft one again without special rights.
    struct rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would lift the limit as soon as it was destroyed, while the original was still meant to
  // hold it.
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_ = SIG_DFL;
};
#endif

// When a batch can be neither uploaded nor spooled, its records are lost. The page is told for
// each such batch, with a running total: 200, then 203.
TEST_F(DispatcherLoopTest, RecordsThatCannotBeSpooledAreCountedLostAndToldToThePage) {
#ifndef __linux__
  GTEST_SKIP() << "needs a per-process file size limit (RLIMIT_FSIZE) to fill the disk";
#endif
  server_.SetDefaultAnswer(TestHttpServer::Reply(500));
  Queue(*dispatcher, 1, 203);
  {
#ifdef __linux__
    // Standard error is not captured here: the capture is a file, which could not grow either.
    NoFileGrowth full;
#endif
    // Declared after the limit and so destroyed before it: the loop has ended by the time files
    // may grow again.
    LoopThread loop(dispatcher);
    StopAndWait(*dispatcher, loop);
  }
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(page_.Matching("\"error\": \"spool\""),
            (std::vector<std::string>{
                "{\"type\": \"eventlog\", \"data\": {\"error\": \"spool\", \"lost\": 200, "
                "\"total_lost\": 200}}",
                "{\"type\": \"eventlog\", \"data\": {\"error\": \"spool\", \"lost\": 3, "
                "\"total_lost\": 203}}"}));
  // Nothing was accepted: the progress says so.
  const auto progress = page_.Matching("\"count\": ");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_NE(progress[1].find("\"size\": 0.00}"), std::string::npos) << progress[1];
  const auto delivery = page_.Matching("\"type\": \"delivery\"");
  ASSERT_FALSE(delivery.empty());
  EXPECT_NE(delivery.back().find("\"sent\": 0, \"spooled\": 0, \"resent\": 0, \"lost\": 203"),
            std::string::npos)
      << delivery.back();
  TrackingFixture::TearDown();
  TrackingFixture::SetUp();  // the run's totals are stored when its dispatcher is freed
  EXPECT_EQ(GetLastRunTotals().lost, 203);
  EXPECT_EQ(GetLastRunTotals().sent, 0);
}

// The delivery state must change while the loop is running: to failing on the first 503, with the
// time it began, and back to ok once an upload is accepted.
TEST_F(DispatcherLoopTest, FailingServerThenRecoveryTellsThePageFailingThenOk) {
  server_.SetDefaultAnswer(TestHttpServer::Reply(503));
  LoopThread loop(dispatcher);
  Queue(*dispatcher, 1, 3);
  // Waiting for the message makes sure the first batch has failed before the server's answer is
  // changed below.
  ASSERT_TRUE(page_.WaitFor("\"state\": \"failing\"", 20s));
  const std::string failing = page_.Matching("\"state\": \"failing\"").front();
  const std::string since_key = "\"since\": \"";
  const size_t at = failing.find(since_key);
  ASSERT_NE(at, std::string::npos) << failing;
  // The local time of the first failure: "YYYY-MM-DD HH:MM:SS".
  const std::string since = failing.substr(at + since_key.size(), 19);
  for (size_t i = 0; i < since.size(); ++i) {
    // A pattern for "YYYY-MM-DD HH:MM:SS", where '0' stands for any digit: positions 4 and 7 are
    // dashes, 10 is the space, and 13 and 16 are colons.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0') {
      EXPECT_TRUE(since[i] >= '0' && since[i] <= '9') << since;
    } else {
      EXPECT_EQ(since[i], expected) << since;
    }
  }
  EXPECT_EQ(failing.substr(at + since_key.size() + 19), "\"}}");

  server_.SetDefaultAnswer(TestHttpServer::Reply(200));
  Queue(*dispatcher, 4, 2);
  ASSERT_TRUE(page_.WaitFor("\"state\": \"ok\"", 20s));
  StopAndWait(*dispatcher, loop);
  const auto delivery = page_.Matching("\"type\": \"delivery\"");
  // The totals cover the whole run: 2 records accepted, and the first 3 still in the spool, so
  // nothing counts as re-sent. The time of the failure is cleared once the state is ok.
  EXPECT_EQ(delivery.back(),
            "{\"type\": \"delivery\", \"data\": {\"state\": \"ok\", \"sent\": 2, \"spooled\": 3, "
            "\"resent\": 0, \"lost\": 0, \"since\": \"\"}}");
}

// With 2 seconds for the stop, a request that hangs for 60 has to be cut off. Its batch is spooled
// like the two behind it, for which no post is tried.
TEST_F(DispatcherLoopTest, StopBudgetCutsTheRequestInFlightAndSpoolsTheRest) {
  GetStopBudget().set_budget(2s);
  server_.SetDefaultAnswer(TestHttpServer::Hang(60s));  // longer than the transport's own limit
  Queue(*dispatcher, 1, 450);
  LoopThread loop(dispatcher);
  // The first batch is on its way when the stop comes.
  ASSERT_TRUE(server_.WaitForRequests(1, 20s));
  const auto start = std::chrono::steady_clock::now();
  StopAndWait(*dispatcher, loop, 30s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The budget, plus the transport's progress-callback interval, plus slack for a loaded machine.
  EXPECT_LT(elapsed, 15s);
  EXPECT_EQ(server_.RequestCount(), 1u);
  const std::string spool = ReadFile(spool_path());
  EXPECT_EQ(spool, "200 " + RecordsText(1, 200) + "\n200 " + RecordsText(201, 200) + "\n50 " +
                       RecordsText(401, 50) + "\n");
  // Ends the hanging answer, which could otherwise keep the server busy for the rest of the 60
  // seconds.
  server_.ReleaseHangs();
}

// Failures that come back quickly leave time in the stop budget, so all three batches are still
// posted. This is the counterpart to the hanging server, where one post uses up the wait and the
// others go straight to the spool.
TEST_F(DispatcherLoopTest, FastFailuresDuringTheStopStillPostEveryBatch) {
  server_.SetDefaultAnswer(TestHttpServer::Reply(500));
  Queue(*dispatcher, 1, 450);
  dispatcher->StopDispatcher();
  {
    LoopThread loop(dispatcher);
    ASSERT_TRUE(loop.WaitDone(20s));
  }
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(ReadFile(spool_path()), "200 " + RecordsText(1, 200) + "\n200 " +
                                        RecordsText(201, 200) + "\n50 " + RecordsText(401, 50) +
                                        "\n");
}

// Builds the core directly, without the fixture, from a configuration path that is not expected to
// exist. The spool path must reach the dispatcher, and the loop must return.
TEST(RunCore, KeepsTheSpoolPathAndItsLoopEndsAfterTheStop) {
  const fs::path dir =
      fs::temp_directory_path() / ("quillmark-track-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    TrackingRun::Core core("/nonexistent/tracker.conf", "", nullptr,
                           (dir / "file_log.txt").string());
    EXPECT_EQ(core.dispatcher.spool().path(), (dir / "file_log.txt").string());
    // Declared after core, so its thread is joined before the dispatcher it uses is destroyed.
    LoopThread loop(&core.dispatcher);
    // May come before the new thread has entered the loop; the stop has to hold in that case too.
    core.dispatcher.StopDispatcher();
    EXPECT_TRUE(core.dispatcher.stopping());
    EXPECT_TRUE(loop.WaitDone(20s));
  }
  fs::remove_all(dir);
}

}  // namespace
