// quillmark-server end to end: the real binary on loopback, over SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "ServerProcess.h"
#include "Store.h"
#include "TestDatabase.h"

using nlohmann::json;

namespace {

// The tracker's request texts, byte for byte.
std::string LoginRequest(const std::string& name, const std::string& password) {
  return R"({"mode":"login", "os_type": "W", "version": "0.2.4", "credentials" :{"name":")" + name +
         R"(","password":")" + password + R"("}})";
}
// The sid travels as quoted text, not as a JSON number. A sid of 0 is used to ask for a new
// session; a live one belonging to the user asks for more time.
std::string ExtendRequest(long sid, const std::string& name, const std::string& password) {
  return R"({"mode":"extend", "sid": ")" + std::to_string(sid) + R"(", "credentials" :{"name":")" +
         name + R"(","password":")" + password + R"("}})";
}
std::string LogoutRequest(long sid, const std::string& token) {
  return R"({"mode":"logout", "version": "0.2.4", "credentials" :{"sid":")" + std::to_string(sid) +
         R"(","sessionToken":")" + token + R"("}})";
}

// "P" and "FA" records as the tracker formats them. Text arguments are already JSON-escaped.
std::string ProcessRecord(long sid, const char* type, int ppid, int ptgid, int pid,
                          const std::string& pname, const std::string& executable,
                          const std::string& cmdline, const std::string& time) {
  // The finished text has to fit in 4095 characters, because snprintf cuts off whatever goes
  // beyond the buffer and the JSON would end in the middle. The tests pass short names and paths.
  char record[4096];
  // Every value is written as quoted text, numbers included, so the server has to convert them
  // itself. The arguments follow the placeholders strictly: pname fills both "pname" and "comm",
  // the empty text is "cwd", "alice" is "ids" and 9 is "tz_hours".
  snprintf(
      record, sizeof record,
      R"({"mode": "P", "sid": "%ld", "type": "%s", "ppid": "%d", "ptgid": "%d", "pid": "%d", )"
      R"("tgid": "","pname": "%s", "comm": "%s", "executable": "%s", "cwd": "%s", )"
      R"("cmdline": "%s", "ids": "%s", "exit_code": "", "event_time": "%s", "tz_hours": "%d"})",
      sid, type, ppid, ptgid, pid, pname.c_str(), pname.c_str(), executable.c_str(), "",
      cmdline.c_str(), "alice", time.c_str(), 9);
  return record;
}
// Builds an access record with the fixed values -1 for "fd" and 9 for "tz_hours" and an empty
// "accessmask". The path must arrive with its backslashes doubled, since it is copied straight
// into the JSON text.
std::string FileRecord(long sid, const char* type, int pid, const std::string& path,
                       const std::string& time, int update) {
  char record[4096];
  snprintf(record, sizeof record,
           R"({"mode": "FA", "sid": "%ld", "type": "%s", "pid": "%d", "filepath": "%s", )"
           R"("fd": "%d", "accessmask": "","event_time": "%s", "tz_hours": "%d", "update": "%d"})",
           sid, type, pid, path.c_str(), -1, time.c_str(), 9, update);
  return record;
}
// Joins the records without looking at them, which lets tests mix in entries such as a bare 42.
// With with_version false the body starts directly at "data", so os_type and version are absent
// rather than empty.
std::string Envelope(const std::vector<std::string>& records, bool with_version = true) {
  std::string body =
      with_version ? R"({"os_type": "W", "version": "0.2.4", "data":[)" : R"({"data":[)";
  // The parentheses matter: without them the conditional would take in the concatenation, and from
  // the second record on only the comma would be appended.
  for (size_t i = 0; i < records.size(); ++i) body += (i ? ", " : "") + records[i];
  return body + "]}";
}

struct Reply {
  // Stays 0 when the request got no HTTP answer at all, so a check against a real status fails
  // instead of reading a missing result.
  int status = 0;
  std::string body;
  // A body that is not JSON gives a discarded value rather than a parse exception, because
  // exceptions are switched off by the last argument.
  json Json() const { return json::parse(body, nullptr, false); }
};

// What a login hands out. The fixture has a method of the same name, which hides this type inside
// the tests, so they write ::Session.
struct Session {
  long sid = 0;
  int user_id = 0;
  std::string token;
};

