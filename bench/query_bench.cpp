// Query benchmark of quillmark-server on big sessions: the real server binary on each store, two
// sessions filled through the upload API with records shaped like a build (compilers in trees of
// 100, each reading about a hundred headers out of a shared set, writing its object), then the
// reads the web app makes of them: search, a deep page, an export, a comparison, and two exports
// with a comparison at once for the server's memory.
//
// Prints, per store (sqlite, then pg when a throwaway PostgreSQL cluster can be started):
//   query search p50: X ms
//   query search p99: X ms
//   query page at offset 99900: X ms      (or the deepest page the session has)
//   query page at offset 99900 (keyset): X ms   (the same page by its cursor)
//   export first byte: X ms
//   export rows/s: N
//   compare first page: X ms
//   compare next page: X ms
//   server peak rss: N MB                 (a server restarted after the fill; all of the above)
//   store bytes per file record: N
// Figures are printed, never checked. Exit code 0 unless a step failed outright.
//
//   query_bench [--records N]   records of the big session (default 1020000; the second session
//                               has a tenth). The issue's load is 10200000; filling it through the
//                               upload API takes minutes per store.
#include <arpa/inet.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PgConnection.h"
#include "server/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecordsPerProcess = 102;  // EXEC, 99 headers read, the object written, EXIT
constexpr int kProcessesPerTree = 100;
constexpr int kHeaders = 20000;  // the shared headers of the project
constexpr int kProcessesPerEnvelope = 10;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Login {
  long sid = 0;
  std::string token;
};

std::optional<Login> SignIn(int port) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Post(
      "/tracker/service/get/session/",
      R"({"mode":"login","os_type":"L","version":"0.2.4","credentials":{"name":"bench","password":"bench pw"}})",
      "application/json");
  if (!reply || reply->status != 200 || reply->body.rfind("0|", 0) != 0) return std::nullopt;
  Login login;
  login.sid = std::stol(reply->body.substr(2));
  login.token = reply->body.substr(reply->body.rfind('|') + 1);
  return login;
}

// The records of processes [first, first + count) of a session, as one upload envelope.
std::string Envelope(long sid, int first, int count, int variant) {
  std::string body = "{\"os_type\":\"L\",\"version\":\"0.2.4\",\"data\":[";
  char record[1024];
  bool comma = false;
  auto add = [&](const char* text) {
    if (comma) body += ',';
    comma = true;
    body += text;
  };
  for (int p = first; p < first + count; ++p) {
    const int pid = 1000 + p;
    const int ptgid = 1000 + p / kProcessesPerTree * kProcessesPerTree;
    const int second = p % 3600;
    snprintf(record, sizeof record,
             "{\"mode\":\"P\",\"sid\":\"%ld\",\"type\":\"EXEC\",\"ppid\":\"%d\",\"ptgid\":\"%d\","
             "\"pid\":\"%d\",\"tgid\":\"\",\"pname\":\"cc1plus\",\"comm\":\"cc1plus\","
             "\"executable\":\"/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus%s\",\"cwd\":\"/src\","
             "\"cmdline\":\"cc1plus -quiet -O2 src/module_%d/unit_%d.cpp\",\"ids\":\"alice\","
             "\"exit_code\":\"\",\"event_time\":\"2026-12-17T%02d:%02d:%02d.%06dZ\","
             "\"tz_hours\":\"0\"}",
             sid, p == first ? 1 : ptgid, ptgid, pid, variant ? "-13" : "", p / 100, p,
             10 + second / 3600, second / 60 % 60, second % 60, p % 1000000);
    add(record);
    for (int h = 0; h < 99; ++h) {
      const int header = (p * 37 + h * 101) % kHeaders;
      snprintf(record, sizeof record,
               "{\"mode\":\"FA\",\"sid\":\"%ld\",\"type\":\"READ\",\"pid\":\"%d\","
               "\"filepath\":\"/usr/include/project/module_%d/header_%d.h\",\"fd\":\"3\","
               "\"accessmask\":\"\",\"event_time\":\"2026-12-17T%02d:%02d:%02d.%06dZ\","
               "\"tz_hours\":\"0\",\"update\":\"0\"}",
               sid, pid, header / 100, header, 10 + second / 3600, second / 60 % 60, second % 60,
               h);
      add(record);
    }
    snprintf(record, sizeof record,
             "{\"mode\":\"FA\",\"sid\":\"%ld\",\"type\":\"WRITE\",\"pid\":\"%d\","
             "\"filepath\":\"/build/module_%d/unit_%d.o\",\"fd\":\"4\",\"accessmask\":\"\","
             "\"event_time\":\"2026-12-17T%02d:%02d:%02d.%06dZ\",\"tz_hours\":\"0\","
             "\"update\":\"0\"}",
             sid, pid, p / 100, p + variant, 10 + second / 3600, second / 60 % 60, second % 60,
             999);
    add(record);
    snprintf(record, sizeof record,
             "{\"mode\":\"P\",\"sid\":\"%ld\",\"type\":\"EXIT\",\"ppid\":\"%d\",\"ptgid\":\"%d\","
             "\"pid\":\"%d\",\"tgid\":\"\",\"pname\":\"cc1plus\",\"comm\":\"cc1plus\","
             "\"executable\":\"\",\"cwd\":\"\",\"cmdline\":\"\",\"ids\":\"alice\","
             "\"exit_code\":\"0\",\"event_time\":\"2026-12-17T%02d:%02d:%02d.%06dZ\","
             "\"tz_hours\":\"0\"}",
             sid, ptgid, ptgid, pid, 10 + second / 3600, second / 60 % 60, second % 60, 999999);
    add(record);
  }
  return body + "]}";
}

