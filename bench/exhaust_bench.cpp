// Exhaustion benchmark: the running server (the real binary, on SQLite, default caps) against
// clients that try to run it out of memory or connections, and how an honest client fares
// meanwhile.
//
//   unauthenticated bodies: 20 connections with no account, each announcing a 32 MiB upload and
//     sending 30 MiB of it, then holding their connections: the server's peak resident memory.
//     Goal: at most 300 MB.
//   honest upload under 1000 slow connections: 1,000 connections from 127.0.0.2 to 127.0.0.9
//     (125 each, under the cap per address) that send their heads a byte at a time, and a client
//     from 127.0.0.10 that uploads a small batch on a new connection 20 times: the slowest upload.
//     Goal: at most 1,000 ms.
//
// Prints the figures and the goals; never fails on a figure, only when the server cannot be run.
// Raises its own descriptor limit (ulimit -n) to what the connections need.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUploadPath = "/tracker/service/put/event/";
constexpr const char* kSessionPath = "/tracker/service/get/session/";

// A connected socket from `source` (a loopback address) to the server; -1 when it failed.
int Connect(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Owns the sockets of an attack.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
};

void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Session {
  long sid = 0;
  std::string token;
};

bool SignIn(int port, Session* session) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);  // a password hash on a loaded machine
  auto reply = client.Post(
      kSessionPath,
      R"({"mode":"login", "os_type": "W", "version": "0.2.4", "credentials" :{"name":"alice","password":"pw"}})",
      "application/json");
  if (!reply || reply->status != 200 || reply->body.rfind("0|", 0) != 0) {
    std::fprintf(stderr, "sign-in: %s\n",
                 reply ? (std::to_string(reply->status) + " " + reply->body).c_str()
                       : httplib::to_string(reply.error()).c_str());
    return false;
  }
  session->sid = std::stol(reply->body.substr(2));
  session->token = reply->body.substr(reply->body.rfind('|') + 1);
  return true;
}

std::string Envelope(long sid, int n) {
  const std::string s = std::to_string(sid);
  return R"({"os_type": "W", "version": "0.2.4", "data":[{"mode": "P", "sid": ")" + s +
         R"(", "type": "EXEC", "ppid": "1", "ptgid": "7", "pid": ")" + std::to_string(n) +
         R"(", "pname": "a.exe", "event_time": "t1"}]})";
}

// The status of the answer to `request`, sent on a new connection from `source`; 0 when none came
// within 10 s.
int RawRequest(int port, const std::string& source, const std::string& request) {
  const int fd = Connect(port, source);
  if (fd < 0) return 0;
  Sockets owner{{fd}};
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::string in;
  char buffer[4096];
  for (;;) {
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      const size_t length = at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
      if (in.size() >= head_end + 4 + length) return std::atoi(in.c_str() + 9);
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    in.append(buffer, static_cast<size_t>(n));
  }
}

// One upload on a new connection from `source`; its time in ms, or -1 when it was not stored.
double TimedUpload(int port, const std::string& source, const Session& session, int n) {
  const std::string body = Envelope(session.sid, n);
  const std::string request = std::string("POST ") + kUploadPath +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              session.token + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = Clock::now();
  const int status = RawRequest(port, source, request);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return status == 200 ? ms : -1;
}

void UnauthenticatedBodies(const ServerProcess& server) {
  const long before_kb = StatusKb(server.pid(), "VmRSS");
  constexpr int kConnections = 20;
  constexpr size_t kAnnounced = 32u << 20;
  constexpr size_t kSent = 30u << 20;
  Sockets attack;
  std::vector<std::thread> senders;
  std::atomic<size_t> sent_total{0};
  for (int i = 0; i < kConnections; ++i) {
    const int fd = Connect(server.port(), "127.0.0.1");
    if (fd < 0) continue;
    attack.fds.push_back(fd);
    senders.emplace_back([fd, &sent_total] {
      const std::string head =
          std::string("POST ") + kUploadPath +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kAnnounced) +
          "\r\n\r\n";
      if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      const std::string block(1u << 20, '[');
      for (size_t done = 0; done < kSent; done += block.size()) {
        const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // answered and closed: the rest is never read
        sent_total += static_cast<size_t>(n);
      }
    });
  }
  for (auto& t : senders) t.join();
  // Holding: give the server the time to take in whatever it would.
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_kb = StatusKb(server.pid(), "VmRSS");
  const long peak_kb = StatusKb(server.pid(), "VmHWM");
  std::printf(
      "  %d connections, %zu MB taken by the sockets in all; server rss before %ld MB, "
      "peak of the run %ld MB (a sign-in's password hash included)\n",
      kConnections, sent_total.load() >> 20, before_kb / 1024, peak_kb / 1024);
  std::printf("unauthenticated bodies: server rss %ld MB (goal <= 300 MB)\n", rss_kb / 1024);
}

void SlowConnections(const ServerProcess& server, const Session& session) {
  constexpr int kAddresses = 8;
  constexpr int kPerAddress = 125;
  constexpr int kHonest = 20;
  Sockets slow;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      const int fd = Connect(server.port(), source);
      if (fd < 0) continue;
      send(fd, "P", 1, MSG_NOSIGNAL);
      slow.fds.push_back(fd);
    }
  }
  std::printf("  %zu slow-header connections open\n", slow.fds.size());
  // They keep sending their heads a byte every 500 ms, as a slow client would.
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string head = std::string("OST ") + kUploadPath + " HTTP/1.1\r\nHost: x\r\n";
    for (size_t at = 0; !done; at = (at + 1) % head.size()) {
      for (int fd : slow.fds) send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::this_thread::sleep_for(milliseconds(1500));
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < kHonest; ++i) {
    const double ms = TimedUpload(server.port(), "127.0.0.10", session, i);
    if (ms < 0) {
      ++failed;
    } else {
      times.push_back(ms);
    }
  }
  done = true;
  dribble.join();
  std::sort(times.begin(), times.end());
  const double worst = times.empty() ? -1 : times.back();
  const double median = times.empty() ? -1 : times[times.size() / 2];
  std::printf("  %d honest uploads: median %.1f ms, %d not stored\n", kHonest, median, failed);
  std::printf("honest upload under 1000 slow connections: %.0f ms (slowest; goal <= 1000 ms)\n",
              failed > 0 ? -1.0 : worst);
}

}  // namespace

int main() {
  RaiseDescriptorLimit();
  char pattern[] = "/tmp/qm-exhaust-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  std::filesystem::create_directories(folder / "webapp");
  const std::string db = (folder / "bench.db").string();
  std::string output;
  if (ServerProcess::RunToEnd({"adduser", "--db", db, "alice"}, "pw\n", &output) != 0) {
    std::fprintf(stderr, "adduser failed: %s\n", output.c_str());
    return 1;
  }
  int status = 0;
  {
    ServerProcess server;
    if (!server.Start({"--db", db, "--webapp", (folder / "webapp").string()},
                      (folder / "server.log").string())) {
      std::fprintf(stderr, "the server did not start: %s\n", server.Log().c_str());
      return 1;
    }
    Session session;
    if (!SignIn(server.port(), &session)) {
      std::fprintf(stderr, "sign-in failed\n");
      status = 1;
    } else {
      UnauthenticatedBodies(server);
      SlowConnections(server, session);
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
