// quillmark-server against attacks on what it costs and what leaves it: a flood of wrong
// passwords, spreadsheet formulas in an export, old TLS, framing of the web app, and a batch with
// one record that is not UTF-8. The real binary on loopback, over SQLite (and PostgreSQL where the
// store matters).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "ServerProcess.h"
#include "Store.h"
#include "TestDatabase.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string LoginRequest(const std::string& name, const std::string& password) {
  return R"({"mode":"login", "os_type": "W", "version": "0.2.4", "credentials" :{"name":")" + name +
         R"(","password":")" + password + R"("}})";
}

// A "P" or "FA" record as the tracker formats it; texts already JSON-escaped.
std::string Process(long sid, int pid, const std::string& pname, const std::string& executable,
                    const std::string& cmdline) {
  return R"({"mode": "P", "sid": ")" + std::to_string(sid) +
         R"(", "type": "EXEC", "ppid": "1", "ptgid": ")" + std::to_string(pid) + R"(", "pid": ")" +
         std::to_string(pid) + R"(", "tgid": "", "pname": ")" + pname + R"(", "comm": "", )" +
         R"("executable": ")" + executable + R"(", "cwd": "", "cmdline": ")" + cmdline +
         R"(", "ids": "alice", "exit_code": "", "event_time": "2026-01-01T10:00:00Z", )" +
         R"("tz_hours": "0"})";
}
std::string File(long sid, int pid, const std::string& path) {
  return R"({"mode": "FA", "sid": ")" + std::to_string(sid) + R"(", "type": "READ", "pid": ")" +
         std::to_string(pid) + R"(", "filepath": ")" + path +
         R"(", "fd": "-1", "accessmask": "", "event_time": "2026-01-01T10:00:01Z", )" +
         R"("tz_hours": "0", "update": "0"})";
}
std::string Envelope(const std::vector<std::string>& records) {
  std::string body = R"({"os_type": "W", "version": "0.2.4", "data":[)";
  for (size_t i = 0; i < records.size(); ++i) body += (i ? ", " : "") + records[i];
  return body + "]}";
}

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    const std::regex line("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(head, m, line) ? m[1].str() : std::string();
  }
};

// One request on a connection of its own from `source` (a loopback address such as 127.0.0.7),
// read to the end; status 0 when no answer came within `timeout`.
Answer Exchange(int port, const std::string& source, const std::string& method,
                const std::string& path, const std::string& body,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Answer answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      const auto deadline = Clock::now() + timeout;
      char buffer[16384];
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
          text.clear();
          break;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  const size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  answer.head = text.substr(0, end + 2);
  answer.body = text.substr(end + 4);
  return answer;
}

// The reasons of the stored rejects, read from the store's own table.
std::vector<std::string> RejectReasons(const std::string& db) {
  std::vector<std::string> reasons;
  if (db.rfind("postgres", 0) == 0) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectdb(db.c_str()), PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexec(pg.get(), "SELECT reason FROM rejects ORDER BY id"), PQclear);
    for (int i = 0; i < PQntuples(result.get()); ++i)
      reasons.push_back(PQgetvalue(result.get(), i, 0));
    return reasons;
  }
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> lite(handle, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(lite.get(), "SELECT reason FROM rejects ORDER BY id", -1, &statement, nullptr);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    reasons.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  return reasons;
}

class ExposureTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-exposure-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/webapp");
    database_ = std::make_unique<TestDatabase>(GetParam(), folder_);
    if (!database_->skip_reason().empty()) GTEST_SKIP() << database_->skip_reason();
  }
  void TearDown() override {
    server_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  const std::string& db() const { return database_->db(); }
  int port() const { return server_->port(); }

  void AddUser(const std::string& name, const std::string& password) {
    std::string output;
    ASSERT_EQ(ServerProcess::RunToEnd({"adduser", "--db", db(), name}, password + "\n", &output), 0)
        << output;
  }
  void StartServer(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<ServerProcess>();
    std::vector<std::string> args = {"--db", db(), "--webapp", folder_ + "/webapp"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_->Start(args, folder_ + "/server.log")) << server_->Log();
  }

  Answer SignIn(const std::string& source, const std::string& name, const std::string& password) {
    return Exchange(port(), source, "POST", "/tracker/service/get/session/",
                    LoginRequest(name, password));
  }
  // Signs in from 127.0.0.1 and returns sid and token.
  std::pair<long, std::string> Login(const std::string& name, const std::string& password) {
    Answer answer = SignIn("127.0.0.1", name, password);
    std::smatch m;
    static const std::regex form("0\\|([0-9]+)\\|[0-9]+\\|([0-9a-f]{64})");
    EXPECT_TRUE(std::regex_match(answer.body, m, form)) << answer.status << " " << answer.body;
    if (m.empty()) return {0, ""};
    return {std::stol(m[1].str()), m[2].str()};
  }
  httplib::Result Upload(const std::string& token, const std::string& body,
                         const std::string& key = "") {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(60, 0);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    if (!key.empty()) headers.emplace("Idempotency-Key", key);
    return client.Post("/tracker/service/put/event/", headers, body, "application/json");
  }
  httplib::Result Get(const std::string& token, const std::string& path) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(60, 0);
    return client.Get(path.c_str(), {{"Authorization", "Bearer " + token}});
  }

  std::string folder_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<ServerProcess> server_;
};

class ExposureSqliteTest : public ExposureTest {};

