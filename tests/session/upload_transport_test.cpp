#include <gtest/gtest.h>
#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "session/HttpConnection.h"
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
  // Each case answers through a responder of its own, so that an answer a slow case never took
  // cannot reach the next one. Only the hang needs the short overall limit; the others get one
  // that a loaded machine does not reach, so that the drop is really received and cut off.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::chrono::milliseconds total_timeout;
    bool expect_empty_response;
  } cases[] = {
      {"empty server_uri", [&] { SetServerUri(""); }, std::chrono::seconds(30), true},
      {"connection dropped mid-answer",
       [&] {
         server_.SetResponder(
             [](const TestHttpServer::Request&) { return TestHttpServer::Drop("partial"); });
       },
       std::chrono::seconds(30), false},
      {"server accepts and never answers",
       [&] {
         server_.SetResponder([](const TestHttpServer::Request&) {
           return TestHttpServer::Hang(std::chrono::seconds(20));
         });
       },
       std::chrono::milliseconds(700), true},
      {"connection refused", [&] { server_.Stop(); }, std::chrono::seconds(30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTransportLimits limits;
    limits.connect_timeout_ms = 1000;
    limits.total_timeout_ms = static_cast<long>(c.total_timeout.count());
    SetHttpTransportLimits(limits);
    SetServerUri(server_.BaseUri());
    c.arrange();
    std::string response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendHttpPostRequest(kEventPath, "{}", &response), 0);
    // The overall limit ends a hang; nothing waits for the server's own 20 s.
    if (c.total_timeout < std::chrono::seconds(1)) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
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

TEST_F(TransportTest, KeptConnectionCarriesOneRequestAfterAnother) {
  server_.SetResponder([](const TestHttpServer::Request& r) {
    return TestHttpServer::Reply(r.body == "refuse" ? 400 : 200, "answer to " + r.body);
  });
  HttpConnection connection;
  HttpPostOptions options;
  options.connection = &connection;
  options.idempotency_key = "k1";
  const std::string big(200000, 'b');  // more than one socket write
  struct Case {
    const char* body;
    int32_t status;
  } cases[] = {{"first", 200}, {"refuse", 400}, {big.c_str(), 200}, {"last", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body).substr(0, 10));
    std::string response;
    const HttpPostResult result = PostRequest(kEventPath, c.body, options, &response);
    EXPECT_EQ(result.status, c.status);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(response, std::string("answer to ") + c.body);
  }
  // A request made without the kept connection opens its own.
  EXPECT_EQ(SendHttpPostRequest(kEventPath, "apart", nullptr), 200);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].Header("Idempotency-Key"), "k1");
    EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << "a new connection";
  }
  EXPECT_NE(requests[4].remote_port, requests[0].remote_port);

#if defined(__linux__)
  // The connection stays open between requests, and a program the process starts meanwhile does
  // not inherit it.
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_.port()) {
      continue;
    }
    ++kept;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_EQ(kept, 1);
#endif
}

TEST_F(TransportTest, StartedRequestIsWholeAtTheServerBeforeItsAnswerIsAwaited) {
  HttpConnection connection;
  // Larger than libcurl's upload buffer, so that the body takes more than one write.
  const std::string body(300000, 's');
  for (int round = 0; round < 2; ++round) {  // a new connection, then the kept one
    SCOPED_TRACE(round);
    server_.QueueAnswer(TestHttpServer::Reply(201, "done"));
    std::string response;
    StartPostRequest(connection, kEventPath, body.c_str(), HttpPostOptions{}, &response);
    // The server records a request once it has read the whole body; nothing has asked libcurl
    // for the answer yet.
    ASSERT_TRUE(server_.WaitForRequests(round + 1u, std::chrono::seconds(10)));
    const HttpPostResult result = FinishPostRequest(connection);
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(response, "done");
    EXPECT_EQ(server_.Requests()[round].body, body);
  }
}

#if defined(__linux__)
// A loopback HTTP server that answers every request 200 and then closes its connection without
// having said so, as a server does whose idle connections time out: the client finds the
// connection it kept closed (or closing) at its next request.
class ClosingServer {
 public:
  ClosingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClosingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (ReadRequest(fd)) {
        ++requests_;
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(fd, answer, sizeof(answer) - 1);
      }
      ::close(fd);
    }
  }
  // Reads one request with a Content-Length body; false when the connection ends first.
  static bool ReadRequest(int fd) {
    std::string text;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t need = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = text.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const size_t at = text.find("Content-Length: ");
          need = head_end + 4 +
                 (at < head_end ? std::strtoul(text.c_str() + at + 16, nullptr, 10) : 0);
        }
      }
      if (head_end != std::string::npos && text.size() >= need) return true;
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return false;
      text.append(buffer, static_cast<size_t>(n));
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(TransportTest, KeptConnectionClosedByTheServerIsReplacedAndNoPostIsLostOrDoubled) {
  ClosingServer closing;
  ASSERT_NE(closing.port(), 0);
  SetServerUri("http://127.0.0.1:" + std::to_string(closing.port()));
  HttpConnection connection;
  HttpPostOptions options;
  options.connection = &connection;
  constexpr int kPosts = 5;
  for (int i = 0; i < kPosts; ++i) {
    SCOPED_TRACE(i);
    std::string response;
    EXPECT_EQ(PostRequest(kEventPath, "{}", options, &response).status, 200);
    EXPECT_EQ(response, "ok");
  }
  EXPECT_EQ(closing.requests(), kPosts);
}
#endif

}  // namespace
