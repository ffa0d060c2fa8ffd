// Upload benchmark: records per second from push_log to a loopback server that accepts and
// discards, drained by the real dispatcher loop, against the network's own ceiling of 200 records
// per post time. The post time is measured in the same run, by posting envelopes of the same 200
// records through the same transport back to back over one kept connection, each built afresh, as
// the loop posts a backlog.
//
// Goal: at least 0.8 of the ceiling. Prints the figures and the verdict; exit code 0 either way
// unless a run fails outright (the server does not receive every record).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/EventDispatcher.h"
#include "session/HttpConnection.h"
#include "session/HttpTransport.h"
#include "session/SessionState.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 200;
constexpr int kRecordsPerRound = 100000;
constexpr int kRounds = 5;
constexpr int kPostSamples = 200;
constexpr double kGoal = 0.8;

// An "FA" record as the tracker formats it, about 330 bytes.
std::string MakeRecord(int i) {
  char text[1024];
  std::snprintf(text, sizeof(text),
                "{\"mode\": \"FA\", \"sid\": \"1830475123\", \"type\": \"WRITE\", \"pid\": \"%d\", "
                "\"path\": \"C:/Users/alice/Documents/Projects/quarterly-report/drafts/"
                "section-%05d.docx\", \"first_read_time\": \"\", \"last_read_time\": \"\", "
                "\"first_write_time\": \"2026-03-02T10:00:00.500000000Z\", \"last_write_time\": "
                "\"\", \"update\": \"0\", \"tz_hours\": \"-1\"}",
                4000 + i % 300, i);
  return text;
}

size_t CountRecords(const std::string& body) {
  size_t n = 0;
  for (size_t at = body.find("{\"mode\""); at != std::string::npos;
       at = body.find("{\"mode\"", at + 1)) {
    ++n;
  }
  return n;
}

// The log goes to standard error one line per batch; it is sent to /dev/null while measuring so
// that a terminal's speed is not part of the figure, and restored for the results.
class QuietLog {
 public:
  QuietLog() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietLog() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  int saved_;
};

}  // namespace

int main() {
  std::atomic<size_t> received{0};
  std::mutex round_mutex;
  std::condition_variable round_done;
  httplib::Server server;
  // A content reader takes the body as it comes: the plain handler form would parse libcurl's
  // form-encoded body and refuse one over 8 KiB.
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader& read) {
    std::string body;
    read([&body](const char* data, size_t length) {
      body.append(data, length);
      return true;
    });
    // The waiting main thread is woken when a round is complete, not polling meanwhile: a poller
    // would take CPU from the loop it measures.
    if ((received += CountRecords(body)) >= static_cast<size_t>(kRecordsPerRound)) {
      std::lock_guard<std::mutex> lock(round_mutex);
      round_done.notify_all();
    }
    res.status = 200;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "upload_bench: cannot bind a loopback port\n");
    return 1;
  }
  std::thread listener([&] { server.listen_after_bind(); });
  {
    SessionState& s = GetSessionState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.server_uri = "http://127.0.0.1:" + std::to_string(port);
  }
  const std::filesystem::path spool = std::filesystem::temp_directory_path() /
                                      ("quillmark-upload-bench-" + std::to_string(::getpid()));

  std::vector<std::string> records;
  records.reserve(kRecordsPerRound);
  for (int i = 0; i < kRecordsPerRound; ++i) records.push_back(MakeRecord(i));

  // Each round pairs its own post time with its own throughput; the figures are the medians.
  std::vector<double> post_ms;
  std::vector<double> rates;
  std::vector<double> ratios;
  bool complete = true;
  {
    QuietLog quiet;
    for (int round = 0; round < kRounds && complete; ++round) {
      // Post time: envelopes of 200 of the same records through the same transport, each built
      // afresh and posted back to back over one connection, as the loop posts a backlog; only the
      // post is timed.
      HttpConnection connection;
      HttpPostOptions options;
      options.connection = &connection;
      double post_total_ms = 0;
      for (int i = 0; i < kPostSamples; ++i) {
        const int first = (i * kBatch) % (kRecordsPerRound - kBatch);
        std::string body = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
        for (int k = 0; k < kBatch; ++k) body += (k ? ", " : "") + records[first + k];
        body += "]}";
        const auto p0 = Clock::now();
        if (PostRequest("/tracker/service/put/event/", body.c_str(), options, nullptr).status !=
            200) {
          complete = false;
        }
        post_total_ms += std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
      }
      post_ms.push_back(post_total_ms / kPostSamples);
      received = 0;

      // Throughput: a backlog in push_log drained by the dispatcher loop.
      EventDispatcher dispatcher;
      dispatcher.set_spool_path(spool.string());
      dispatcher.QueueRecords(records);
      const auto t0 = Clock::now();
      std::thread loop([&] { dispatcher.Dispatcher(); });
      const auto limit = t0 + std::chrono::seconds(30);
      {
        std::unique_lock<std::mutex> lock(round_mutex);
        round_done.wait_until(
            lock, limit, [&] { return received.load() >= static_cast<size_t>(kRecordsPerRound); });
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      dispatcher.StopDispatcher();
      loop.join();
      if (received.load() != static_cast<size_t>(kRecordsPerRound)) complete = false;
      rates.push_back(kRecordsPerRound / seconds);
      ratios.push_back(rates.back() / (kBatch / (post_ms.back() / 1000.0)));
    }
  }
  server.stop();
  listener.join();
  std::filesystem::remove(spool);
  if (!complete) {
    std::printf("upload_bench: FAILED: the server did not receive every record\n");
    return 1;
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double post = median(post_ms);
  const double rate = median(rates);
  const double ceiling = kBatch / (post / 1000.0);
  const double ratio = median(ratios);
  std::printf("upload: post of %d records %.3f ms (median of %d rounds x %d posts)\n", kBatch, post,
              kRounds, kPostSamples);
  std::printf("upload: ceiling %d / %.3f ms = %.0f records/s\n", kBatch, post, ceiling);
  std::printf("upload: push_log -> server %.0f records/s (median of %d rounds of %d records)\n",
              rate, kRounds, kRecordsPerRound);
  std::printf(
      "upload: ratio to ceiling %.3f (median of the rounds' own ratios; goal >= %.1f): %s\n", ratio,
      kGoal, ratio >= kGoal ? "met" : "NOT met");
  return 0;
}
