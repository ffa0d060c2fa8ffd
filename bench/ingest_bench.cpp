// Ingest benchmark of quillmark-server: records per second stored, from upload envelopes of 200
// realistic records posted over loopback by 1 and by 8 concurrent clients, into SQLite (WAL) and
// into PostgreSQL (a throwaway cluster this program starts and stops).
//
// Goals: at least 100,000 records/s into SQLite from one client; PostgreSQL with 8 clients at least
// twice SQLite with 8 clients. Prints one line per run and the verdict; exit code 0 either way
// unless a run fails outright (an upload not answered 200).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Secrets.h"
#include "Store.h"
#include "TrackerServer.h"

namespace {

constexpr int kRecordsPerEnvelope = 200;
constexpr auto kRunTime = std::chrono::milliseconds(2500);

// Records as the tracker formats them: a tree of processes, each with its EXEC, the first read
// and write of some paths, closing WRITE updates and its EXIT. About one record in ten is a "P".
std::string MakeEnvelope(int client, int serial) {
  std::string body = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
  char record[2048];
  int pid = 4000 + client * 1000 + (serial % 500);
  int count = 0;
  auto add = [&](const char* text) {
    if (count++) body += ", ";
    body += text;
  };
  while (count < kRecordsPerEnvelope) {
    const int sid = 1830475123;
    const int ptgid = 4000 + client * 1000;
    snprintf(record, sizeof record,
             "{\"mode\": \"P\", \"sid\": \"%d\", \"type\": \"EXEC\", \"ppid\": \"%d\", \"ptgid\": "
             "\"%d\", \"pid\": \"%d\", \"tgid\": \"\",\"pname\": \"cl.exe\", \"comm\": \"cl.exe\", "
             "\"executable\": \"C:\\\\Program Files\\\\Microsoft Visual "
             "Studio\\\\2022\\\\VC\\\\bin\\\\cl.exe\", \"cwd\": \"\", \"cmdline\": \"cl.exe /c "
             "/O2 /Fo\\\"obj\\\\\\\\\\\" src\\\\\\\\module_%d.cpp\", \"ids\": \"alice\", "
             "\"exit_code\": \"\", \"event_time\": \"2026-12-17T10:15:%02d.%07dZ\", \"tz_hours\": "
             "\"9\"}",
             sid, ptgid, ptgid, pid, serial, serial % 60, (serial * 7919) % 10000000);
    add(record);
    for (int f = 0; f < 18 && count < kRecordsPerEnvelope - 1; ++f) {
      snprintf(record, sizeof record,
               "{\"mode\": \"FA\", \"sid\": \"%d\", \"type\": \"%s\", \"pid\": \"%d\", "
               "\"filepath\": \"C:\\\\Users\\\\alice\\\\source\\\\repos\\\\quill\\\\src\\\\"
               "module_%d\\\\part_%02d.%s\", \"fd\": \"-1\", \"accessmask\": \"\",\"event_time\": "
               "\"2026-12-17T10:15:%02d.%07dZ\", \"tz_hours\": \"9\", \"update\": \"%d\"}",
               sid, f % 3 == 2 ? "WRITE" : "READ", pid, serial, f, f % 3 == 2 ? "obj" : "h",
               serial % 60, (serial * 31 + f) % 10000000, f == 17 ? 1 : 0);
      add(record);
    }
    snprintf(record, sizeof record,
             "{\"mode\": \"P\", \"sid\": \"%d\", \"type\": \"EXIT\", \"ppid\": \"%d\", \"ptgid\": "
             "\"%d\", \"pid\": \"%d\", \"tgid\": \"\",\"pname\": \"cl.exe\", \"comm\": \"cl.exe\", "
             "\"executable\": \"C:\\\\cl.exe\", \"cwd\": \"\", \"cmdline\": \"cl.exe\", \"ids\": "
             "\"alice\", \"exit_code\": \"\", \"event_time\": \"2026-12-17T10:16:%02d.0000000Z\", "
             "\"tz_hours\": \"9\"}",
             sid, ptgid, ptgid, pid, serial % 60);
    add(record);
    ++pid;
  }
  return body + "]}";
}

// Posts envelopes from `clients` threads for kRunTime; records stored per second, or nullopt when
// an upload failed.
std::optional<double> Run(int port, int clients) {
  std::vector<std::vector<std::string>> bodies(clients);
  for (int c = 0; c < clients; ++c) {
    for (int i = 0; i < 16; ++i) bodies[c].push_back(MakeEnvelope(c, i));
  }
  std::atomic<long> posted{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + kRunTime;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (size_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        auto result = client.Post("/tracker/service/put/event/", bodies[c][i % bodies[c].size()],
                                  "application/json");
        if (!result || result->status != 200) {
          failed = true;
          return;
        }
        posted += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return std::nullopt;
  return posted.load() * kRecordsPerEnvelope / seconds;
}

// Runs both client counts against one store; fills the figures.
bool Measure(const char* label, Store& store, const std::string& webapp, double* one,
             double* eight) {
  ServerOptions options;
  options.listen_port = 0;
  options.webapp = webapp;
  options.threads = 16;
  TrackerServer server(options, store);
  std::string error;
  if (!server.Bind(&error)) {
    fprintf(stderr, "ingest_bench: %s\n", error.c_str());
    return false;
  }
  std::thread serving([&] { server.Run(); });
  bool ok = true;
  for (int clients : {1, 8}) {
    auto rate = Run(server.port(), clients);
    if (!rate) {
      fprintf(stdout, "%-10s %d client(s): FAILED (an upload was not answered 200)\n", label,
              clients);
      ok = false;
      break;
    }
    (clients == 1 ? *one : *eight) = *rate;
    fprintf(stdout, "%-10s %d client(s): %10.0f records/s\n", label, clients, *rate);
    fflush(stdout);
  }
  server.Stop();
  serving.join();
  return ok;
}

// The server logs one line per request; here that would be thousands of lines on the terminal.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

int main() {
  if (!Secrets::Init()) return 1;
  auto tmp =
      std::filesystem::temp_directory_path() / ("quillmark-ingest-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  const std::string webapp = tmp.string();
  bool ok = true;
  double sqlite1 = 0, sqlite8 = 0, pg1 = 0, pg8 = 0;

  printf("ingest_bench: envelopes of %d records over loopback, %.1f s per run\n",
         kRecordsPerEnvelope, kRunTime.count() / 1000.0);
  {
    auto store = Store::Open((tmp / "ingest.db").string());
    QuietStderr quiet;
    ok = Measure("SQLite", *store, webapp, &sqlite1, &sqlite8) && ok;
  }

  const std::string state = (tmp / "pg").string();
  const std::string script = QM_PG_CLUSTER_SCRIPT;
  bool pg_ran = false;
  double pg_async1 = 0, pg_async8 = 0;
  // Memory and checkpoint settings of a server machine rather than the small defaults.
  const std::string settings =
      "-c shared_buffers=512MB -c wal_buffers=64MB -c max_wal_size=8GB -c checkpoint_timeout=30min";
  if (std::system((script + " start '" + state + "' '" + settings + "'").c_str()) == 0 &&
      std::filesystem::exists(state + "/url")) {
    std::string url;
    std::ifstream(state + "/url") >> url;
    try {
      // PostgreSQL's default: every commit waits for its WAL flush (fsync), a stronger promise
      // than SQLite's synchronous=NORMAL, which flushes only at checkpoints.
      auto store = Store::Open(url);
      QuietStderr quiet;
      ok = Measure("PostgreSQL", *store, webapp, &pg1, &pg8) && ok;
      // The same promise as SQLite's NORMAL: commits do not wait for the flush.
      auto async_store = Store::Open(url + "?options=-c%20synchronous_commit%3Doff");
      ok = Measure("PG-async", *async_store, webapp, &pg_async1, &pg_async8) && ok;
      pg_ran = true;
    } catch (const StoreError& e) {
      fprintf(stdout, "PostgreSQL skipped: %s\n", e.what());
    }
  } else {
    std::string reason = "the throwaway cluster did not start";
    std::ifstream skip(state + "/skip");
    if (skip) std::getline(skip, reason);
    fprintf(stdout, "PostgreSQL skipped: %s\n", reason.c_str());
  }
  std::system((script + " stop '" + state + "'").c_str());
  std::filesystem::remove_all(tmp);

  printf("(PostgreSQL: every commit flushed; PG-async: synchronous_commit=off, flushed like\n"
         " SQLite's synchronous=NORMAL, not per commit)\n");
  printf("goal SQLite 1 client >= 100000 records/s: %s (%.0f)\n",
         sqlite1 >= 100000 ? "met" : "MISSED", sqlite1);
  if (pg_ran) {
    printf("goal PostgreSQL 8 clients >= 2 x SQLite 8 clients: %s (%.2fx; PG-async %.2fx)\n",
           pg8 >= 2 * sqlite8 ? "met" : "MISSED", sqlite8 > 0 ? pg8 / sqlite8 : 0.0,
           sqlite8 > 0 ? pg_async8 / sqlite8 : 0.0);
  }
  return ok ? 0 : 1;
}