// Uploads `processes` processes' records under the login with 8 clients; false when one failed.
bool Fill(int port, const Login& login, int processes, int variant) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      httplib::Client http("127.0.0.1", port);
      http.set_keep_alive(true);
      http.set_read_timeout(300, 0);
      httplib::Headers headers = {{"Authorization", "Bearer " + login.token}};
      for (int first; ok && (first = next.fetch_add(kProcessesPerEnvelope)) < processes;) {
        const int count = std::min(kProcessesPerEnvelope, processes - first);
        auto reply = http.Post("/tracker/service/put/event/", headers,
                               Envelope(login.sid, first, count, variant), "application/json");
        if (!reply || reply->status != 200) ok = false;
      }
    });
  }
  for (auto& t : clients) t.join();
  return ok;
}

// One GET; its time in ms, -1 when it failed.
double TimedGet(httplib::Client& client, const std::string& path, const std::string& token) {
  const auto start = Clock::now();
  auto reply = client.Get(path.c_str(), httplib::Headers{{"Authorization", "Bearer " + token}});
  if (!reply || reply->status != 200) return -1;
  return Ms(Clock::now() - start);
}

// The "next" cursor of a page's answer ("" when none); cursors are URL-safe as they are.
std::string CursorOf(const std::string& body) {
  const std::string key = "\"next\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t end = body.find('"', at + key.size());
  return end == std::string::npos ? "" : body.substr(at + key.size(), end - at - key.size());
}

struct ExportRun {
  double first_byte_ms = -1;
  double rows_per_second = 0;
};

// A whole export read from a socket of its own: when its first byte came and how fast its lines.
ExportRun Export(int port, const std::string& path, const std::string& token) {
  ExportRun run;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return run;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Authorization: Bearer " + token + "\r\n\r\n";
  const auto start = Clock::now();
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return run;
  }
  std::vector<char> buffer(1 << 20);
  long lines = 0;
  bool first = true;
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (first) run.first_byte_ms = Ms(Clock::now() - start);
    first = false;
    lines += std::count(buffer.begin(), buffer.begin() + n, '\n');
  }
  close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.rows_per_second = lines / seconds;
  return run;
}

long PeakRssMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

double Percentile(std::vector<double> times, int p) {
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, times.size() * p / 100)];
}

bool StartServer(ServerProcess* server, const std::string& db, const std::string& folder) {
  if (!server->Start({"--db", db, "--webapp", folder, "--threads", "16"}, folder + "/server.log")) {
    fprintf(stderr, "query_bench: the server did not start:\n%s\n", server->Log().c_str());
    return false;
  }
  return true;
}

int64_t StoreBytes(const std::string& db) {
  if (db.rfind("postgresql://", 0) == 0) {
    PgConnection connection(db);
    auto rows = connection.Run("SELECT pg_database_size(current_database())", {});
    if (rows.empty()) return -1;
    if (auto* n = std::get_if<int64_t>(&rows[0][0])) return *n;
    return -1;
  }
  std::error_code ec;
  int64_t bytes = static_cast<int64_t>(std::filesystem::file_size(db, ec));
  const auto wal = std::filesystem::file_size(db + "-wal", ec);
  if (!ec) bytes += static_cast<int64_t>(wal);
  return bytes;
}