// Reads a login answer, "0|sid|user_id|token" with a positive sid and a token of 64 lower-case
// hex digits; false for anything else.
bool ParseLoginAnswer(const std::string& text, Session* session) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Cuts at each bar; the piece after the last bar is added below the loop. "0|12|3|ab" gives "0",
  // "12" and "3" here and "ab" afterwards. A refusal, "1", has no bar and becomes a single field,
  // and a trailing bar yields an extra empty field, so both fail the count of four.
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    fields.push_back(text.substr(start, bar - start));
  }
  fields.push_back(text.substr(start));
  // The test for an empty field is needed because find_first_not_of finds nothing wrong in an
  // empty string, and std::stol would then throw on it. The length limit keeps the sid within a
  // 64-bit long.
  auto digits = [](const std::string& f) {
    return !f.empty() && f.size() <= 10 && f.find_first_not_of("0123456789") == std::string::npos;
  };
  // The count is checked first, so the indexing to its right happens only when four fields exist.
  // An extension's answer, "0|sid|user_id", has three and is refused here, which is how the tests
  // tell a prolonged session from a new one.
  if (fields.size() != 4 || fields[0] != "0" || !digits(fields[1]) || !digits(fields[2]) ||
      fields[3].size() != 64 ||
      fields[3].find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  // Nothing is written to the caller's session until the whole form has been accepted, so a
  // malformed answer leaves it as it was.
  session->sid = std::stol(fields[1]);
  session->user_id = std::stoi(fields[2]);
  session->token = fields[3];
  return session->sid > 0;
}

