// quillmark-server against clients that break the rules: bodies nested to crash a parser or too
// large to hold, requests cut short or framed ambiguously, hundreds of connections that send
// nothing useful, a second server on a taken port. Each case: a clear 4xx (or a refusal to start),
// the server keeps serving, nothing partial is stored.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "HttpServer.h"
#include "RawConnection.h"
#include "ServerProcess.h"
#include "Store.h"
#include "TestDatabase.h"

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr const char* kUploadPath = "/tracker/service/put/event/";
constexpr const char* kSessionPath = "/tracker/service/get/session/";

std::string LoginRequest() {
  return R"({"mode":"login", "os_type": "W", "version": "0.2.4", "credentials" :{"name":"alice","password":"pw"}})";
}

// A small envelope of one "P" and one "FA" record for `sid`.
std::string Envelope(long sid) {
  const std::string s = std::to_string(sid);
  return R"({"os_type": "W", "version": "0.2.4", "data":[{"mode": "P", "sid": ")" + s +
         R"(", "type": "EXEC", "ppid": "1", "ptgid": "7", "pid": "7", "pname": "a.exe", "event_time": "t1"}, )"
         R"({"mode": "FA", "sid": ")" +
         s + R"(", "type": "READ", "pid": "7", "filepath": "C:\\a.txt", "event_time": "t2"}]})";
}

std::string Post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::chrono::milliseconds HttpServerEvictableAfter() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(HttpServer::kEvictableAfter);
}

// The descriptors a few hundred sockets need.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-hostile-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/webapp");
    database_ = std::make_unique<TestDatabase>("sqlite", folder_);
    std::string output;
    ASSERT_EQ(
        ServerProcess::RunToEnd({"adduser", "--db", database_->db(), "alice"}, "pw\n", &output), 0)
        << output;
  }
  void TearDown() override {
    server_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  void StartServer(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--db", database_->db(), "--webapp", folder_ + "/webapp"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_->Start(args, folder_ + "/server.log")) << server_->Log();
    Login();
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(30, 0);
    return client;
  }

  // Signs alice in; sid_ and token_ hold the session.
  void Login() {
    auto reply = Client().Post(kSessionPath, LoginRequest(), "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    const std::string& text = reply->body;
    ASSERT_EQ(text.rfind("0|", 0), 0u) << text;
    const size_t second = text.find('|', 2);
    sid_ = std::stol(text.substr(2, second - 2));
    token_ = text.substr(text.rfind('|') + 1);
  }

  int Upload(const std::string& body) {
    httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
    auto reply = Client().Post(kUploadPath, headers, body, "application/json");
    return reply ? reply->status : 0;
  }

  // Records stored under the session (process + file) and rejects kept, read from the store.
  int64_t StoredRecords() {
    httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
    auto reply = Client().Get(("/tracker/api/sessions/" + std::to_string(sid_)).c_str(), headers);
    if (!reply || reply->status != 200) return -1;
    json session = json::parse(reply->body);
    return session["process_records"].get<int64_t>() + session["file_records"].get<int64_t>() +
           Store::Open(database_->db())->CountRejects();
  }

  // The status of one raw request on a fresh connection, 0 when no answer came.
  int RawStatus(const std::string& request) {
    RawConnection connection(server_->port());
    if (!connection.connected() || !connection.Send(request)) return 0;
    return connection.ReadStatus(seconds(30));
  }

  std::string folder_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<ServerProcess> server_;
  long sid_ = 0;
  std::string token_;
};

TEST_F(HostileClientTest, DeepNestingIs400OnEveryEndpointAndStoresNothing) {
  StartServer();
  const std::string deep(75000, '[');
  const std::string deep_record = R"({"mode": "P", "sid": ")" + std::to_string(sid_) +
                                  R"(", "x": )" + deep + std::string(75000, ']') + "}";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  } cases[] = {
      // Once a crash: the rejected record was written back out recursively.
      {"upload: a record holding 75,000 nested arrays", kUploadPath,
       R"({"data":[)" + deep_record + "]}"},
      {"upload: nesting in another member of the envelope", kUploadPath,
       R"({"extra": )" + deep + R"(, "data": []})"},
      {"upload: unclosed nesting", kUploadPath, R"({"data":[)" + deep},
      {"upload: nested objects, 40 levels", kUploadPath,
       [] {
         std::string body = R"({"data":[{"mode":"X","v":)";
         for (int i = 0; i < 40; ++i) body += R"({"a":)";
         body += "1" + std::string(40, '}') + "}]}";
         return body;
       }()},
      {"session: 60,000 nested arrays", kSessionPath, std::string(60000, '[')},
      {"session: credentials nested 20 levels", kSessionPath,
       [] {
         std::string body = R"({"mode":"login","credentials":)";
         for (int i = 0; i < 20; ++i) body += R"({"c":)";
         return body + "1" + std::string(21, '}');
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        Client().Post(c.path, {{"Authorization", "Bearer " + token_}}, c.body, "application/json");
    ASSERT_TRUE(reply) << "no answer: the server died?\n" << server_->Log();
    EXPECT_EQ(reply->status, 400) << reply->body;
  }
  EXPECT_EQ(StoredRecords(), 0);
  // Still serving, and a proper envelope is still stored.
  EXPECT_EQ(Upload(Envelope(sid_)), 200);
  EXPECT_EQ(StoredRecords(), 2);
}