bool Run(const char* label, const std::string& db, const std::string& folder, long records) {
  std::string output;
  if (ServerProcess::RunToEnd({"adduser", "--db", db, "bench"}, "bench pw\n", &output) != 0) {
    fprintf(stderr, "query_bench: cannot add the user: %s\n", output.c_str());
    return false;
  }
  const int big = static_cast<int>(records / kRecordsPerProcess);
  const int small = std::max(1, big / 10);
  std::optional<Login> a, b;
  {
    ServerProcess server;
    if (!StartServer(&server, db, folder)) return false;
    a = SignIn(server.port());
    b = SignIn(server.port());
    if (!a || !b) return false;
    const auto start = Clock::now();
    if (!Fill(server.port(), *a, big, 0) || !Fill(server.port(), *b, small, 1)) {
      fprintf(stdout, "%s: the fill failed\n", label);
      return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("%s: filled %ld + %ld records in %.0f s (%.0f records/s)\n", label,
           static_cast<long>(big) * kRecordsPerProcess,
           static_cast<long>(small) * kRecordsPerProcess, seconds,
           (big + small) * double(kRecordsPerProcess) / seconds);
    fflush(stdout);
  }
  // A fresh server, so its peak memory is that of the reads alone.
  ServerProcess server;
  if (!StartServer(&server, db, folder)) return false;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_read_timeout(600, 0);
  const std::string base = "/tracker/api/sessions/" + std::to_string(a->sid);

  std::vector<double> searches;
  const std::vector<std::string> texts = {"header_1234.h", "unit_777.cpp", "module_42/",
                                          "no such text",  "HEADER_19999", "4711"};
  for (int round = 0; round < 5; ++round) {
    for (const auto& text : texts) {
      httplib::Params params{{"q", text}, {"limit", "100"}};
      searches.push_back(TimedGet(
          client, base + "/processes?" + httplib::detail::params_to_query_str(params), a->token));
    }
  }
  printf("%s query search p50: %.0f ms\n", label, Percentile(searches, 50));
  printf("%s query search p99: %.0f ms\n", label, Percentile(searches, 99));
  const int deep = std::max(0, std::min(99900, big - 100));
  printf("%s query page at offset %d: %.0f ms\n", label, deep,
         TimedGet(client, base + "/processes?limit=100&offset=" + std::to_string(deep), a->token));
  {
    // The same page by key: the cursor of the row before it, then the page after that cursor.
    auto before = client.Get(base + "/processes?limit=1&offset=" + std::to_string(deep - 1),
                             httplib::Headers{{"Authorization", "Bearer " + a->token}});
    const std::string next = before && before->status == 200 ? CursorOf(before->body) : "";
    printf("%s query page at offset %d (keyset): %.0f ms\n", label, deep,
           next.empty() || deep == 0
               ? -1.0
               : TimedGet(client, base + "/processes?limit=100&after=" + next, a->token));
  }
  printf("%s query trees page 1: %.0f ms\n", label,
         TimedGet(client, base + "/trees?limit=100", a->token));
  fflush(stdout);

  const ExportRun exported = Export(server.port(), base + "/export", a->token);
  printf("%s export first byte: %.0f ms\n", label, exported.first_byte_ms);
  printf("%s export rows/s: %.0f\n", label, exported.rows_per_second);
  const ExportRun tree = Export(server.port(), base + "/export?format=csv&ptgid=1000", a->token);
  printf("%s export of one tree first byte: %.0f ms\n", label, tree.first_byte_ms);
  fflush(stdout);

  const std::string compare = "/tracker/api/compare?a=" + std::to_string(a->sid) +
                              "&b=" + std::to_string(b->sid) + "&limit=10";
  printf("%s compare first page: %.0f ms\n", label, TimedGet(client, compare, a->token));
  printf("%s compare next page: %.0f ms\n", label,
         TimedGet(client, compare + "&offset=10", a->token));
  fflush(stdout);

  // Two exports and a comparison (of a pair not kept yet) at once.
  std::thread one([&] { Export(server.port(), base + "/export", a->token); });
  std::thread two([&] { Export(server.port(), base + "/export?format=csv", a->token); });
  std::thread three([&] {
    httplib::Client other("127.0.0.1", server.port());
    other.set_read_timeout(600, 0);
    TimedGet(other,
             "/tracker/api/compare?a=" + std::to_string(b->sid) + "&b=" + std::to_string(a->sid),
             a->token);
  });
  one.join();
  two.join();
  three.join();
  printf("%s server peak rss: %ld MB\n", label, PeakRssMb(server.pid()));
  server.Stop();
  printf("%s store bytes per file record: %.0f\n", label,
         StoreBytes(db) / (double(big + small) * (kRecordsPerProcess - 2)));
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long records = 1020000;
  if (argc == 3 && std::string(argv[1]) == "--records") records = atol(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  auto tmp =
      std::filesystem::temp_directory_path() / ("quillmark-query-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  const std::string folder = tmp.string();
  printf(
      "query_bench: a session of %ld records and one of a tenth, filled through the upload API\n",
      records);
  fflush(stdout);
  bool ok = Run("sqlite", (tmp / "query.db").string(), folder, records);

  const std::string state = (tmp / "pg").string();
  const std::string script = QM_PG_CLUSTER_SCRIPT;
  const std::string settings =
      "-c shared_buffers=512MB -c wal_buffers=64MB -c max_wal_size=8GB -c checkpoint_timeout=30min";
  if (std::system((script + " start '" + state + "' '" + settings + "'").c_str()) == 0 &&
      std::filesystem::exists(state + "/url")) {
    std::string url;
    std::ifstream(state + "/url") >> url;
    ok = Run("pg", url, folder, records) && ok;
  } else {
    printf("pg: skipped (no throwaway PostgreSQL cluster)\n");
  }
  std::system((script + " stop '" + state + "'").c_str());
  std::filesystem::remove_all(tmp);
  return ok ? 0 : 1;
}