// Runs the server for one test against the database kind named by the parameter. Each test gets
// its own temporary folder, database and server process. The usual order is AddUser, which runs
// the binary's adduser command on the database, then StartServer, then requests; the request
// helpers read the port from server_ and so need a started server.
class ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qm-server-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/webapp");
    database_ = std::make_unique<TestDatabase>(GetParam(), folder_);
    // A skip raised in SetUp keeps the test body from running, but TearDown still runs; server_ is
    // then null, and resetting it does nothing.
    if (!database_->skip_reason().empty()) GTEST_SKIP() << database_->skip_reason();
  }
  void TearDown() override {
    // The order matters: the server goes before the database it has open, and both go before the
    // folder that holds the server's log and web files.
    server_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  const std::string& db() const { return database_->db(); }

  // The password is given as the command's input, ended by a newline, and not as an argument. A
  // failed ASSERT here leaves only this helper; the test itself carries on, and its login then
  // fails.
  void AddUser(const std::string& name, const std::string& password) {
    std::string output;
    ASSERT_EQ(ServerProcess::RunToEnd({"adduser", "--db", db(), name}, password + "\n", &output), 0)
        << output;
  }

  // Extra options follow the standard ones. A second call replaces the process but keeps the same
  // database and folder, which is what the restart test builds on.
  void StartServer(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--db", db(), "--webapp", folder_ + "/webapp"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_->Start(args, folder_ + "/server.log")) << server_->Log();
  }

  // Makes a new client for each request, so the port is always that of the current server, even
  // after a restart. The long read timeout leaves room for slow password checks.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(60, 0);
    return client;
  }

  Reply Post(const std::string& path, const std::string& body) {
    auto result = Client().Post(path.c_str(), body, "application/json");
    // No HTTP answer becomes a Reply with status 0 and an empty body.
    if (!result) return {};
    return {result->status, result->body};
  }
  Reply Session(const std::string& body) { return Post("/tracker/service/get/session/", body); }
  // An upload signed with the session token, as the tracker sends it.
  Reply Upload(const std::string& body, const std::string& token) {
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    auto result = Client().Post("/tracker/service/put/event/", headers, body, "application/json");
    if (!result) return {};
    return {result->status, result->body};
  }

  Reply Get(const std::string& path, const std::string& token) {
    httplib::Headers headers;
    // An empty token sends no Authorization header at all. Tests use this for anonymous requests
    // and for those that carry the token in the query string.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto result = Client().Get(path.c_str(), headers);
    if (!result) return {};
    return {result->status, result->body};
  }

  // Logs in and returns the session, checking the answer's exact form.
  ::Session Login(const std::string& name, const std::string& password) {
    // These are EXPECT checks, so a failed login is reported but still returns, with sid 0 and an
    // empty token. A test that cannot go on without the session has to assert on it.
    Reply reply = Session(LoginRequest(name, password));
    ::Session session;
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(ParseLoginAnswer(reply.body, &session)) << reply.body;
    return session;
  }

  std::string folder_;
  std::unique_ptr<TestDatabase> database_;
  // Null until StartServer is called.
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(ServerTest, SessionAnswersAreTheTrackersTexts) {
  AddUser("alice", "s3cret pass");
  AddUser("bob", "hunter2");
  StartServer();

  ::Session alice = Login("alice", "s3cret pass");
  ASSERT_GT(alice.sid, 0);
  ::Session bob = Login("bob", "hunter2");
  EXPECT_NE(bob.user_id, alice.user_id);
  EXPECT_NE(bob.sid, alice.sid);

  // Rows run in order against the two live sessions, and none may end or change them, since the
  // checks after the loop still use alice's token. A refusal is "1"; a successful extension has
  // three fields and no token.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"bad password", LoginRequest("alice", "wrong"), "1"},
      {"unknown user", LoginRequest("carol", "s3cret pass"), "1"},
      {"empty credentials", LoginRequest("", ""), "1"},
      {"extend keeps the token", ExtendRequest(alice.sid, "alice", "s3cret pass"),
       "0|" + std::to_string(alice.sid) + "|" + std::to_string(alice.user_id)},
      {"extend with a bad password", ExtendRequest(alice.sid, "alice", "nope"), "1"},
      {"extend of another user's session", ExtendRequest(bob.sid, "alice", "s3cret pass"), "1"},
      {"logout with a wrong token", LogoutRequest(alice.sid, std::string(64, 'a')), "1"},
      {"logout with another session's token", LogoutRequest(alice.sid, bob.token), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Session(c.request);
    // A refused login, extension or logout is still HTTP 200; the refusal is only in the body.
    // Status 400 is for requests that cannot be understood.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
  }

  // The token of the login still opens the query API after the extension.
  EXPECT_EQ(Get("/tracker/api/me", alice.token).Json()["sid"], alice.sid);

  // Extend with sid 0 starts a new session, with a token of its own.
  Reply fresh = Session(ExtendRequest(0, "alice", "s3cret pass"));
  ::Session renewed;
  // Four fields prove that a new session was made, because an extension would answer without a
  // token.
  ASSERT_TRUE(ParseLoginAnswer(fresh.body, &renewed)) << fresh.body;
  EXPECT_NE(renewed.sid, alice.sid);
  EXPECT_EQ(renewed.user_id, alice.user_id);
  EXPECT_NE(renewed.token, alice.token);

  // Logout with the right token ends the session once; its token opens nothing afterwards.
  EXPECT_EQ(Session(LogoutRequest(alice.sid, alice.token)).body, "0");
  // The second logout is refused because the first one already ended the session, so the same
  // request is not answered "0" twice.
  EXPECT_EQ(Session(LogoutRequest(alice.sid, alice.token)).body, "1");
  EXPECT_EQ(Get("/tracker/api/me", alice.token).status, 401);
  // An extension of the ended session starts a new one rather than reviving it.
  Reply revived = Session(ExtendRequest(alice.sid, "alice", "s3cret pass"));
  ASSERT_TRUE(ParseLoginAnswer(revived.body, &renewed)) << revived.body;
  EXPECT_NE(renewed.sid, alice.sid);

  ASSERT_EQ(server_->Stop(), 0);
  // Read after the server has exited, so the log covers all the requests above. The search below
  // looks for passwords and for tokens that were sent in headers or in logout bodies.
  std::string log = server_->Log();
  EXPECT_NE(log.find("POST /tracker/service/get/session/ 200"), std::string::npos) << log;
  for (const std::string& secret :
       {std::string("s3cret pass"), std::string("hunter2"), alice.token, bob.token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

TEST_P(ServerTest, MalformedSessionRequestsAre400WithOneLine) {
  StartServer();
  // In turn: no body, text that is not JSON, JSON that is not an object, an unknown mode, and a
  // missing mode. No user is added, since these must fail before any credentials matter.
  const char* bodies[] = {"", "not json", "[1,2]", R"({"mode":"dance"})",
                          R"({"credentials":{"name":"a","password":"b"}})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Reply reply = Session(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body.find('\n'), std::string::npos);
  }
}

TEST_P(ServerTest, StoresBothEnvelopesAndKeepsRejectedRecords) {
  AddUser("alice", "pw");
  StartServer();
  ::Session s = Login("alice", "pw");

  // The batch step's envelope: a tree of three processes and their first accesses.
  Reply first = Upload(
      Envelope({
          ProcessRecord(s.sid, "EXEC", 1, 100, 100, "cmd.exe", R"(C:\\Windows\\cmd.exe)",
                        R"(cmd /c \"build.bat\")", "2026-01-01T10:00:00.0000000Z"),
          ProcessRecord(s.sid, "EXEC", 100, 100, 200, "cl.exe", R"(C:\\VC\\cl.exe)", "cl a.cpp",
                        "2026-01-01T10:00:01.0000000Z"),
          ProcessRecord(s.sid, "EXEC", 200, 100, 300, "link.exe", R"(C:\\VC\\link.exe)", "link",
                        "2026-01-01T10:00:02.0000000Z"),
          FileRecord(s.sid, "READ", 200, R"(C:\\src\\b.h)", "2026-01-01T10:00:01.5000000Z", 0),
          FileRecord(s.sid, "READ", 200, R"(C:\\src\\a.cpp)", "2026-01-01T10:00:01.1000000Z", 0),
          FileRecord(s.sid, "WRITE", 200, R"(C:\\obj\\a.obj)", "2026-01-01T10:00:01.2000000Z", 0),
      }),
      s.token);
  EXPECT_EQ(first.status, 200) << first.body;

  // The spool re-send's envelope, without os_type and version, mixed with records that are not
  // "P" or "FA" records: those are kept aside and the rest is stored.
  Reply second = Upload(
      Envelope(
          {
              FileRecord(s.sid, "WRITE", 200, R"(C:\\obj\\a.obj)", "2026-01-01T10:00:03.0000000Z",
                         1),
              R"({"mode": "X", "sid": "1"})",
              "42",
              R"({"mode": "P", "sid": "not a number", "type": "EXEC", "ppid": "1", "ptgid": "1", "pid": "1", "event_time": ""})",
              R"({"mode": "FA", "sid": "1", "type": "OPEN", "pid": "1", "filepath": "x", "event_time": ""})",
              ProcessRecord(s.sid, "EXIT", 100, 100, 200, "cl.exe", R"(C:\\VC\\cl.exe)", "cl a.cpp",
                            "2026-01-01T10:00:04.0000000Z"),
          },
          /*with_version=*/false),
      s.token);
  // Refused records do not fail the upload: the answer is 200 although four of the six entries are
  // set aside.
  EXPECT_EQ(second.status, 200) << second.body;

  json session = Get("/tracker/api/sessions/" + std::to_string(s.sid), s.token).Json();
  // Three EXEC records and one EXIT make 4, and three accesses plus the re-sent write make 4. The
  // refused records count in neither.
  EXPECT_EQ(session["process_records"], 4);
  EXPECT_EQ(session["file_records"], 4);
  EXPECT_EQ(session["first_event_time"], "2026-01-01T10:00:00.0000000Z");
  EXPECT_EQ(session["last_event_time"], "2026-01-01T10:00:04.0000000Z");
  // The second envelope had no os_type, and that must not blank the value already known.
  EXPECT_EQ(session["os_type"], "W");

  json trees = Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/trees", s.token).Json();
  ASSERT_EQ(trees["total"], 1) << trees;
  EXPECT_EQ(trees["items"][0]["ptgid"], 100);
  EXPECT_EQ(trees["items"][0]["root_pname"], "cmd.exe");
  // Counts processes, not records: four process records were stored, but the EXEC and EXIT of pid
  // 200 are one process.
  EXPECT_EQ(trees["items"][0]["process_count"], 3);

  json tree = Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/trees/100", s.token).Json();
  ASSERT_EQ(tree["total"], 3) << tree;
  // The EXEC came in the first upload and the EXIT in the second, so this item shows that the two
  // are joined by process across uploads.
  json cl = tree["items"][1];
  EXPECT_EQ(cl["pid"], 200);
  EXPECT_EQ(cl["ppid"], 100);
  EXPECT_EQ(cl["exec"]["event_time"], "2026-01-01T10:00:01.0000000Z");
  EXPECT_EQ(cl["exit"]["event_time"], "2026-01-01T10:00:04.0000000Z");
  EXPECT_EQ(cl["files_read"], 2);
  // a.obj was written twice, at 10:00:01.2 and 10:00:03.0, and counts once, because files are
  // counted by path and not by access.
  EXPECT_EQ(cl["files_written"], 1);
  EXPECT_EQ(tree["items"][0]["cmdline"], R"(cmd /c "build.bat")");
  // The record held doubled backslashes, which JSON decoding turns into single ones.
  EXPECT_EQ(tree["items"][0]["executable"], R"(C:\Windows\cmd.exe)");
  // No EXIT record was sent for pid 100, so the field is null rather than missing data from
  // another process.
  EXPECT_TRUE(tree["items"][0]["exit"].is_null());

  // Files in byte order of the path, with paging.
  std::string files = "/tracker/api/sessions/" + std::to_string(s.sid) + "/processes/200/files";
  json all = Get(files, s.token).Json();
  // Four accesses touch three paths. a.obj comes first because "\obj" sorts before "\src", and its
  // first and last write times come from different uploads. a.cpp comes before b.h although b.h
  // was uploaded first.
  ASSERT_EQ(all["total"], 3) << all;
  EXPECT_EQ(all["items"][0]["path"], R"(C:\obj\a.obj)");
  EXPECT_EQ(all["items"][0]["first_write_time"], "2026-01-01T10:00:01.2000000Z");
  EXPECT_EQ(all["items"][0]["last_write_time"], "2026-01-01T10:00:03.0000000Z");
  EXPECT_TRUE(all["items"][0]["first_read_time"].is_null());
  EXPECT_EQ(all["items"][1]["first_read_time"], "2026-01-01T10:00:01.1000000Z");
  json page = Get(files + "?limit=1&offset=2", s.token).Json();
  // The total is that of the whole list, not of the page: offset 2 with limit 1 returns only the
  // third file, yet the total remains 3.
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["path"], R"(C:\src\b.h)");
  // Values out of range or not numeric are refused rather than clamped: 0 lies below the smallest
  // limit and 1001 above the largest.
  for (const char* bad : {"?limit=0", "?limit=1001", "?limit=x", "?offset=-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Get(files + bad, s.token).status, 400);
  }

  // The four refused records are kept, with their raw text.
  auto store = Store::Open(db());
  // They are the object with mode "X", the bare 42, the "P" record whose sid is no number and the
  // "FA" record of type "OPEN". The store is opened a second time here, while the server is still
  // running on the same database.
  EXPECT_EQ(store->CountRejects(), 4);
}

// A process still running when a run stops gets its exit stamped with the stop time, written
// "2026-01-01 10:00:05.000123" rather than in ISO form. It is the last time of its tree and
// session, not the first.
TEST_P(ServerTest, StopStampedExitsCountAsTheLatestTimes) {
  AddUser("alice", "pw");
  StartServer();
  ::Session s = Login("alice", "pw");
  // A space sorts before "T", so compared as plain text the stop time 10:00:05 would come before
  // every ISO time of that day and be taken for the first. The second tree starts at 10:00:02,
  // between the first tree's start and its stop.
  Reply reply = Upload(
      Envelope({
          ProcessRecord(s.sid, "EXEC", 1, 100, 100, "cmd.exe", "cmd.exe", "cmd",
                        "2026-01-01T10:00:00.0000000Z"),
          FileRecord(s.sid, "READ", 100, "a.txt", "2026-01-01T10:00:01.0000000Z", 0),
          ProcessRecord(s.sid, "EXIT", 0, 100, 100, "", "", "", "2026-01-01 10:00:05.000123"),
          ProcessRecord(s.sid, "EXEC", 1, 300, 300, "later.exe", "later.exe", "later",
                        "2026-01-01T10:00:02.0000000Z"),
      }),
      s.token);
  ASSERT_EQ(reply.status, 200) << reply.body;

  json session = Get("/tracker/api/sessions/" + std::to_string(s.sid), s.token).Json();
  EXPECT_EQ(session["first_event_time"], "2026-01-01T10:00:00.0000000Z");
  // The answer gives the stop time with a "T" in place of the space, keeps its six decimals and
  // adds no "Z".
  EXPECT_EQ(session["last_event_time"], "2026-01-01T10:00:05.000123");
  json trees = Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/trees", s.token).Json();
  ASSERT_EQ(trees["total"], 2) << trees;
  EXPECT_EQ(trees["items"][0]["ptgid"], 100) << "trees in the order of their first time";
  EXPECT_EQ(trees["items"][0]["first_event_time"], "2026-01-01T10:00:00.0000000Z");
  EXPECT_EQ(trees["items"][0]["last_event_time"], "2026-01-01T10:00:05.000123");
  EXPECT_EQ(trees["items"][1]["ptgid"], 300);
}

TEST_P(ServerTest, UploadsThatAreNotEnvelopesAre400AndOversizedOnes413) {
  AddUser("alice", "pw");
  StartServer();
  ::Session s = Login("alice", "pw");
  // The oversized row is valid JSON: 33 MiB of spaces, 34,603,008 bytes, in front of an empty
  // object. Only its length can be the reason for the 413, as the limit is 33,554,432 bytes.
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "{\"data\":[", 400},
      {"not an object", "[]", 400},
      {"no data array", R"({"os_type": "W", "version": "0.2.4", "data": {}})", 400},
      {"os_type not a text", R"({"os_type": 1, "data": []})", 400},
      {"over 32 MiB", Envelope({std::string(33u << 20, ' ') + "{}"}), 413},
      {"empty envelope", R"({"data":[]})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Upload(c.body, s.token).status, c.status);
  }
  // An envelope refused as a whole leaves nothing aside, unlike a bad record within a good
  // envelope. The empty object in the oversized body would have counted here had it been read.
  EXPECT_EQ(Store::Open(db())->CountRejects(), 0);
}

TEST_P(ServerTest, UsersSeeOnlyTheirOwnSessions) {
  AddUser("alice", "pw-a");
  AddUser("bob", "pw-b");
  StartServer();
  ::Session alice = Login("alice", "pw-a");
  ::Session bob = Login("bob", "pw-b");
  // The times "t1" and "t2" are not dates, and the upload must still be accepted: an odd time is
  // no reason to refuse a record.
  ASSERT_EQ(Upload(Envelope({
                       ProcessRecord(alice.sid, "EXEC", 1, 10, 10, "secret.exe", "", "", "t1"),
                       FileRecord(alice.sid, "READ", 10, "C:\\\\alice.txt", "t2", 0),
                   }),
                   alice.token)
                .status,
            200);

  const std::string base = "/tracker/api/sessions/" + std::to_string(alice.sid);
  for (const std::string& path :
       {base, base + "/trees", base + "/trees/10", base + "/processes/10/files"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path, alice.token).status, 200);
    Reply other = Get(path, bob.token);
    // Another user's session answers 404, the same as one that does not exist, so the status does
    // not reveal that the sid is in use. Status 401 is for requests without a valid token.
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body.find("secret"), std::string::npos);
    EXPECT_EQ(Get(path, "").status, 401);
    EXPECT_EQ(Get(path, std::string(64, '0')).status, 401);
  }
  json listed = Get("/tracker/api/sessions", bob.token).Json();
  // Bob uploaded nothing; the one entry is the session his login created.
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["items"][0]["sid"], bob.sid);

  // The web app's form of the token: the sessionToken query parameter.
  EXPECT_EQ(Get("/tracker/api/me?sessionToken=" + alice.token, "").Json()["name"], "alice");
  EXPECT_EQ(Get(base + "?sessionToken=" + bob.token, "").status, 404);
}

