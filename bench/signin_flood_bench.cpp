// What a flood of wrong-password sign-ins costs an honest tracker: the quillmark-server binary on
// loopback over SQLite, one user, and the time of an honest upload (200 records, signed with the
// session token) and of a query (/tracker/api/me), first on an idle server, then while 32 clients
// sign in with wrong passwords as fast as they are answered. Each flooding client names a new user
// at every attempt and moves to a fresh loopback address after every few, so the back-off never
// quiets it and the hashing pool's bound is what holds. Also the server's peak resident memory and
// the answers the flood got.
//
// Prints `honest upload under a sign-in flood: X ms` (goal: at most 100 ms), the median of 20
// uploads under the flood; then the same with the flood sent from one address for one user, as a
// plain password guesser sends it (the back-off answers it).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFloodClients = 32;
constexpr int kSamples = 20;

std::string LoginRequest(const std::string& name, const std::string& password) {
  return R"({"mode":"login", "os_type": "W", "version": "0.2.4", "credentials" :{"name":")" + name +
         R"(","password":")" + password + R"("}})";
}

std::string Batch(long sid, int round) {
  std::string body = R"({"os_type": "W", "version": "0.2.4", "data":[)";
  for (int i = 0; i < 200; ++i) {
    body += (i ? ", " : "") + std::string(R"({"mode": "FA", "sid": ")") + std::to_string(sid) +
            R"(", "type": "READ", "pid": "100", "filepath": "/src/r)" + std::to_string(round) +
            "/f" + std::to_string(i) +
            R"(.c", "fd": "-1", "accessmask": "", "event_time": "2026-01-01T10:00:00Z", )" +
            R"("tz_hours": "0", "update": "0"})";
  }
  return body + "]}";
}

// One sign-in from `source` on a connection of its own; the answer's status, 0 for none.
int SignInFrom(int port, const std::string& source, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        "POST /tracker/service/get/session/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      if (recv(fd, head, sizeof head - 1, MSG_WAITALL) >= 12) status = std::atoi(head + 9);
    }
  }
  close(fd);
  return status;
}

long PeakRssMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Times {
  double upload_ms = -1, query_ms = -1;
  int failures = 0;
};

Times Measure(int port, long sid, const std::string& token, int first_round) {
  std::vector<double> uploads, queries;
  Times times;
  httplib::Headers headers = {{"Authorization", "Bearer " + token}};
  for (int i = 0; i < kSamples; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    const std::string body = Batch(sid, first_round + i);
    auto start = Clock::now();
    auto up = client.Post("/tracker/service/put/event/", headers, body, "application/json");
    auto mid = Clock::now();
    auto me = client.Get("/tracker/api/me", headers);
    auto end = Clock::now();
    if (!up || up->status != 200 || !me || me->status != 200) ++times.failures;
    uploads.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
    queries.push_back(std::chrono::duration<double, std::milli>(end - mid).count());
  }
  times.upload_ms = Median(uploads);
  times.query_ms = Median(queries);
  return times;
}

}  // namespace

int main() {
  const std::string folder = (std::filesystem::temp_directory_path() /
                              ("quillmark-signin-bench-" + std::to_string(getpid())))
                                 .string();
  std::filesystem::create_directories(folder + "/webapp");
  const std::string db = folder + "/store.db";
  std::string output;
  if (ServerProcess::RunToEnd({"adduser", "--db", db, "bench"}, "bench pw\n", &output) != 0) {
    std::fprintf(stderr, "signin_flood_bench: cannot add the user: %s\n", output.c_str());
    return 1;
  }
  ServerProcess server;
  if (!server.Start({"--db", db, "--webapp", folder + "/webapp"}, folder + "/server.log")) {
    std::fprintf(stderr, "signin_flood_bench: the server did not start: %s\n",
                 server.Log().c_str());
    return 1;
  }
  const int port = server.port();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  auto login = client.Post("/tracker/service/get/session/", LoginRequest("bench", "bench pw"),
                           "application/json");
  const std::string answer = login ? login->body : "";
  const size_t a = answer.find('|'), b = answer.find('|', a + 1), c = answer.find('|', b + 1);
  if (answer.rfind("0|", 0) != 0 || c == std::string::npos) {
    std::fprintf(stderr, "signin_flood_bench: cannot sign in: %s\n", answer.c_str());
    return 1;
  }
  const long sid = std::stol(answer.substr(a + 1, b - a - 1));
  const std::string token = answer.substr(c + 1);

  const Times idle = Measure(port, sid, token, 0);
  std::printf("honest upload, idle server: %.1f ms\n", idle.upload_ms);
  std::printf("query /tracker/api/me, idle server: %.1f ms\n", idle.query_ms);

  // The flood as an attacker who dodges the back-off sends it, then as one client address
  // guessing one user's password sends it.
  int failures = idle.failures;
  for (const bool dodging : {true, false}) {
    std::atomic<bool> stop{false};
    std::atomic<long> busy{0}, throttled{0}, refused{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFloodClients; ++i) {
      flood.emplace_back([&, i] {
        for (unsigned n = 0; !stop; ++n) {
          // A name of its own for each attempt and a fresh address after every four, below the
          // back-off per name and per address.
          const unsigned k = n / 4;
          const std::string source = dodging ? "127." + std::to_string(10 + i) + "." +
                                                   std::to_string((k >> 8) & 255) + "." +
                                                   std::to_string((k & 255) | 1)
                                             : "127.0.0.9";
          const std::string name =
              dodging ? "nobody" + std::to_string(i) + "-" + std::to_string(n) : "bench";
          const int status = SignInFrom(port, source, LoginRequest(name, "wrong password"));
          (status == 503 ? busy : status == 429 ? throttled : status == 200 ? refused : other)++;
        }
      });
    }
    // Let the flood reach the hashing pool's bound or the back-off before measuring.
    const auto settle = Clock::now() + std::chrono::seconds(30);
    while (busy + throttled < 50 && Clock::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Times flooded = Measure(port, sid, token, dodging ? kSamples : 2 * kSamples);
    stop = true;
    for (auto& t : flood) t.join();
    failures += flooded.failures;
    const char* kind = dodging ? "" : " from one address";
    std::printf("honest upload under a sign-in flood%s: %.1f ms\n", kind, flooded.upload_ms);
    std::printf("query /tracker/api/me under a sign-in flood%s: %.1f ms\n", kind, flooded.query_ms);
    std::printf("flood answers%s: %ld refused, %ld busy (503), %ld throttled (429), %ld other\n",
                kind, refused.load(), busy.load(), throttled.load(), other.load());
    if (dodging) {
      std::printf("goal: honest upload under a sign-in flood at most 100 ms: %s\n",
                  flooded.upload_ms >= 0 && flooded.upload_ms <= 100 ? "met" : "not met");
    }
  }
  std::printf("honest requests failed: %d\n", failures);
  std::printf("server peak rss: %ld MB\n", PeakRssMb(server.pid()));
  server.Stop();
  std::filesystem::remove_all(folder);
  return 0;
}
