// Ingest benchmark of quillmark-server: the real server binary, and clients in processes of their
// own posting upload envelopes of 200 realistic records over loopback (signed with the session
// token, each with an idempotency key, as the tracker sends them), into SQLite (WAL) and into
// PostgreSQL (a throwaway cluster this program starts and stops). Each run lasts long enough for
// the stores' checkpoints to happen; the rate is the rows counted in the store afterwards, divided
// by the run's time.
//
// Prints:
//   ingest sqlite 1 client: N records/s
//   ingest sqlite 8 clients: N records/s
//   ingest pg 8 clients: N records/s
//   ingest pg/sqlite at 8 clients: X.XX
//   ingest sqlite 50 clients: N records/s
//   ingest sqlite ceiling: N records/s           the same records straight into the store, one
//                                                transaction of 200 rows each, no server
//   ingest sqlite/ceiling at 50 clients: X.XX    goal >= 0.8
//   ingest pg 50 clients: N records/s
//   ingest pg ceiling: N records/s               COPY of 200 rows per transaction, 8 connections
//   ingest pg/ceiling at 50 clients: X.XX        goal >= 0.8
//   sqlite wal after run: N MB                   goal <= 64
//   session list p99 at 1M records: X ms         goal <= 20
// and the goals. Exit code 0 unless a run failed outright (an upload not answered 200).
//
//   ingest_bench [--seconds N]     (default 30 per run)
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "EventBatch.h"
#include "PgConnection.h"
#include "SqliteConnection.h"
#include "Store.h"
#include "server/ServerProcess.h"