TEST_P(ServerTest, NamesWithQuotesAndSqlMetacharactersAreJustData) {
  // adduser takes the name as it is, while inside JSON its double quote must be written \", which
  // is why the login below spells it differently.
  const std::string name = R"(o'brien"; DROP TABLE users; --)";
  const std::string password = R"(p' OR '1'='1)";
  AddUser(name, password);
  AddUser("alice", "pw");
  StartServer();
  // The tracker sends names unescaped; a client that escapes them gets the same user.
  ::Session s = Login(R"(o'brien\"; DROP TABLE users; --)", password);
  // The beginning of a name must not match the whole one, even with the right password.
  EXPECT_EQ(Session(LoginRequest("o'brien", password)).body, "1");
  EXPECT_EQ(Session(LoginRequest("' OR 1=1 --", password)).body, "1");
  EXPECT_EQ(Session(LoginRequest("alice\\u0000anything", "pw")).body, "1");
  EXPECT_EQ(Get("/tracker/api/me", s.token).Json()["name"], name);

  const std::string path = R"(C:\\x'; DELETE FROM file_events; --\\\"q\".txt)";
  ASSERT_EQ(Upload(Envelope({
                       ProcessRecord(s.sid, "EXEC", 1, 7, 7, "a'b.exe", "", R"(x \"'\" y)", "t"),
                       FileRecord(s.sid, "WRITE", 7, path, "t", 0),
                   }),
                   s.token)
                .status,
            200);
  json files =
      Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/processes/7/files", s.token).Json();
  ASSERT_EQ(files["total"], 1) << files;
  EXPECT_EQ(files["items"][0]["path"], R"(C:\x'; DELETE FROM file_events; --\"q".txt)");
  json tree = Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/trees/7", s.token).Json();
  EXPECT_EQ(tree["items"][0]["pname"], "a'b.exe");
  EXPECT_EQ(tree["items"][0]["cmdline"], R"(x "'" y)");
  Login("alice", "pw");  // the users table is still there
}