// Wrong passwords slow down per address and per name: after a few, an attempt is answered 429
// with Retry-After without its password being checked, also when it is right; the wait ends.
TEST_P(ExposureSqliteTest, FailedSignInsBackOffPerAddressAndPerName) {
  AddUser("alice", "pw");
  AddUser("bob", "pw2");
  StartServer();

  // One address guessing names: refused with "1" until it must wait.
  int refused = 0;
  Answer answer;
  for (int i = 0; i < 20; ++i) {
    answer = SignIn("127.0.0.2", "guess" + std::to_string(i), "wrong");
    if (answer.status != 200) break;
    EXPECT_EQ(answer.body, "1");
    ++refused;
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(answer.status, 429) << answer.body;
  EXPECT_GE(std::atoi(answer.Header("Retry-After").c_str()), 1) << answer.head;
  EXPECT_EQ(SignIn("127.0.0.2", "bob", "pw2").status, 429) << "the address waits, whoever it names";
  EXPECT_EQ(SignIn("127.0.0.3", "bob", "pw2").body.rfind("0|", 0), 0u)
      << "another address is not held up";

  // One name guessed from many addresses: its own sign-in waits too, then works again.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(SignIn("127.0.1." + std::to_string(i + 1), "alice", "x").body, "1");
  Answer held = SignIn("127.0.2.1", "alice", "pw");
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_FALSE(held.Header("Retry-After").empty());
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  Answer later;
  do {
    later = SignIn("127.0.2.2", "alice", "pw");
  } while (later.status == 429 && Clock::now() < deadline);
  EXPECT_EQ(later.body.rfind("0|", 0), 0u) << later.status << " " << later.body;
  EXPECT_NE(server_->Log().find("sign-in=throttled"), std::string::npos);
}

// 32 clients, each from an address of its own, sign in with wrong passwords at once. Passwords
// are checked on a small pool; those beyond its queue get 503 with Retry-After at once, and an
// honest upload and query meanwhile are answered. (Their times are figures of the benchmark.)
TEST_P(ExposureSqliteTest, ASignInFloodLeavesUploadsAndQueriesAnswered) {
  AddUser("alice", "pw");
  StartServer();
  auto [sid, token] = Login("alice", "pw");
  ASSERT_FALSE(token.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> busy{0}, throttled{0}, refused{0}, other{0};
  std::atomic<int> busy_without_retry_after{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&, i] {
      const std::string source = "127.0.3." + std::to_string(i + 1);
      for (int n = 0; !stop; ++n) {
        Answer a = SignIn(source, "nobody" + std::to_string(i) + "-" + std::to_string(n), "x");
        if (a.status == 503) {
          ++busy;
          if (a.Header("Retry-After").empty()) ++busy_without_retry_after;
        } else if (a.status == 429) {
          ++throttled;
        } else if (a.status == 200 && a.body == "1") {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  // While the flood is at its height (the pool turning sign-ins away), an honest client works.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (busy == 0 && Clock::now() < deadline) std::this_thread::yield();
  int uploads_ok = 0, queries_ok = 0;
  for (int i = 0; i < 5; ++i) {
    auto up = Upload(token, Envelope({File(sid, 10, "/tmp/f" + std::to_string(i))}));
    if (up && up->status == 200) ++uploads_ok;
    auto me = Get(token, "/tracker/api/me");
    if (me && me->status == 200) ++queries_ok;
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_GT(busy.load(), 0) << "the hashing pool never filled";
  EXPECT_EQ(busy_without_retry_after.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(uploads_ok, 5);
  EXPECT_EQ(queries_ok, 5);
  EXPECT_NE(server_->Log().find("sign-in=busy"), std::string::npos);
  // The server still signs in a right password afterwards.
  EXPECT_EQ(SignIn("127.0.4.1", "alice", "pw").body.rfind("0|", 0), 0u);
}

// Texts that a spreadsheet would run as formulas are neutralised in CSV, untouched in JSON Lines.
TEST_P(ExposureSqliteTest, CsvExportNeutralisesFormulaCells) {
  AddUser("alice", "pw");
  StartServer();
  auto [sid, token] = Login("alice", "pw");
  auto up = Upload(token, Envelope({Process(sid, 7, R"(=HYPERLINK(\"http://x\",\"y\"))",
                                            R"(@SUM(1+1))", R"(+cmd|' /C calc'!A0)"),
                                    File(sid, 7, R"(-2+3)"), File(sid, 7, R"(\tleading tab)"),
                                    File(sid, 7, R"(\rcarriage)"), File(sid, 7, R"(a=b)")}));
  ASSERT_TRUE(up && up->status == 200);
  const std::string base = "/tracker/api/sessions/" + std::to_string(sid) + "/export";
  auto csv = Get(token, base + "?format=csv");
  ASSERT_TRUE(csv && csv->status == 200);
  const std::string start =
      "7,7,1,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",\"'@SUM(1+1)\",\"'+cmd|' /C calc'!A0\","
      "alice,2026-01-01T10:00:00Z,,";
  // Rows in byte order of the path: tab, CR, "-", "a".
  const std::string want = start + "\"'\tleading tab\",1,0,2026-01-01T10:00:01Z,,\r\n" + start +
                           "\"'\rcarriage\",1,0,2026-01-01T10:00:01Z,,\r\n" + start +
                           "\"'-2+3\",1,0,2026-01-01T10:00:01Z,,\r\n" + start +
                           "a=b,1,0,2026-01-01T10:00:01Z,,\r\n";
  const std::string body = csv->body.substr(csv->body.find("\r\n") + 2);
  EXPECT_EQ(body, want);

  auto lines = Get(token, base);
  ASSERT_TRUE(lines && lines->status == 200);
  std::istringstream in(lines->body);
  std::vector<json> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(json::parse(line));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["pname"], R"(=HYPERLINK("http://x","y"))");
  EXPECT_EQ(rows[0]["cmdline"], R"(+cmd|' /C calc'!A0)");
  EXPECT_EQ(rows[0]["path"], "\tleading tab");
  EXPECT_EQ(rows[1]["path"], "\rcarriage");
  EXPECT_EQ(rows[2]["path"], "-2+3");
}

// The web app's answers forbid inline and foreign scripts, framing, type sniffing and referrers;
// the app's own page holds no inline script or handler that the policy would block.
TEST_P(ExposureSqliteTest, WebAppAnswersCarryASecurityPolicy) {
  std::ofstream(folder_ + "/webapp/index.html") << "<html>quillmark</html>";
  StartServer();
  for (const char* path : {"/tracker/webapp/", "/tracker/webapp/missing.js"}) {
    SCOPED_TRACE(path);
    Answer a = Exchange(port(), "127.0.0.1", "GET", path, "");
    const std::string policy = a.Header("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << a.head;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.Header("Strict-Transport-Security"), "") << "not over plain HTTP";
  }
  for (const auto& entry : std::filesystem::directory_iterator(QM_WEBAPP_DIR)) {
    if (entry.path().extension() != ".html") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    EXPECT_FALSE(
        std::regex_search(page, std::regex("<script(?![^>]*\\ssrc=)[^>]*>", std::regex::icase)))
        << "inline script";
    EXPECT_FALSE(std::regex_search(page, std::regex("<[^>]*\\son[a-z]+\\s*=", std::regex::icase)))
        << "inline event handler";
    EXPECT_FALSE(std::regex_search(page, std::regex("javascript:", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(page, std::regex("<style|\\sstyle\\s*=", std::regex::icase)))
        << "inline style";
  }
}

// Runs `openssl s_client` against the server with the given options; whether the handshake
// completed.
bool TlsHandshake(int port, const std::string& options, std::string* output) {
  const std::string command =
      "timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
      " </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  output->clear();
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  const int status = pclose(pipe);
  return status == 0 && output->find("Cipher is (NONE)") == std::string::npos &&
         output->find("Cipher is ") != std::string::npos;
}

// HTTPS takes TLS 1.2 and 1.3 with forward-secret suites only, and tells browsers to stay on it.
TEST_P(ExposureSqliteTest, HttpsSpeaksOnlyModernForwardSecretTls) {
  const std::string cert = folder_ + "/cert.pem", key = folder_ + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (system(make.c_str()) != 0) GTEST_SKIP() << "the openssl command cannot make a certificate";
  StartServer({"--tls-cert", cert, "--tls-key", key});

  std::string output;
  // The client's own floor is lowered so that only the server can refuse.
  struct Case {
    const char* name;
    std::string options;
    bool accepted;
  } cases[] = {
      {"TLS 1.3", "-tls1_3", true},
      {"TLS 1.2", "-tls1_2", true},
      {"TLS 1.0", "-tls1 -cipher DEFAULT@SECLEVEL=0", false},
      {"TLS 1.1", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"AES128-SHA (no forward secrecy)", "-tls1_2 -cipher AES128-SHA@SECLEVEL=0", false},
      {"AES256-GCM-SHA384 (no forward secrecy)", "-tls1_2 -cipher AES256-GCM-SHA384", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TlsHandshake(port(), c.options, &output), c.accepted) << output;
  }
  ASSERT_TRUE(TlsHandshake(port(), "-tls1_2", &output));
  EXPECT_NE(output.find("ECDHE"), std::string::npos) << output;

  httplib::SSLClient tls("127.0.0.1", port());
  tls.enable_server_certificate_verification(false);
  tls.set_read_timeout(60, 0);
  auto reply = tls.Get("/tracker/webapp/");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  auto session =
      tls.Post("/tracker/service/get/session/", LoginRequest("x", "y"), "application/json");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->get_header_value("Strict-Transport-Security"), "max-age=31536000");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ExposureSqliteTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// One record with a byte that is not UTF-8 in a batch of 200: the other 199 are stored, the bad
// one is kept as a reject with its reason, and a re-send under the same key stores nothing again.
TEST_P(ExposureTest, ARecordThatIsNotUtf8CostsOnlyItself) {
  AddUser("alice", "pw");
  StartServer();
  auto [sid, token] = Login("alice", "pw");
  std::vector<std::string> records;
  for (int i = 0; i < 200; ++i) {
    records.push_back(File(sid, 10,
                           i == 120 ? "/tmp/bad\xff"
                                      "name"
                                    : "/tmp/f" + std::to_string(i)));
  }
  const std::string body = Envelope(records);
  auto first = Upload(token, body, "batch-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->body, "stored 199 rejected 1");
  auto again = Upload(token, body, "batch-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "already stored");

  auto session = Get(token, "/tracker/api/sessions/" + std::to_string(sid));
  ASSERT_TRUE(session && session->status == 200);
  EXPECT_EQ(json::parse(session->body)["file_records"], 199);
  EXPECT_EQ(RejectReasons(db()), std::vector<std::string>{"\"filepath\" is not UTF-8 text"});

  // A byte that is not UTF-8 outside every record leaves nothing to store: the body is refused.
  std::string envelope_bad = Envelope({File(sid, 10, "/tmp/x")});
  envelope_bad.replace(envelope_bad.find("\"W\""), 3, "\"W\xfe\"");
  auto refused = Upload(token, envelope_bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "body holds bytes that are not UTF-8 outside its records");
}

INSTANTIATE_TEST_SUITE_P(Stores, ExposureTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
