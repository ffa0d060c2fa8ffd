/*
 * Runs login, extension and logout against a local HTTP server and checks the request texts, the
 * state left behind and the log. InitWithUserCredential() takes address and credentials from the
 * process-wide session state and stores the answer's fields there, which in turn decides whether
 * the next call logs in or extends. Logout() sends the stored sid and token. Because that state
 * outlives a test, the fixture resets it before and after each one.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Platform.h"
#include "session/SessionProtocol.h"
#include "session/SessionState.h"
#include "support/TestHttpServer.h"

namespace {

constexpr char kSessionPath[] = "/tracker/service/get/session/";
// Must fit in int32_t: the answer table brace-initializes last_check from it, which compiles only
// because 1700000000 is a constant below 2147483647.
constexpr int64_t kNow = 1700000000;

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // With the clock fixed, last_auth_check_time can be compared exactly instead of within a
    // tolerance.
    platform::SetSecondsSource([] { return kNow; });
    Reset(server_.BaseUri(), "alice", "pw");
  }
  void TearDown() override {
    platform::SetSecondsSource(nullptr);
    Reset("", "", "");
  }

  static void Reset(const std::string& uri, const std::string& user, const std::string& password,
                    const std::string& token = "") {
    SessionState& s = GetSessionState();
    {
      // The mutex covers the strings; the numbers below are set without it and read with load().
      std::lock_guard<std::mutex> lock(s.mutex);
      s.server_uri = uri;
      s.username = user;
      s.password = password;
      s.sessionToken = token;
    }
    // All three numbers at zero mean that there is no session, so the next
    // InitWithUserCredential() logs in rather than extends.
    s.sid = 0;
    s.user_id = 0;
    s.last_auth_check_time = 0;
  }
  static std::string Token() {
    SessionState& s = GetSessionState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sessionToken;
  }

  TestHttpServer server_;
};

TEST_F(SessionTest, LoginExtendLoginAgainAndLogoutTexts) {
  // The fields are return code, sid, user id and token. The same answer serves all four requests,
  // the logout too.
  server_.SetDefaultAnswer(TestHttpServer::Reply(200, "0|77|5|tok"));
  EXPECT_TRUE(InitWithUserCredential());
  EXPECT_TRUE(InitWithUserCredential());  // the session exists now: an extension
  // The page's logout message clears the session; the next call logs in again.
  GetSessionState().sid = 0;
  GetSessionState().user_id = 0;
  GetSessionState().last_auth_check_time = 0;
  EXPECT_TRUE(InitWithUserCredential());
  Logout();

  auto requests = server_.Requests();
  // Must stop the test on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.path, kSessionPath);
  EXPECT_EQ(requests[0].body,
            "{\"mode\":\"login\", \"os_type\": \"W\", \"version\": \"0.2.4\", \"credentials\" "
            ":{\"name\":\"alice\",\"password\":\"pw\"}}");
  EXPECT_EQ(requests[1].body,
            "{\"mode\":\"extend\", \"sid\": \"77\", \"credentials\" "
            ":{\"name\":\"alice\",\"password\":\"pw\"}}");
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(requests[3].body,
            "{\"mode\":\"logout\", \"version\": \"0.2.4\", \"credentials\" "
            ":{\"sid\":\"77\",\"sessionToken\":\"tok\"}}");
  // Logout changes nothing: the next call would still extend sid 77.
  EXPECT_EQ(GetSessionState().sid.load(), 77);
  EXPECT_EQ(GetSessionState().last_auth_check_time.load(), kNow);
}

TEST_F(SessionTest, AnswerTable) {
  // Each case starts from the token "old". Empty fields are skipped, not counted: "0||5|newtok" is
  // read as 0, 5, newtok, so sid is 5, user_id is 0 because newtok is no number, and without a
  // fourth field the token stays "old". Likewise "|0|||9|" gives return code 0 and sid 9.
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool result;
    int32_t sid;
    int32_t user_id;
    const char* token;
    // Set to kNow whenever the return code is 0, even if the call then fails because sid is 0; a
    // refusal or an unusable answer leaves it at 0.
    int32_t last_check;
    const char* log_line;
  } cases[] = {
      {"accepted", 200, "0|77|5|newtok", true, 77, 5, "newtok", kNow,
       "InitWithUserCredential() return_code[0] sid[77] user_id[5] token[***]"},
      {"accepted without sid", 200, "0|0|5|newtok", false, 0, 5, "newtok", kNow,
       "[TRACKER] Failed to get SID"},
      {"empty second field", 200, "0||5|newtok", true, 5, 0, "old", kNow, "sid[5] user_id[0]"},
      {"refused", 200, "3", false, 0, 0, "old", 0,
       "User credential is not valid or service is not available. response[3]"},
      {"server error", 500, "0|77|5|newtok", false, 0, 0, "old", 0,
       "Failed to get response from Server for user_credential validation."},
      {"token field holds separators only", 200, "|0|||9|", true, 9, 0, "old", kNow, "sid[9]"},
      // Without a return code nothing was granted, whatever the status.
      {"empty answer", 200, "", false, 0, 0, "old", 0,
       "Failed to get response from Server for user_credential validation."},
      {"separators only", 200, "||", false, 0, 0, "old", 0,
       "Failed to get response from Server for user_credential validation."},
      {"a page instead of fields", 200, "<html>0|77|5|newtok</html>", false, 0, 0, "old", 0,
       "Failed to get response from Server for user_credential validation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored, so each case is a fresh login.
    Reset(server_.BaseUri(), "alice", "pw", "old");
    server_.QueueAnswer(TestHttpServer::Reply(c.status, c.body));
    testing::internal::CaptureStderr();
    const bool result = InitWithUserCredential();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(GetSessionState().sid.load(), c.sid);
    EXPECT_EQ(GetSessionState().user_id.load(), c.user_id);
    EXPECT_EQ(Token(), c.token);
    EXPECT_EQ(GetSessionState().last_auth_check_time.load(), c.last_check);
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    // Holds for every case, also where newtok lands in the third field or comes with status 500.
    EXPECT_EQ(log.find("newtok"), std::string::npos) << log;
  }

  // After an accepted answer with sid 0 the session is set: the next call extends sid 0.
  Reset(server_.BaseUri(), "alice", "pw");
  // Drops the table's requests, which would otherwise count in the size check below.
  server_.ClearRequests();
  server_.QueueAnswer(TestHttpServer::Reply(200, "0|0|5|t"));
  EXPECT_FALSE(InitWithUserCredential());
  EXPECT_FALSE(InitWithUserCredential());
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A sid of 0 alone does not bring back a login: the accepted answer also stored user id 5 and
  // the check time.
  EXPECT_NE(requests[1].body.find("{\"mode\":\"extend\", \"sid\": \"0\","), std::string::npos);
}

TEST_F(SessionTest, MissingCredentialsOrServerSendNothingOrFail) {
  Reset(server_.BaseUri(), "alice", "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(InitWithUserCredential());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("[TRACKER] Need your user credentials via arguments or the configuration file."),
      std::string::npos);
  Reset(server_.BaseUri(), "", "pw");
  EXPECT_FALSE(InitWithUserCredential());
  // Covers both calls above: an empty password or an empty name fails before anything is sent.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Nobody listening: a failed login, no state change; a logout still returns.
  Reset(server_.BaseUri(), "alice", "pw");
  // Stopped only after Reset() has taken its address, so the requests go to a port where nobody
  // listens.
  server_.Stop();
  EXPECT_FALSE(InitWithUserCredential());
  EXPECT_EQ(GetSessionState().last_auth_check_time.load(), 0);
  testing::internal::CaptureStderr();
  Logout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[TRACKER] Logout() return_code[0]"),
            std::string::npos);
}

TEST_F(SessionTest, CredentialsAreEscapedAndSentWhole) {
  // Unescaped, this name would close the credentials object early and add an "admin" member beside
  // it.
  const std::string user = "bob\"},\"admin\":\"1";
  // 604 characters, so a fixed-size buffer that cut the text short would show.
  const std::string password = "p\\w\"" + std::string(600, 'x');
  Reset(server_.BaseUri(), user, password);
  server_.SetDefaultAnswer(TestHttpServer::Reply(200, "0|1|2|t\"q"));
  EXPECT_TRUE(InitWithUserCredential());
  EXPECT_TRUE(InitWithUserCredential());
  Logout();
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Only the login and the extension carry name and password; the third request is the logout,
  // with sid and token.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto parsed = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(parsed["credentials"].size(), 2u);
    EXPECT_EQ(parsed["credentials"]["name"], user);
    EXPECT_EQ(parsed["credentials"]["password"], password);
    EXPECT_FALSE(parsed.contains("admin"));
  }
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["credentials"]["sessionToken"], "t\"q");
}

TEST_F(SessionTest, PasswordAndTokenNeverLogged) {
  const std::string token = "S3cr3tT0ken";
  Reset(server_.BaseUri(), "alice", "hunter2-password");
  // The logout answer repeats the token outside the field layout, so masking has to work on free
  // text as well.
  server_.SetResponder([&](const TestHttpServer::Request& r) {
    if (r.body.find("logout") != std::string::npos) {
      return TestHttpServer::Reply(200, "bye " + token);
    }
    return TestHttpServer::Reply(200, "0|77|5|" + token + "|trailer");
  });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(InitWithUserCredential());
  EXPECT_TRUE(InitWithUserCredential());
  Logout();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  // Searches for the beginning only, so a partly printed password is found too.
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  // Proves that the answers were logged with just the token replaced, not left out altogether.
  EXPECT_NE(log.find("Response[0|77|5|***|trailer]"), std::string::npos) << log;
  EXPECT_NE(log.find("Response[bye ***]"), std::string::npos) << log;
}

}  // namespace
