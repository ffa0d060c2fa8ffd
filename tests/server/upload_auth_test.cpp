// Who may post records, re-sends counted once, and several servers on one PostgreSQL database:
// the real binary on loopback, over SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "ServerProcess.h"
#include "TestDatabase.h"

using nlohmann::json;

namespace {

struct Login {
  long sid = 0;
  std::string token;
};

// One "P" and one "FA" record for `sid`, as the tracker formats them.
std::string Envelope(long sid) {
  const std::string s = std::to_string(sid);
  return R"({"os_type": "W", "version": "0.2.4", "data":[{"mode": "P", "sid": ")" + s +
         R"(", "type": "EXEC", "ppid": "1", "ptgid": "7", "pid": "7", "pname": "a.exe", "event_time": "t1"}, )"
         R"({"mode": "FA", "sid": ")" +
         s + R"(", "type": "READ", "pid": "7", "filepath": "C:\\a.txt", "event_time": "t2"}]})";
}

std::string Join(const std::string& a, const std::string& b) {
  // Two envelopes' records in one.
  const std::string records_a = a.substr(a.find('[') + 1, a.rfind(']') - a.find('[') - 1);
  const std::string records_b = b.substr(b.find('[') + 1, b.rfind(']') - b.find('[') - 1);
  return R"({"data":[)" + records_a + ", " + records_b + "]}";
}

class UploadAuthTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-upload-auth.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/webapp");
    database_ = std::make_unique<TestDatabase>(GetParam(), folder_);
    if (!database_->skip_reason().empty()) GTEST_SKIP() << database_->skip_reason();
    for (const char* name : {"alice", "bob"}) {
      std::string output;
      ASSERT_EQ(ServerProcess::RunToEnd({"adduser", "--db", database_->db(), name},
                                        std::string(name) + "-pw\n", &output),
                0)
          << output;
    }
  }
  void TearDown() override {
    servers_.clear();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Starts one more server on the same store; its index.
  size_t StartServer(std::vector<std::string> extra = {}) {
    auto server = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--db", database_->db(), "--webapp", folder_ + "/webapp"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = folder_ + "/server" + std::to_string(servers_.size()) + ".log";
    EXPECT_TRUE(server->Start(args, log)) << server->Log();
    servers_.push_back(std::move(server));
    return servers_.size() - 1;
  }

  httplib::Client Client(size_t server = 0) {
    httplib::Client client("127.0.0.1", servers_[server]->port());
    client.set_read_timeout(60, 0);
    return client;
  }

  Login SignIn(const std::string& name, size_t server = 0) {
    auto reply = Client(server).Post(
        "/tracker/service/get/session/",
        R"({"mode":"login","os_type":"W","version":"0.2.4","credentials":{"name":")" + name +
            R"(","password":")" + name + R"(-pw"}})",
        "application/json");
    Login login;
    EXPECT_TRUE(reply && reply->status == 200 && reply->body.rfind("0|", 0) == 0);
    if (!reply) return login;
    login.sid = std::stol(reply->body.substr(2));
    login.token = reply->body.substr(reply->body.rfind('|') + 1);
    return login;
  }

  // The status of an upload; the token and idempotency key are sent when not empty.
  int Upload(const std::string& body, const std::string& token, const std::string& key = "",
             size_t server = 0) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (!key.empty()) headers.emplace("Idempotency-Key", key);
    auto reply =
        Client(server).Post("/tracker/service/put/event/", headers, body, "application/json");
    return reply ? reply->status : 0;
  }

  // Records stored under the session, as its owner reads them.
  int64_t Records(const Login& owner, size_t server = 0) {
    auto reply = Client(server).Get(("/tracker/api/sessions/" + std::to_string(owner.sid)).c_str(),
                                    {{"Authorization", "Bearer " + owner.token}});
    if (!reply || reply->status != 200) return -1;
    json session = json::parse(reply->body);
    return session["process_records"].get<int64_t>() + session["file_records"].get<int64_t>();
  }

  std::string folder_;
  std::unique_ptr<TestDatabase> database_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_P(UploadAuthTest, OnlyTheOwnerOfTheRecordsSessionsMayPost) {
  StartServer();
  Login alice = SignIn("alice");
  Login alice_later = SignIn("alice");  // a new run; the spool may still hold the first's records
  Login bob = SignIn("bob");
  Login ended = SignIn("bob");
  ASSERT_EQ(Client()
                .Post("/tracker/service/get/session/",
                      R"({"mode":"logout","credentials":{"sid":")" + std::to_string(ended.sid) +
                          R"(","sessionToken":")" + ended.token + R"("}})",
                      "application/json")
                ->body,
            "0");

  struct Case {
    const char* name;
    std::string body;
    std::string authorization;  // the header's value; none when empty
    int status;
  } cases[] = {
      {"no token", Envelope(alice.sid), "", 401},
      {"unknown token", Envelope(alice.sid), "Bearer " + std::string(64, 'a'), 401},
      {"not a bearer token", Envelope(alice.sid), "Basic " + alice.token, 401},
      {"token of a logged-out session", Envelope(bob.sid), "Bearer " + ended.token, 401},
      {"another user's session", Envelope(alice.sid), "Bearer " + bob.token, 403},
      {"one record of another user's session", Join(Envelope(bob.sid), Envelope(alice.sid)),
       "Bearer " + bob.token, 403},
      {"a session that does not exist", Envelope(12345), "Bearer " + bob.token, 403},
      {"the token's own session", Envelope(bob.sid), "Bearer " + bob.token, 200},
      {"an earlier session of the same user", Envelope(alice.sid), "Bearer " + alice_later.token,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto reply = Client().Post("/tracker/service/put/event/", headers, c.body, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
  // Only the two accepted uploads are stored.
  EXPECT_EQ(Records(alice), 2);
  EXPECT_EQ(Records(bob), 2);

  ASSERT_EQ(servers_[0]->Stop(), 0);
  const std::string log = servers_[0]->Log();
  EXPECT_NE(log.find("POST /tracker/service/put/event/ 200 in="), std::string::npos);
  EXPECT_NE(log.find("auth=token"), std::string::npos) << log;
  EXPECT_EQ(log.find(alice.token), std::string::npos) << "a token reached the log";
}

TEST_P(UploadAuthTest, AnonymousUploadsOnlyWhenAllowedAndTokensAreStillChecked) {
  StartServer({"--allow-anonymous-uploads"});
  Login alice = SignIn("alice");
  EXPECT_EQ(Upload(Envelope(alice.sid), ""), 200);
  EXPECT_EQ(Upload(Envelope(alice.sid), std::string(64, 'b')), 401);
  EXPECT_EQ(Upload(Envelope(alice.sid), alice.token), 200);
  EXPECT_EQ(Records(alice), 4);
  ASSERT_EQ(servers_[0]->Stop(), 0);
  const std::string log = servers_[0]->Log();
  EXPECT_NE(log.find("auth=anonymous"), std::string::npos) << log;
  EXPECT_NE(log.find("auth=token"), std::string::npos) << log;
}

TEST_P(UploadAuthTest, ABatchWithAnIdempotencyKeyIsStoredOnce) {
  StartServer();
  Login alice = SignIn("alice");
  Login bob = SignIn("bob");
  // Re-sent one after the other, and eight times at once: every answer a success, one copy kept.
  EXPECT_EQ(Upload(Envelope(alice.sid), alice.token, "batch-1"), 200);
  EXPECT_EQ(Upload(Envelope(alice.sid), alice.token, "batch-1"), 200);
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      if (Upload(Envelope(alice.sid), alice.token, "batch-2") != 200) ++failures;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Records(alice), 4);
  // Keys belong to their session: the same key in another session is another batch.
  EXPECT_EQ(Upload(Envelope(bob.sid), bob.token, "batch-1"), 200);
  EXPECT_EQ(Records(bob), 2);
  // A refused batch does not use up its key.
  EXPECT_EQ(Upload("{\"data\":", alice.token, "batch-3"), 400);
  EXPECT_EQ(Upload(Envelope(alice.sid), alice.token, "batch-3"), 200);
  EXPECT_EQ(Records(alice), 6);
}

INSTANTIATE_TEST_SUITE_P(Stores, UploadAuthTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Several servers on one PostgreSQL database, as behind a load balancer: the servers keep no
// state of their own, so a session made through one works through the other, and a batch sent
// through both with one key is stored once.
class TwoServersTest : public UploadAuthTest {};

TEST_P(TwoServersTest, ShareSessionsAndStoreEachBatchOnce) {
  const size_t first = StartServer({"--max-connections-per-address", "0"});
  const size_t second = StartServer({"--max-connections-per-address", "0"});
  ASSERT_NE(servers_[first]->port(), servers_[second]->port());
  Login alice = SignIn("alice", first);
  auto me = Client(second).Get("/tracker/api/me", {{"Authorization", "Bearer " + alice.token}});
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["sid"], alice.sid);

  // Uploads through both at once; each batch re-sent through the other server as well.
  constexpr int kBatches = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (size_t server : {first, second}) {
    senders.emplace_back([&, server] {
      for (int b = 0; b < kBatches; ++b) {
        if (Upload(Envelope(alice.sid), alice.token, "key-" + std::to_string(b), server) != 200) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Records(alice, first), 2 * kBatches);
  EXPECT_EQ(Records(alice, second), 2 * kBatches);

  // A logout through one ends the session on the other.
  auto logout =
      Client(second).Post("/tracker/service/get/session/",
                          R"({"mode":"logout","credentials":{"sid":")" + std::to_string(alice.sid) +
                              R"(","sessionToken":")" + alice.token + R"("}})",
                          "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->body, "0");
  EXPECT_EQ(Upload(Envelope(alice.sid), alice.token, "", first), 401);
}

INSTANTIATE_TEST_SUITE_P(Postgres, TwoServersTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
