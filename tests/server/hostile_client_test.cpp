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

TEST_F(HostileClientTest, OversizedBodiesAre413AndTheClientReadsIt) {
  StartServer();
  struct Case {
    const char* name;
    const char* path;
    size_t size;
    bool expect_continue;
  } cases[] = {
      {"session body over 64 KiB", kSessionPath, (64u << 10) + 1, false},
      {"session body of 32 MiB", kSessionPath, 32u << 20, false},
      {"upload over 32 MiB", kUploadPath, (32u << 20) + 1, false},
      {"upload over 32 MiB, waiting for 100 Continue", kUploadPath, (32u << 20) + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nested arrays: the most a parser could be made to hold, were the body ever parsed.
    const std::string body(c.size, '[');
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    const std::string head =
        "POST " + std::string(c.path) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.size) + "\r\n" +
        (c.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
    ASSERT_TRUE(connection.Send(head));
    // The whole body goes out (the server reads and drops it) unless the client waits.
    if (!c.expect_continue) {
      EXPECT_TRUE(connection.Send(body)) << "the send was reset";
    }
    EXPECT_EQ(connection.ReadStatus(seconds(60)), 413);
  }
  EXPECT_EQ(Upload(Envelope(sid_)), 200);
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

TEST_F(HostileClientTest, ConnectionCapsAndHeadDeadlineCutHoggingClients) {
  RaiseDescriptorLimit();
  // A head deadline well above the wait for the over-cap closes, so that those are not mistaken
  // for cuts at the deadline on a loaded machine.
  StartServer({"--max-connections-per-address", "4", "--header-timeout", "8"});
  // Over the cap of one address, connections are closed at once; other addresses are served.
  std::vector<std::unique_ptr<RawConnection>> hogs;
  for (int i = 0; i < 12; ++i) hogs.push_back(std::make_unique<RawConnection>(server_->port()));
  // The server closes those at once, but a loaded machine may take its time: look again until
  // eight are closed or a deadline (still short of the head deadline) passes.
  std::vector<bool> is_closed(hogs.size(), false);
  int closed = 0;
  const auto hog_deadline = std::chrono::steady_clock::now() + seconds(6);
  while (closed < 8 && std::chrono::steady_clock::now() < hog_deadline) {
    for (size_t i = 0; i < hogs.size(); ++i) {
      if (!is_closed[i] && hogs[i]->ClosedWithin(milliseconds(50))) {
        is_closed[i] = true;
        ++closed;
      }
    }
  }
  EXPECT_GE(closed, 8);
  RawConnection other(server_->port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(Post(kSessionPath, LoginRequest())));
  EXPECT_EQ(other.ReadStatus(seconds(30)), 200);

  // A head that keeps arriving a byte at a time is cut at its deadline all the same.
  hogs.clear();
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.connected());
  const auto deadline = std::chrono::steady_clock::now() + seconds(40);
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    cut = !slow.Send("G") || slow.ClosedWithin(milliseconds(200));
  }
  EXPECT_TRUE(cut) << "a dribbling head was never cut";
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