TEST_P(ServerTest, RestartBetweenUploadAndQueryLosesNothing) {
  AddUser("alice", "pw");
  StartServer();
  ::Session s = Login("alice", "pw");
  std::vector<std::string> records;
  for (int i = 0; i < 200; ++i) {
    // Each tenth record is a process and the nine after it are its files, which gives 20 processes
    // and 180 files. Integer division finds the owner: for i = 37, 37 / 10 * 10 is 30, so the file
    // belongs to pid 1030. All the processes share ptgid 5.
    records.push_back(
        i % 10 == 0
            ? ProcessRecord(s.sid, "EXEC", 1, 5, 1000 + i, "p.exe", "", "", "t")
            : FileRecord(s.sid, "READ", 1000 + i / 10 * 10, "C:\\\\f" + std::to_string(i), "t", 0));
  }
  ASSERT_EQ(Upload(Envelope(records), s.token).status, 200);
  ASSERT_EQ(server_->Stop(), 0) << "SIGTERM must stop the server cleanly";

  StartServer();
  // The token was issued before the restart, so this also requires sessions to be kept in the
  // database and not only in memory.
  json session = Get("/tracker/api/sessions/" + std::to_string(s.sid), s.token).Json();
  EXPECT_EQ(session["process_records"], 20) << session;
  EXPECT_EQ(session["file_records"], 180);
  EXPECT_EQ(
      Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/trees/5", s.token).Json()["total"],
      20);
}

