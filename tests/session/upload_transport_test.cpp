#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "session/HttpTransport.h"
#include "session/SessionState.h"
#include "support/TestHttpServer.h"

namespace {

constexpr char kEventPath[] = "/tracker/service/put/event/";

void SetServerUri(const std::string& uri) {
  SessionState& state = GetSessionState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.server_uri = uri;
}

class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    SetServerUri(server_.BaseUri());
  }
  void TearDown() override {
    SetHttpTransportLimits(HttpTransportLimits{});
    SetServerUri("");
  }
  TestHttpServer server_;
};

TEST_F(TransportTest, PostsBodyUnchangedAndReturnsStatusWithBody) {
  server_.QueueAnswer(TestHttpServer::Reply(500, "server says no"));
  // Larger than a socket buffer and than cpp-httplib's 8 KiB limit for form-encoded bodies.
  const std::string body =
      "{\"data\":[ {\"a\":\"\xc3\xa9 \\\"q\\\"\"}, {\"b\":\"" + std::string(300000, 'x') + "\"}]}";
  std::string response;
  EXPECT_EQ(SendHttpPostRequest(kEventPath, body.c_str(), &response), 500);
  EXPECT_EQ(response, "server says no");

  // The response text is appended to, never cleared.
  server_.QueueAnswer(TestHttpServer::Reply(200, "+more"));
  EXPECT_EQ(SendHttpPostRequest(kEventPath, "x", &response), 200);
  EXPECT_EQ(response, "server says no+more");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kEventPath);
  EXPECT_EQ(requests[0].body, body);
  // No header of our own: libcurl's default content type for a POST body.
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
}

TEST_F(TransportTest, UrlIsServerUriAndPathVerbatim) {
  SetServerUri(server_.BaseUri() + "/");
  EXPECT_EQ(SendHttpPostRequest(kEventPath, "{}", nullptr), 200);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].path, "//tracker/service/put/event/");
}

TEST_F(TransportTest, UnwantedResponseBodyIsDiscardedNotPrinted) {
  server_.QueueAnswer(TestHttpServer::Reply(200, "BODY-THAT-MUST-NOT-BE-PRINTED"));
  testing::internal::CaptureStdout();
  const int32_t status = SendHttpPostRequest(kEventPath, "{}", nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(out.find("BODY-THAT-MUST-NOT-BE-PRINTED"), std::string::npos);
}

TEST_F(TransportTest, NoAnswerGivesZero) {
  HttpTransportLimits limits;
  limits.connect_timeout_ms = 1000;
  limits.total_timeout_ms = 700;
  SetHttpTransportLimits(limits);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool expect_empty_response;
  } cases[] = {
      {"empty server_uri", [&] { SetServerUri(""); }, true},
      {"connection dropped mid-answer",
       [&] { server_.QueueAnswer(TestHttpServer::Drop("partial")); }, false},
      {"server accepts and never answers",
       [&] { server_.QueueAnswer(TestHttpServer::Hang(std::chrono::seconds(20))); }, true},
      {"connection refused", [&] { server_.Stop(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetServerUri(server_.BaseUri());
    c.arrange();
    std::string response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendHttpPostRequest(kEventPath, "{}", &response), 0);
    // The overall limit ends a hang; nothing waits for the server's own 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.expect_empty_response) {
      EXPECT_EQ(response, "");
    }
  }
}

TEST_F(TransportTest, OverlappingRequestsGetTheirOwnAnswers) {
  server_.SetResponder([](const TestHttpServer::Request& r) {
    // Hold the first one a little so that both are in flight together.
    if (r.body == "one") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return TestHttpServer::Reply(r.body == "one" ? 201 : 202, "echo " + r.body);
  });
  std::string r1, r2;
  int32_t s1 = 0, s2 = 0;
  std::thread t1([&] { s1 = SendHttpPostRequest(kEventPath, "one", &r1); });
  std::thread t2([&] { s2 = SendHttpPostRequest(kEventPath, "two", &r2); });
  t1.join();
  t2.join();
  EXPECT_EQ(s1, 201);
  EXPECT_EQ(r1, "echo one");
  EXPECT_EQ(s2, 202);
  EXPECT_EQ(r2, "echo two");
}

}  // namespace