namespace {

constexpr int kRecordsPerEnvelope = 200;

// Records as the tracker formats them: a tree of processes, each with its EXEC, the first read
// and write of some paths, closing WRITE updates and its EXIT. About one record in ten is a "P".
std::string MakeEnvelope(int client, int serial, long session) {
  std::string body = "{\"os_type\": \"W\", \"version\": \"0.2.4\", \"data\":[";
  char record[2048];
  int pid = 4000 + client * 1000 + (serial % 500);
  int count = 0;
  auto add = [&](const char* text) {
    if (count++) body += ", ";
    body += text;
  };
  while (count < kRecordsPerEnvelope) {
    const int sid = static_cast<int>(session);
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

struct Login {
  long sid = 0;
  std::string token;
};

std::optional<Login> SignIn(int port) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Post(
      "/tracker/service/get/session/",
      R"({"mode":"login","os_type":"W","version":"0.2.4","credentials":{"name":"bench","password":"bench pw"}})",
      "application/json");
  if (!reply || reply->status != 200 || reply->body.rfind("0|", 0) != 0) return std::nullopt;
  Login login;
  login.sid = std::stol(reply->body.substr(2));
  login.token = reply->body.substr(reply->body.rfind('|') + 1);
  return login;
}

// One client process: posts its envelopes until the deadline (or `envelopes` of them, when not 0)
// and exits 0 with the number of accepted posts written to `out`, 1 when an upload failed.
[[noreturn]] void ClientProcess(int port, int client, const Login& login, double seconds,
                                long envelopes, int out) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 16; ++i) bodies.push_back(MakeEnvelope(client, i, login.sid));
  httplib::Client http("127.0.0.1", port);
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  http.set_read_timeout(120, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long posted = 0;
  int status = 0;
  while (envelopes > 0 ? posted < envelopes : std::chrono::steady_clock::now() < deadline) {
    httplib::Headers headers = {
        {"Authorization", "Bearer " + login.token},
        {"Idempotency-Key", "c" + std::to_string(client) + "-" + std::to_string(posted)}};
    auto result = http.Post("/tracker/service/put/event/", headers, bodies[posted % bodies.size()],
                            "application/json");
    if (!result || result->status != 200) {
      status = 1;
      break;
    }
    ++posted;
  }
  std::string text = std::to_string(posted);
  if (write(out, text.data(), text.size()) < 0) status = 1;
  _exit(status);
}

struct RunResult {
  bool ok = false;
  double seconds = 0;
  long posted = 0;
  uintmax_t wal_peak = 0;
};

// Runs `clients` client processes against the server; samples the size of `wal` (when not empty)
// while they run.
RunResult RunClients(int port, const Login& login, int clients, double seconds, long envelopes,
                     const std::string& wal) {
  RunResult result;
  std::vector<std::pair<pid_t, int>> children;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    int fds[2];
    if (pipe(fds) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      ClientProcess(port, c, login, seconds, envelopes, fds[1]);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  result.ok = true;
  size_t running = children.size();
  std::vector<bool> done(children.size(), false);
  while (running > 0) {
    for (size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      if (done[i] || waitpid(children[i].first, &status, WNOHANG) != children[i].first) continue;
      done[i] = true;
      --running;
      char text[32] = {};
      if (read(children[i].second, text, sizeof text - 1) <= 0) result.ok = false;
      close(children[i].second);
      result.posted += atol(text);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.ok = false;
    }
    if (!wal.empty()) {
      std::error_code ec;
      result.wal_peak = std::max(result.wal_peak, std::filesystem::file_size(wal, ec));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Rows of both record tables under the session, counted in the store itself.
int64_t CountRows(const std::string& db, long sid) {
  const std::string sql =
      "SELECT (SELECT COUNT(*) FROM process_events WHERE sid = $1) +"
      " (SELECT COUNT(*) FROM file_events WHERE sid = $1)";
  std::vector<SqlRow> rows;
  if (db.rfind("postgresql://", 0) == 0) {
    PgConnection connection(db);
    rows = connection.Run(sql, {int64_t{sid}});
  } else {
    SqliteConnection connection(db);
    rows = connection.Run(sql, {int64_t{sid}});
  }
  if (rows.empty()) return -1;
  if (auto* n = std::get_if<int64_t>(&rows[0][0])) return *n;
  if (auto* t = std::get_if<std::string>(&rows[0][0])) return std::stoll(*t);
  return -1;
}

bool AddUser(const std::string& db) {
  std::string output;
  return ServerProcess::RunToEnd({"adduser", "--db", db, "bench"}, "bench pw\n", &output) == 0;
}

// A server on `db` with the bench's user; false (and why, on standard error) when it cannot start.
bool StartServer(ServerProcess* server, const std::string& db, const std::string& folder) {
  if (!AddUser(db)) {
    fprintf(stderr, "ingest_bench: cannot add the user to %s\n", db.c_str());
    return false;
  }
  if (!server->Start({"--db", db, "--webapp", folder, "--threads", "16"}, folder + "/server.log")) {
    fprintf(stderr, "ingest_bench: the server did not start:\n%s\n", server->Log().c_str());
    return false;
  }
  return true;
}

// Records per second stored by `clients` clients into `db` in `seconds`; 0 when the run failed.
double Ingest(const char* label, const std::string& db, const std::string& folder, int clients,
              double seconds, uintmax_t* wal_after = nullptr, uintmax_t* wal_peak = nullptr) {
  ServerProcess server;
  if (!StartServer(&server, db, folder)) return 0;
  auto login = SignIn(server.port());
  if (!login) return 0;
  const bool sqlite = db.rfind("postgresql://", 0) != 0;
  RunResult run = RunClients(server.port(), *login, clients, seconds, 0, sqlite ? db + "-wal" : "");
  if (wal_after) {
    std::error_code ec;
    *wal_after = std::filesystem::file_size(db + "-wal", ec);
    if (ec) *wal_after = 0;
  }
  if (wal_peak) *wal_peak = run.wal_peak;
  server.Stop();
  if (!run.ok) {
    fprintf(stdout, "ingest %s: FAILED (an upload was not answered 200)\n", label);
    return 0;
  }
  const int64_t stored = CountRows(db, login->sid);
  if (stored != run.posted * kRecordsPerEnvelope) {
    fprintf(stdout, "ingest %s: %lld rows stored for %ld acknowledged envelopes\n", label,
            static_cast<long long>(stored), run.posted);
  }
  const double rate = stored / run.seconds;
  fprintf(stdout, "ingest %s: %.0f records/s\n", label, rate);
  fflush(stdout);
  return rate;
}

// The rows of the clients' envelopes, as the store keeps them.
std::vector<EventBatch> CeilingBatches() {
  std::vector<EventBatch> batches;
  for (int client = 0; client < 8; ++client) {
    for (int serial = 0; serial < 16; ++serial) {
      EventBatch batch;
      std::string error;
      if (EventBatch::Parse(MakeEnvelope(client, serial, 1), &batch, &error)) {
        batches.push_back(std::move(batch));
      }
    }
  }
  return batches;
}

// Records per second SQLite itself takes in `seconds`: one writer, a transaction per batch of 200
// rows, the server's schema and statements.
double SqliteCeiling(const std::string& db, double seconds) {
  Store::Open(db);  // the schema
  SqliteConnection connection(db);
  const auto batches = CeilingBatches();
  sqlite3_stmt* process = connection.Prepare(
      "INSERT INTO process_events (sid, type, ppid, ptgid, pid, tgid, pname, comm, executable,"
      " cwd, cmdline, ids, exit_code, event_time, tz_hours, received_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  sqlite3_stmt* file = connection.Prepare(
      "INSERT INTO file_events (sid, type, pid, filepath, fd, accessmask, event_time, tz_hours,"
      " is_update, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  auto text = [](sqlite3_stmt* stmt, int i, const std::string& value) {
    sqlite3_bind_text(stmt, i, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  };
  long rows = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  for (size_t n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    const EventBatch& batch = batches[n % batches.size()];
    connection.Exec("BEGIN IMMEDIATE");
    for (const auto& r : batch.processes) {
      sqlite3_bind_int(process, 1, r.sid);
      text(process, 2, r.type);
      sqlite3_bind_int(process, 3, r.ppid);
      sqlite3_bind_int(process, 4, r.ptgid);
      sqlite3_bind_int(process, 5, r.pid);
      text(process, 6, r.tgid);
      text(process, 7, r.pname);
      text(process, 8, r.comm);
      text(process, 9, r.executable);
      text(process, 10, r.cwd);
      text(process, 11, r.cmdline);
      text(process, 12, r.ids);
      text(process, 13, r.exit_code);
      text(process, 14, r.event_time.value_or(""));
      sqlite3_bind_int(process, 15, r.tz_hours);
      sqlite3_bind_int64(process, 16, 0);
      connection.Step(process);
    }
    for (const auto& r : batch.files) {
      sqlite3_bind_int(file, 1, r.sid);
      text(file, 2, r.type);
      sqlite3_bind_int(file, 3, r.pid);
      text(file, 4, r.filepath);
      sqlite3_bind_int(file, 5, r.fd);
      text(file, 6, r.accessmask);
      text(file, 7, r.event_time.value_or(""));
      sqlite3_bind_int(file, 8, r.tz_hours);
      sqlite3_bind_int(file, 9, r.update);
      sqlite3_bind_int64(file, 10, 0);
      connection.Step(file);
    }
    connection.Exec("COMMIT");
    rows += static_cast<long>(batch.processes.size() + batch.files.size());
  }
  return rows / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One field of COPY's text format.
void CopyField(const std::string& value, std::string* out) {
  for (char c : value) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') *out += '\\';
    *out += c;
  }
}

// Records per second PostgreSQL itself takes in `seconds`: 8 connections, each a transaction per
// batch of 200 rows sent with COPY.
double PgCeiling(const std::string& url, double seconds) {
  Store::Open(url);  // the schema
  const auto batches = CeilingBatches();
  std::atomic<long> rows{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
      if (PQstatus(conn.get()) != CONNECTION_OK) return;
      auto exec = [&conn](const char* sql) { PQclear(PQexec(conn.get(), sql)); };
      auto copy = [&conn](const char* sql, const std::string& data) {
        PQclear(PQexec(conn.get(), sql));
        PQputCopyData(conn.get(), data.data(), static_cast<int>(data.size()));
        PQputCopyEnd(conn.get(), nullptr);
        PQclear(PQgetResult(conn.get()));
      };
      for (size_t n = w; std::chrono::steady_clock::now() < deadline; n += 8) {
        const EventBatch& batch = batches[n % batches.size()];
        std::string processes, files;
        for (const auto& r : batch.processes) {
          processes += std::to_string(r.sid) + '\t' + r.type + '\t' + std::to_string(r.ppid) +
                       '\t' + std::to_string(r.ptgid) + '\t' + std::to_string(r.pid) + '\t';
          for (const std::string* t : {&r.tgid, &r.pname, &r.comm, &r.executable, &r.cwd,
                                       &r.cmdline, &r.ids, &r.exit_code}) {
            CopyField(*t, &processes);
            processes += '\t';
          }
          CopyField(r.event_time.value_or(""), &processes);
          processes += '\t' + std::to_string(r.tz_hours) + "\t0\n";
        }
        for (const auto& r : batch.files) {
          files += std::to_string(r.sid) + '\t' + r.type + '\t' + std::to_string(r.pid) + '\t';
          CopyField(r.filepath, &files);
          files += '\t' + std::to_string(r.fd) + '\t';
          CopyField(r.accessmask, &files);
          files += '\t';
          CopyField(r.event_time.value_or(""), &files);
          files += '\t' + std::to_string(r.tz_hours) + '\t' + std::to_string(r.update) + "\t0\n";
        }
        exec("BEGIN");
        copy(
            "COPY process_events (sid, type, ppid, ptgid, pid, tgid, pname, comm, executable,"
            " cwd, cmdline, ids, exit_code, event_time, tz_hours, received_at) FROM STDIN",
            processes);
        copy(
            "COPY file_events (sid, type, pid, filepath, fd, accessmask, event_time, tz_hours,"
            " is_update, received_at) FROM STDIN",
            files);
        exec("COMMIT");
        rows += static_cast<long>(batch.processes.size() + batch.files.size());
      }
    });
  }
  for (auto& t : writers) t.join();
  return rows / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// p99 of the session list, with one session of 1,000,000 records among a few empty ones.
double SessionListP99(const std::string& db, const std::string& folder) {
  ServerProcess server;
  if (!StartServer(&server, db, folder)) return -1;
  std::optional<Login> login;
  for (int i = 0; i < 20; ++i) login = SignIn(server.port());  // the last one gets the records
  if (!login) return -1;
  constexpr long kEnvelopes = 1000000 / kRecordsPerEnvelope / 8;
  RunResult fill = RunClients(server.port(), *login, 8, 0, kEnvelopes, "");
  if (!fill.ok) return -1;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  httplib::Headers headers = {{"Authorization", "Bearer " + login->token}};
  std::vector<double> times;
  for (int i = 0; i < 300; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Get("/tracker/api/sessions?limit=100", headers);
    if (!reply || reply->status != 200) return -1;
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  server.Stop();
  std::sort(times.begin(), times.end());
  return times[times.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  if (argc == 3 && std::string(argv[1]) == "--seconds") seconds = atof(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  auto tmp =
      std::filesystem::temp_directory_path() / ("quillmark-ingest-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  const std::string folder = tmp.string();
  printf(
      "ingest_bench: envelopes of %d records over loopback, %.0f s per run, clients in their "
      "own processes\n",
      kRecordsPerEnvelope, seconds);
  fflush(stdout);

  const double sqlite1 = Ingest("sqlite 1 client", (tmp / "one.db").string(), folder, 1, seconds);
  uintmax_t wal_after = 0, wal_peak = 0;
  const double sqlite8 = Ingest("sqlite 8 clients", (tmp / "eight.db").string(), folder, 8, seconds,
                                &wal_after, &wal_peak);

  const double sqlite50 =
      Ingest("sqlite 50 clients", (tmp / "fifty.db").string(), folder, 50, seconds);
  const double sqlite_ceiling = SqliteCeiling((tmp / "ceiling.db").string(), seconds);
  printf("ingest sqlite ceiling: %.0f records/s\n", sqlite_ceiling);
  fflush(stdout);
  double pg50 = 0, pg_ceiling = 0;

  const std::string state = (tmp / "pg").string();
  const std::string script = QM_PG_CLUSTER_SCRIPT;
  double pg8 = 0;
  // Memory and checkpoint settings of a server machine rather than the small defaults; every
  // commit still waits for its WAL flush.
  const std::string settings =
      "-c shared_buffers=512MB -c wal_buffers=64MB -c max_wal_size=8GB -c checkpoint_timeout=30min";
  if (std::system((script + " start '" + state + "' '" + settings + "'").c_str()) == 0 &&
      std::filesystem::exists(state + "/url")) {
    std::string url;
    std::ifstream(state + "/url") >> url;
    pg8 = Ingest("pg 8 clients", url, folder, 8, seconds);
    // Each measurement on a database of its own, so neither finds the other's rows.
    {
      PgConnection admin(url);
      admin.Exec("CREATE DATABASE ingest50");
      admin.Exec("CREATE DATABASE ceiling");
    }
    const std::string base = url.substr(0, url.rfind('/') + 1);
    pg50 = Ingest("pg 50 clients", base + "ingest50", folder, 50, seconds);
    pg_ceiling = PgCeiling(base + "ceiling", seconds);
    printf("ingest pg ceiling: %.0f records/s\n", pg_ceiling);
  } else {
    std::string reason = "the throwaway cluster did not start";
    std::ifstream skip(state + "/skip");
    if (skip) std::getline(skip, reason);
    fprintf(stdout, "ingest pg 8 clients: skipped (%s)\n", reason.c_str());
  }
  std::system((script + " stop '" + state + "'").c_str());

  const double ratio = sqlite8 > 0 ? pg8 / sqlite8 : 0;
  printf("ingest pg/sqlite at 8 clients: %.2f\n", ratio);
  const double sqlite_ratio = sqlite_ceiling > 0 ? sqlite50 / sqlite_ceiling : 0;
  const double pg_ratio = pg_ceiling > 0 ? pg50 / pg_ceiling : 0;
  printf("ingest sqlite/ceiling at 50 clients: %.2f\n", sqlite_ratio);
  printf("ingest pg/ceiling at 50 clients: %.2f\n", pg_ratio);
  printf("sqlite wal after run: %.0f MB\n", wal_after / 1048576.0);
  const double p99 = SessionListP99((tmp / "list.db").string(), folder);
  printf("session list p99 at 1M records: %.1f ms\n", p99);
  std::filesystem::remove_all(tmp);

  printf("(sqlite wal peak during the 8-client run: %.0f MB)\n", wal_peak / 1048576.0);
  printf("goal sqlite/ceiling at 50 clients >= 0.8: %s\n", sqlite_ratio >= 0.8 ? "met" : "not met");
  printf("goal pg/ceiling at 50 clients >= 0.8: %s\n", pg_ratio >= 0.8 ? "met" : "not met");
  printf("goal sqlite wal <= 64 MB: %s\n", wal_after <= (64u << 20) ? "met" : "not met");
  printf("goal session list p99 <= 20 ms: %s\n", p99 >= 0 && p99 <= 20 ? "met" : "not met");
  const bool ok = sqlite1 > 0 && sqlite8 > 0 && p99 >= 0;
  return ok ? 0 : 1;
}