// A body announced over the limit is answered from the head, at once: the server waits for none of
// it, and a client that sends it all the same still reads the 413.
TEST_F(HostileClientTest, OversizedBodiesAre413AtOnceAndTheClientReadsIt) {
  StartServer();
  struct Case {
    const char* name;
    const char* path;
    size_t size;
    bool expect_continue;
    bool send_body;
  } cases[] = {
      {"session body over 64 KiB, head only", kSessionPath, (64u << 10) + 1, false, false},
      {"upload over 32 MiB, head only", kUploadPath, (32u << 20) + 1, false, false},
      {"upload over 32 MiB, waiting for 100 Continue", kUploadPath, (32u << 20) + 1, true, false},
      {"session body of 32 MiB, sent", kSessionPath, 32u << 20, false, true},
      {"upload over 32 MiB, sent", kUploadPath, (32u << 20) + 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    const std::string head = "POST " + std::string(c.path) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Length: " + std::to_string(c.size) + "\r\n" +
                             (c.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
    ASSERT_TRUE(connection.Send(head));
    // Nested arrays: the most a parser could be made to hold, were the body ever parsed. The send
    // may be cut short once the server has answered and closed.
    if (c.send_body) (void)connection.Send(std::string(c.size, '['));
    // Well short of the body deadline (60 s), which is all a server that waits for the body gives.
    EXPECT_EQ(connection.ReadStatus(seconds(10)), 413);
    EXPECT_TRUE(connection.ClosedWithin(seconds(10)));
  }
  EXPECT_EQ(Upload(Envelope(sid_)), 200);
}

// An upload that will be refused is refused from its head: none of its body is read, however much
// is announced or sent, and the server's memory does not hold it.
TEST_F(HostileClientTest, UploadWithoutAValidTokenIs401FromItsHead) {
  StartServer();
  struct Case {
    const char* name;
    std::string auth;
    bool send_body;
  } cases[] = {
      {"no Authorization, head only", "", false},
      {"unknown token, head only", "Authorization: Bearer 0123456789abcdef\r\n", false},
      {"not a bearer token, head only", "Authorization: Basic YWxpY2U6cHc=\r\n", false},
      {"no Authorization, 30 MiB sent", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send("POST " + std::string(kUploadPath) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.auth +
                                "Content-Length: " + std::to_string(32u << 20) + "\r\n\r\n"));
    if (c.send_body) (void)connection.Send(std::string(30u << 20, '['));
    std::string head;
    EXPECT_EQ(connection.ReadStatus(seconds(10), nullptr, &head), 401);
    EXPECT_NE(head.find("WWW-Authenticate: Bearer"), std::string::npos) << head;
    EXPECT_TRUE(connection.ClosedWithin(seconds(10)));
  }
  // The log says no byte of any of those bodies was taken in.
  const std::string log = server_->Log();
  size_t refused = 0;
  for (size_t at = 0;
       (at = log.find("POST /tracker/service/put/event/ 401 in=0 ", at)) != std::string::npos;
       ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, std::size(cases)) << log;
  EXPECT_EQ(StoredRecords(), 0);
  EXPECT_EQ(Upload(Envelope(sid_)), 200);
}

// Bodies in flight share one budget: past it a request is answered 503 with Retry-After at once,
// and taken again once the budget is back.
TEST_F(HostileClientTest, BodiesInFlightShareOneMemoryBudget) {
  StartServer({"--max-body-memory", "32"});
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  // A signed-in client holds the whole budget with a body it announces and sends slowly; its
  // "100 Continue" says the server has taken the budget for it.
  auto holder = std::make_unique<RawConnection>(server_->port());
  ASSERT_TRUE(holder->connected());
  ASSERT_TRUE(holder->Send("POST " + std::string(kUploadPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           auth + "Content-Length: " + std::to_string(32u << 20) +
                           "\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(holder->ReadStatus(seconds(30)), 100);
  ASSERT_TRUE(holder->Send("[[["));
  const std::string envelope = Envelope(sid_);
  const auto upload_status = [&](std::string* head) {
    RawConnection connection(server_->port());
    if (!connection.connected() || !connection.Send(Post(kUploadPath, envelope, auth))) return 0;
    return connection.ReadStatus(seconds(30), nullptr, head);
  };
  std::string head;
  int status = upload_status(&head);
  EXPECT_EQ(status, 503) << head;
  EXPECT_NE(head.find("Retry-After: 5"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  // The holder goes away: its share comes back and uploads are taken again.
  holder.reset();
  const auto back_deadline = std::chrono::steady_clock::now() + seconds(10);
  while ((status = upload_status(&head)) == 503 &&
         std::chrono::steady_clock::now() < back_deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(status, 200) << head;
}

TEST_F(HostileClientTest, BrokenFramingIsRefusedAndIncompleteBodiesAreNeverStored) {
  StartServer();
  const std::string envelope = Envelope(sid_);
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  char chunk_size[16];
  snprintf(chunk_size, sizeof chunk_size, "%zx", envelope.size());
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the client goes away before its request is complete
  } cases[] = {
      {"chunked body without its last chunk, then a close",
       "POST /tracker/service/put/event/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\n" + chunk_size + "\r\n" + envelope + "\r\n",
       0},
      {"body shorter than its Content-Length, then a close",
       "POST /tracker/service/put/event/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Length: " + std::to_string(envelope.size() + 10) + "\r\n\r\n" + envelope,
       0},
      {"negative Content-Length",
       "POST /tracker/service/put/event/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Length: -5\r\n\r\n" + envelope,
       400},
      {"two different Content-Length headers",
       "POST /tracker/service/put/event/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Length: " + std::to_string(envelope.size()) + "\r\nContent-Length: 5\r\n\r\n" +
           envelope,
       400},
      {"Content-Length and chunked together",
       "POST /tracker/service/put/event/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Length: " + std::to_string(envelope.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + envelope,
       400},
      {"multipart upload",
       Post(
           kUploadPath,
           "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + envelope + "\r\n--b--\r\n",
           auth + "Content-Type: multipart/form-data; boundary=b\r\n"),
       415},
      {"NUL in the path of an upload", Post("/tracker/service/put/event/%00", envelope, auth), 400},
      {"NUL in a query path",
       "GET /tracker/api/me%00/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n", 400},
      {"NUL in a query parameter",
       "GET /tracker/api/me?sessionToken=" + token_ + "%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send(c.request));
    // Cut short: the client goes away (the connection closes here) without an answer.
    if (c.status != 0) {
      EXPECT_EQ(connection.ReadStatus(seconds(30)), c.status);
    }
  }
  // Both cut requests are seen to end, and end unhandled.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  auto unhandled = [this] {
    const std::string log = server_->Log();
    size_t count = 0;
    for (size_t at = 0; (at = log.find("incomplete request, not handled", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  while (unhandled() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(unhandled(), 2u) << server_->Log();
  EXPECT_EQ(StoredRecords(), 0) << server_->Log();
  EXPECT_EQ(Upload(envelope), 200);
  EXPECT_EQ(StoredRecords(), 2);
}

// 500 connections that send their head one byte at a time: with a thread per connection they
// took every thread; here each costs a socket, and other clients are answered meanwhile.
TEST_F(HostileClientTest, SlowHeadsDoNotStarveOtherClients) {
  RaiseDescriptorLimit();
  StartServer({"--max-connections-per-address", "1000"});
  constexpr int kSlow = 500;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send("P"));
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string head = "OST /tracker/service/put/event/ HTTP/1.1\r\n";
    for (size_t at = 0; !done && at < head.size(); ++at) {
      for (auto& c : slow) c->Send(head.substr(at, 1));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(milliseconds(50));
    }
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Upload(Envelope(sid_)), 200);
  }
  done = true;
  dribble.join();
  EXPECT_EQ(StoredRecords(), 10);
}

TEST_F(HostileClientTest, OverACapTheAnswerIs503AndHeadDeadlinesCutHoggingClients) {
  RaiseDescriptorLimit();
  // A head deadline well above the wait for the over-cap closes, so that those are not mistaken
  // for cuts at the deadline on a loaded machine.
  StartServer({"--max-connections-per-address", "4", "--header-timeout", "8"});
  // Four kept connections hold the cap of 127.0.0.1 (each answered once, so the server has
  // surely taken it before the ones below come).
  std::vector<std::unique_ptr<RawConnection>> hogs;
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(hogs.back()->connected());
    ASSERT_TRUE(hogs.back()->Send("GET /tracker/api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(hogs.back()->ReadStatus(seconds(30)), 401);
  }
  // Requests over the cap are answered, not reset: 503 with Retry-After.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    RawConnection over(server_->port());
    ASSERT_TRUE(over.connected());
    ASSERT_TRUE(over.Send(Post(kSessionPath, LoginRequest())));
    std::string head;
    EXPECT_EQ(over.ReadStatus(seconds(30), nullptr, &head), 503);
    EXPECT_NE(head.find("Retry-After: 5"), std::string::npos) << head;
  }
  // One over the cap that sends nothing is closed well before the head deadline.
  {
    RawConnection silent(server_->port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.ClosedWithin(seconds(6)));
  }
  // Other addresses are served.
  RawConnection other(server_->port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(Post(kSessionPath, LoginRequest())));
  EXPECT_EQ(other.ReadStatus(seconds(30)), 200);

  // A head that keeps arriving a byte at a time is cut at its deadline all the same.
  hogs.clear();
  RawConnection slow(server_->port(), "127.0.0.3");
  ASSERT_TRUE(slow.connected());
  const auto deadline = std::chrono::steady_clock::now() + seconds(40);
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    cut = !slow.Send("G") || slow.ClosedWithin(milliseconds(200));
  }
  EXPECT_TRUE(cut) << "a dribbling head was never cut";
}

// At the cap in total, with no connection waiting for a head to give way, a new one is answered
// 503; when slow heads fill the cap, the one that has waited longest is closed for the newcomer.
TEST_F(HostileClientTest, AtTheCapInTotalSlowHeadsGiveWayAndBusyConnectionsDoNot) {
  RaiseDescriptorLimit();
  StartServer({"--max-connections", "24", "--max-connections-per-address", "0"});
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string envelope = Envelope(sid_);
  const std::string upload = Post(kUploadPath, envelope, auth);

  // 24 connections from eight addresses whose heads come a byte at a time.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(
        std::make_unique<RawConnection>(server_->port(), "127.0.0." + std::to_string(2 + i % 8)));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send("P"));
  }
  // Only connections that have waited a while give way.
  std::this_thread::sleep_for(HttpServerEvictableAfter() + milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    RawConnection honest(server_->port(), "127.0.0.10");
    ASSERT_TRUE(honest.connected());
    ASSERT_TRUE(honest.Send(upload));
    EXPECT_EQ(honest.ReadStatus(seconds(30)), 200);
  }
  // One closed makes room for the first; the others may find the room the one before left.
  int closed = 0;
  for (auto& c : slow) closed += c->ClosedWithin(milliseconds(10)) ? 1 : 0;
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 5);
  slow.clear();

  // Connections busy with their bodies do not give way: the newcomer is answered 503.
  const std::string partial = "POST " + std::string(kUploadPath) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                              "Content-Length: 100000\r\n\r\n[";
  std::vector<std::unique_ptr<RawConnection>> busy;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (busy.size() < 24 && std::chrono::steady_clock::now() < deadline) {
    auto c = std::make_unique<RawConnection>(server_->port(), "127.0.0.11");
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(partial));
    // Still open after a moment: its body is being read (the slow connections' closes may not
    // all be seen yet, and one over the cap is answered and closed).
    if (!c->ClosedWithin(milliseconds(100))) busy.push_back(std::move(c));
  }
  ASSERT_EQ(busy.size(), 24u);
  RawConnection newcomer(server_->port(), "127.0.0.12");
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.Send(upload));
  std::string head;
  EXPECT_EQ(newcomer.ReadStatus(seconds(30), nullptr, &head), 503);
  EXPECT_NE(head.find("Retry-After: 5"), std::string::npos) << head;
  busy.clear();
  // Once the server has seen the busy ones go, there is room again.
  int64_t stored = -1;
  const auto stored_deadline = std::chrono::steady_clock::now() + seconds(20);
  while ((stored = StoredRecords()) < 0 && std::chrono::steady_clock::now() < stored_deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(stored, 10);
}

TEST_F(HostileClientTest, RefusesToStartOnATakenPortOrMissingFolders) {
  StartServer();
  const std::string db = database_->db();
  const std::string webapp = folder_ + "/webapp";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {"port in use",
       {"--listen", "127.0.0.1:" + std::to_string(server_->port()), "--db", db, "--webapp", webapp},
       1,
       "in use"},
      {"missing web app folder",
       {"--listen", "127.0.0.1:0", "--db", db, "--webapp", folder_ + "/nope"},
       1,
       "is not a folder"},
      {"database in a missing folder",
       {"--listen", "127.0.0.1:0", "--db", folder_ + "/nope/x.db", "--webapp", webapp},
       1,
       "does not exist"},
      {"unknown option without a value", {"--frobnicate"}, 2, "unknown option: --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(ServerProcess::RunToEnd(c.args, "", &output), c.code) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/nope"));
  // The first server still has the port and its store.
  EXPECT_EQ(Upload(Envelope(sid_)), 200);
  EXPECT_EQ(StoredRecords(), 2);
}

}  // namespace