TEST_P(ServerTest, ConcurrentUploadsAreAllStored) {
  AddUser("alice", "pw");
  StartServer();
  ::Session s = Login("alice", "pw");
  // Together 6 * 8 * 50 = 2400 records, 400 for each client.
  constexpr int kClients = 6, kPosts = 8, kRecords = 50;
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    // c is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope. Each thread has its own client.
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(60, 0);
      for (int p = 0; p < kPosts; ++p) {
        std::vector<std::string> records;
        for (int r = 0; r < kRecords; ++r) {
          // p * kRecords + r gives each record of a client its own path: post 2, record 7 is f107.
          // The clients use the same paths but different pids, 100 to 105, so they meet in the
          // same session without sharing a process.
          records.push_back(FileRecord(s.sid, "READ", 100 + c,
                                       "C:\\\\f" + std::to_string(p * kRecords + r), "t", 0));
        }
        auto result =
            client.Post("/tracker/service/put/event/", {{"Authorization", "Bearer " + s.token}},
                        Envelope(records), "application/json");
        // Counted here and checked after the join, so the test reports on all uploads at once.
        if (!result || result->status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  json session = Get("/tracker/api/sessions/" + std::to_string(s.sid), s.token).Json();
  EXPECT_EQ(session["file_records"], kClients * kPosts * kRecords) << session;
  // Pid 103 belongs to the client with c = 3, whose 400 paths are all distinct.
  json files =
      Get("/tracker/api/sessions/" + std::to_string(s.sid) + "/processes/103/files", s.token)
          .Json();
  EXPECT_EQ(files["total"], kPosts * kRecords);
}

TEST_P(ServerTest, ExpiredSessionOpensNothingAndExtendStartsAnew) {
  AddUser("alice", "pw");
  StartServer({"--session-ttl", "1"});
  ::Session s = Login("alice", "pw");
  // The session lasts one second; wait for it to lapse, with a deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Get("/tracker/api/me", s.token).status == 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asked again after the loop, because the loop also ends when the deadline passes with the
  // session still open.
  EXPECT_EQ(Get("/tracker/api/me", s.token).status, 401);
  EXPECT_EQ(Session(LogoutRequest(s.sid, s.token)).body, "1");
  Reply reply = Session(ExtendRequest(s.sid, "alice", "pw"));
  ::Session renewed;
  ASSERT_TRUE(ParseLoginAnswer(reply.body, &renewed)) << reply.body;
  EXPECT_NE(renewed.sid, s.sid);
}

// Runs each ServerTest test once per database kind; the lambda makes the kind the last part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Stores, ServerTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Holds tests that do not depend on the database kind, so they run on SQLite only. Deriving shares
// the fixture's helpers but not its tests, since googletest registers those under the suite they
// name.
class ServerSqliteTest : public ServerTest {};

TEST_P(ServerSqliteTest, ServesTheWebAppFolder) {
  std::filesystem::create_directories(folder_ + "/webapp/js");
  std::ofstream(folder_ + "/webapp/index.html") << "<html>quillmark</html>";
  std::ofstream(folder_ + "/webapp/js/app.js") << "let x = 1;";
  // Lies next to the webapp folder, not in it, so "../secret.txt" is the path that would reach it.
  std::ofstream(folder_ + "/secret.txt") << "not for the web";
  StartServer();
  EXPECT_EQ(Get("/tracker/webapp/", "").body, "<html>quillmark</html>");
  EXPECT_EQ(Get("/tracker/webapp/?sessionToken=abc", "").body, "<html>quillmark</html>");
  EXPECT_EQ(Get("/tracker/webapp/js/app.js", "").body, "let x = 1;");
  Reply bare = Get("/tracker/webapp?sessionToken=abc", "");
  // httplib does not follow redirects unless told to, so the 301 itself is seen here.
  EXPECT_EQ(bare.status, 301);
  EXPECT_NE(Get("/tracker/webapp/../secret.txt", "").status, 200);
  EXPECT_EQ(Get("/tracker/webapp/missing.html", "").status, 404);
}

// The HTTPS test below is covered as well, because googletest expands the parameters when it is
// initialized, not at this line.
INSTANTIATE_TEST_SUITE_P(Sqlite, ServerSqliteTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ServerSqliteTest, ServesHttpsWithTheGivenCertificate) {
  const std::string cert = folder_ + "/cert.pem", key = folder_ + "/key.pem";
  // Makes a self-signed certificate for the loopback address; -nodes leaves the key unencrypted,
  // so the server can load it without a passphrase.
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (system(command.c_str()) != 0) GTEST_SKIP() << "the openssl command cannot make a certificate";
  AddUser("alice", "pw");
  StartServer({"--tls-cert", cert, "--tls-key", key});
  EXPECT_NE(server_->Log().find("listening on https://"), std::string::npos);

  httplib::SSLClient tls("127.0.0.1", server_->port());
  // A self-signed certificate is its own issuer, so naming it as the CA lets the client verify the
  // server with checking left on.
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  tls.set_read_timeout(60, 0);  // a password check on a loaded machine takes seconds
  auto reply =
      tls.Post("/tracker/service/get/session/", LoginRequest("alice", "pw"), "application/json");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  ::Session session;
  EXPECT_TRUE(ParseLoginAnswer(reply->body, &session)) << reply->body;
  // Plain HTTP gets no answer from the HTTPS port.
  auto plain = Client().Post("/tracker/service/get/session/", LoginRequest("alice", "pw"),
                             "application/json");
  // A broken connection and a non-200 answer both pass; only a successful login over plain HTTP
  // would fail.
  EXPECT_TRUE(!plain || plain->status != 200);

  std::string output;
  // The certificate is passed as the key too. It contains no private key, so loading must fail and
  // the server must exit with 1 instead of starting.
  EXPECT_EQ(
      ServerProcess::RunToEnd({"--db", db(), "--tls-cert", cert, "--tls-key", cert}, "", &output),
      1)
      << output;
  EXPECT_NE(output.find("cannot load TLS certificate"), std::string::npos) << output;
}

// Runs the binary without the fixture, since no row needs a working database. Exit code 2 means
// the command line itself was wrong, 1 that an accepted command failed. The row without a password
// also names an unusable database path and expects the password message, so that complaint has to
// come first.
TEST(ServerCommandLine, HelpVersionAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string output;
  } cases[] = {
      {"help", {"--help"}, "", 0, "usage: quillmark-server"},
      {"version", {"--version"}, "", 0, "quillmark-server "},
      {"unknown option", {"--frobnicate", "1"}, "", 2, "unknown option: --frobnicate"},
      {"bad listen", {"--listen", "localhost"}, "", 2, "--listen wants HOST:PORT"},
      {"adduser without a name", {"adduser"}, "", 2, "adduser needs a user name"},
      {"adduser without a password",
       {"adduser", "--db", "/nonexistent/x.db", "a"},
       "",
       1,
       "no password"},
      {"unopenable database", {"--db", "/proc/nope/x.db"}, "", 1, "quillmark-server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(ServerProcess::RunToEnd(c.args, c.input, &output), c.code) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

}  // namespace
