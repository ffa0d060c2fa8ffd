// The query API's listings on stores of realistic size: paging, server-side search and filters,
// the names a process is shown under, export, and the comparison of two runs. The real server on
// loopback, over SQLite and PostgreSQL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "Cancellation.h"
#include "ServerProcess.h"
#include "Store.h"
#include "TestDatabase.h"

using nlohmann::json;

namespace {

struct Reply {
  int status = 0;
  std::string body;
  std::string disposition;
  json Json() const { return json::parse(body, nullptr, false); }
};

struct Account {
  long sid = 0;
  std::string token;
};

// Records as the tracker sends them: every field a JSON string.
json Process(long sid, const char* type, int ppid, int ptgid, int pid, const std::string& pname,
             const std::string& executable, const std::string& cmdline, const std::string& time) {
  return json{{"mode", "P"},
              {"sid", std::to_string(sid)},
              {"type", type},
              {"ppid", std::to_string(ppid)},
              {"ptgid", std::to_string(ptgid)},
              {"pid", std::to_string(pid)},
              {"tgid", ""},
              {"pname", pname},
              {"comm", pname},
              {"executable", executable},
              {"cwd", "/"},
              {"cmdline", cmdline},
              {"ids", "alice"},
              {"exit_code", ""},
              {"event_time", time},
              {"tz_hours", "0"}};
}
json File(long sid, const char* type, int pid, const std::string& path, const std::string& time,
          int update = 0) {
  return json{{"mode", "FA"},     {"sid", std::to_string(sid)},
              {"type", type},     {"pid", std::to_string(pid)},
              {"filepath", path}, {"fd", "3"},
              {"accessmask", ""}, {"event_time", time},
              {"tz_hours", "0"},  {"update", std::to_string(update)}};
}

// "2026-01-01T10:MM:SS.nnnnnnZ", increasing with n.
std::string Time(int n) {
  char text[40];
  snprintf(text, sizeof text, "2026-01-01T10:%02d:%02d.%06dZ", n / 60000 % 60, n / 1000 % 60,
           n % 1000 * 1000);
  return text;
}

class QueryApiTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-query-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    database_ = std::make_unique<TestDatabase>(GetParam(), folder_);
    if (!database_->skip_reason().empty()) GTEST_SKIP() << database_->skip_reason();
    std::string output;
    for (const char* user : {"alice", "bob"}) {
      ASSERT_EQ(
          ServerProcess::RunToEnd({"adduser", "--db", database_->db(), user}, "pw\n", &output), 0)
          << output;
    }
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(
        server_->Start({"--db", database_->db(), "--webapp", folder_}, folder_ + "/server.log"))
        << server_->Log();
  }
  void TearDown() override {
    server_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  // The server again, with more options.
  void Restart(const std::vector<std::string>& extra) {
    server_.reset();
    std::vector<std::string> args = {"--db", database_->db(), "--webapp", folder_};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->Start(args, folder_ + "/server.log")) << server_->Log();
  }

  // A session shaped like a build: `compilers` processes in one tree, each reading `headers`
  // shared headers and writing its object.
  void UploadBuild(const Account& run, int compilers, int headers) {
    std::vector<json> records;
    records.push_back(
        Process(run.sid, "EXEC", 1, 100, 100, "make", "/usr/bin/make", "make", Time(0)));
    for (int c = 1; c <= compilers; ++c) {
      records.push_back(Process(run.sid, "EXEC", 100, 100, 100 + c, "cc1", "/usr/lib/gcc/cc1",
                                "cc1 -quiet src/unit" + std::to_string(c) + ".c", Time(c)));
      for (int h = 0; h < headers; ++h) {
        records.push_back(File(run.sid, "READ", 100 + c,
                               "/usr/include/project/header_" + std::to_string(h) + ".h", Time(c)));
      }
      records.push_back(
          File(run.sid, "WRITE", 100 + c, "/build/unit" + std::to_string(c) + ".o", Time(c)));
    }
    Upload(run, records);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(120, 0);
    return client;
  }

  Account Login(const std::string& name) {
    const std::string body =
        R"({"mode":"login", "os_type": "L", "version": "0.2.4", "credentials" :{"name":")" + name +
        R"(","password":"pw"}})";
    auto result = Client().Post("/tracker/service/get/session/", body, "application/json");
    Account run;
    if (!result) return run;
    std::istringstream fields(result->body);
    std::string code, sid, user;
    std::getline(fields, code, '|');
    std::getline(fields, sid, '|');
    std::getline(fields, user, '|');
    std::getline(fields, run.token, '|');
    run.sid = atol(sid.c_str());
    return run;
  }

  // Uploads the records in envelopes of at most 2,000.
  void Upload(const Account& run, const std::vector<json>& records) {
    for (size_t at = 0; at < records.size(); at += 2000) {
      json envelope{{"os_type", "L"}, {"version", "0.2.4"}, {"data", json::array()}};
      for (size_t i = at; i < records.size() && i < at + 2000; ++i) {
        envelope["data"].push_back(records[i]);
      }
      httplib::Headers headers{{"Authorization", "Bearer " + run.token}};
      auto result = Client().Post("/tracker/service/put/event/", headers, envelope.dump(),
                                  "application/json");
      ASSERT_TRUE(result);
      ASSERT_EQ(result->status, 200) << result->body;
    }
  }

  Reply Get(const std::string& path, const Account& run) {
    httplib::Headers headers{{"Authorization", "Bearer " + run.token}};
    auto result = Client().Get(path.c_str(), headers);
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Content-Disposition")};
  }
  std::string Base(const Account& run) {
    return "/tracker/api/sessions/" + std::to_string(run.sid);
  }

  std::string folder_;
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<ServerProcess> server_;
};

// 5,000 processes in one tree: a root that reads 1,500 files, and 4,999 children that each
// fork, exec a program of their own and touch ten files (50,000 file records in all).
TEST_P(QueryApiTest, BigRunPagesAndSearchesEverything) {
  Account run = Login("alice");
  constexpr int kRoot = 10000, kChildren = 4999, kRootFiles = 1500;
  std::vector<json> records;
  records.push_back(
      Process(run.sid, "EXEC", 1, kRoot, kRoot, "make", "/usr/bin/make", "make -j8", Time(0)));
  for (int i = 0; i < kRootFiles; ++i) {
    records.push_back(File(run.sid, "READ", kRoot,
                           "/src/dir" + std::to_string(i % 7) + "/root" + std::to_string(i) + ".h",
                           Time(1 + i % 5)));
  }
  for (int c = 1; c <= kChildren; ++c) {
    const int pid = kRoot + c;
    records.push_back(Process(run.sid, "FORK", kRoot, kRoot, pid, "make", "/usr/bin/make",
                              "make -j8", Time(10 * c)));
    records.push_back(Process(run.sid, "EXEC", kRoot, kRoot, pid, "cc" + std::to_string(c),
                              "/usr/bin/cc" + std::to_string(c),
                              "cc -c unit" + std::to_string(c) + ".c", Time(10 * c + 1)));
    for (int f = 0; f < 10; ++f) {
      const bool write = f == 9 && c % 2 == 0;
      records.push_back(
          File(run.sid, write ? "WRITE" : "READ", pid,
               "/build/u" + std::to_string(c) + "/f" + std::to_string(f) + (write ? ".o" : ".c"),
               Time(10 * c + 2)));
    }
  }
  Upload(run, records);
  const std::string base = Base(run);

  // Every process, page by page, each once, in start order; the children under their own names.
  std::set<int> seen;
  std::string last_start;
  for (int offset = 0; offset < 5000; offset += 1000) {
    json page = Get(base + "/trees/" + std::to_string(kRoot) +
                        "?limit=1000&offset=" + std::to_string(offset),
                    run)
                    .Json();
    ASSERT_EQ(page["total"], 5000) << page.dump().substr(0, 300);
    ASSERT_EQ(page["items"].size(), 1000u);
    for (const auto& p : page["items"]) {
      seen.insert(p["pid"].get<int>());
      const std::string start = p["exec"]["event_time"];
      EXPECT_LE(last_start, start);
      last_start = start;
    }
  }
  EXPECT_EQ(seen.size(), 5000u);
  json child = Get(base + "/processes?q=12345", run).Json();
  ASSERT_EQ(child["total"], 1) << child;
  EXPECT_EQ(child["items"][0]["pname"], "cc2345");
  EXPECT_EQ(child["items"][0]["cmdline"], "cc -c unit2345.c");
  EXPECT_EQ(child["items"][0]["exec"]["type"], "FORK");  // started by the fork, named by the exec
  EXPECT_EQ(child["items"][0]["files_read"], 10);

  // The root's 1,500 files: all pages, and sorted either way.
  const std::string root_files = base + "/processes/" + std::to_string(kRoot) + "/files";
  json second = Get(root_files + "?limit=1000&offset=1000", run).Json();
  EXPECT_EQ(second["total"], kRootFiles);
  EXPECT_EQ(second["items"].size(), 500u);
  json last = Get(root_files + "?limit=1&sort=path&order=desc", run).Json();
  EXPECT_EQ(last["items"][0]["path"], "/src/dir6/root993.h");  // the greatest path in byte order
  json by_time = Get(root_files + "?limit=1&sort=first_read_time&order=desc", run).Json();
  EXPECT_EQ(by_time["items"][0]["first_read_time"], Time(5));
  int in_dir3_root14 = 0;
  for (int i = 0; i < kRootFiles; ++i) {
    in_dir3_root14 += i % 7 == 3 && std::to_string(i).rfind("14", 0) == 0;
  }
  json filtered = Get(root_files + "?q=DIR3/ROOT14", run).Json();
  EXPECT_EQ(filtered["total"], in_dir3_root14) << filtered;

  // Search looks at every process and every file, in the server.
  struct Case {
    const char* name;
    std::string query;
    int total;
  } cases[] = {
      {"a file of the last child", "/build/u4999/f3.c", 1},
      {"case is ignored", "/BUILD/U4999/F3.C", 1},
      {"a program name", "cc4998", 1},
      {"a command line piece", "unit10.c", 1},
      {"a pid", std::to_string(kRoot + 7), 1},
      {"a file of the root only", "root1499.h", 1},
      {"LIKE wildcards are literal", "u_99%", 0},
      {"every child writes or reads under /build", "/build/", kChildren},
      {"nothing", "no such text", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Params params{{"q", c.query}, {"limit", "5"}};
    json found =
        Get(base + "/processes?" + httplib::detail::params_to_query_str(params), run).Json();
    EXPECT_EQ(found["total"], c.total) << found.dump().substr(0, 300);
  }
  json file_hit = Get(base + "/processes?q=f3.c&limit=1", run).Json();
  EXPECT_EQ(file_hit["items"][0]["files_matched"], 1);

  // Filters combine with search and with paging; a page past the end still tells the total.
  EXPECT_EQ(Get(base + "/processes?writers=1", run).Json()["total"], kChildren / 2);
  EXPECT_EQ(Get(base + "/processes?writers=1&q=cc4998", run).Json()["total"], 1);
  EXPECT_EQ(Get(base + "/processes?writers=1&q=cc4999", run).Json()["total"], 0);
  json past = Get(base + "/processes?offset=100000", run).Json();
  EXPECT_EQ(past["total"], 5000);
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(Get(base + "/processes?ptgid=1", run).Json()["total"], 0);

  // The session counts processes, not records, and is named by its root.
  json session = Get(base, run).Json();
  EXPECT_EQ(session["process_count"], 5000);
  EXPECT_EQ(session["tree_count"], 1);
  EXPECT_EQ(session["process_records"], 1 + 2 * kChildren);
  EXPECT_EQ(session["root_names"], json::array({"make"}));
}

// A process is shown under the program it ran last; a fork that never exec'd under its parent's.
TEST_P(QueryApiTest, ProcessesAreNamedByTheirLastExec) {
  Account run = Login("alice");
  Upload(
      run,
      {
          Process(run.sid, "FORK", 1, 50, 50, "bash", "/bin/bash", "bash", Time(0)),
          Process(run.sid, "EXEC", 1, 50, 50, "workload", "/opt/workload", "workload x", Time(1)),
          Process(run.sid, "FORK", 50, 50, 51, "workload", "/opt/workload", "workload x", Time(2)),
          Process(run.sid, "EXEC", 50, 50, 51, "sh", "/bin/sh", "sh -c cat", Time(3)),
          Process(run.sid, "EXEC", 50, 50, 51, "cat", "/bin/cat", "cat in.txt", Time(4)),
          Process(run.sid, "FORK", 50, 50, 52, "workload", "/opt/workload", "workload x", Time(5)),
          Process(run.sid, "EXIT", 50, 50, 51, "cat", "/bin/cat", "cat in.txt", Time(6)),
          Process(run.sid, "EXEC", 1, 60, 60, "sort", "/usr/bin/sort", "sort", Time(7)),
      });
  json tree = Get(Base(run) + "/trees/50", run).Json();
  ASSERT_EQ(tree["total"], 3) << tree;
  struct Expected {
    int pid;
    const char* pname;
    const char* cmdline;
    const char* start;
  } expected[] = {{50, "workload", "workload x", "FORK"},
                  {51, "cat", "cat in.txt", "FORK"},
                  {52, "workload", "workload x", "FORK"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].pid);
    EXPECT_EQ(tree["items"][i]["pid"], expected[i].pid);
    EXPECT_EQ(tree["items"][i]["pname"], expected[i].pname);
    EXPECT_EQ(tree["items"][i]["cmdline"], expected[i].cmdline);
    EXPECT_EQ(tree["items"][i]["exec"]["type"], expected[i].start);
  }
  EXPECT_EQ(tree["items"][1]["exit"]["event_time"], Time(6));
  json trees = Get(Base(run) + "/trees", run).Json();
  EXPECT_EQ(trees["items"][0]["root_pname"], "workload");
  EXPECT_EQ(trees["items"][1]["root_pname"], "sort");
  json session = Get(Base(run), run).Json();
  EXPECT_EQ(session["root_names"], json::array({"workload", "sort"}));
  EXPECT_EQ(session["process_count"], 4);
  // Search sees what is shown: "sh" was only a passing exec of pid 51.
  EXPECT_EQ(Get(Base(run) + "/processes?q=sh%20-c", run).Json()["total"], 0);
}

TEST_P(QueryApiTest, SessionsWithoutRecordsAreLeftOutOnRequest) {
  Account empty = Login("alice");
  Account full = Login("alice");
  Account later_empty = Login("alice");
  Upload(full, {Process(full.sid, "EXEC", 1, 5, 5, "true", "/bin/true", "true", Time(0))});
  json all = Get("/tracker/api/sessions", later_empty).Json();
  EXPECT_EQ(all["total"], 3);
  json some = Get("/tracker/api/sessions?with_records=1", later_empty).Json();
  ASSERT_EQ(some["total"], 1) << some;
  EXPECT_EQ(some["items"][0]["sid"], full.sid);
  EXPECT_EQ(Get("/tracker/api/sessions?with_records=maybe", empty).status, 400);
}

TEST_P(QueryApiTest, ExportsASessionOrATreeAsJsonLinesAndCsv) {
  Account run = Login("alice");
  Upload(run,
         {
             Process(run.sid, "EXEC", 1, 7, 7, "build", "/usr/bin/build", "build \"all\"", Time(0)),
             Process(run.sid, "EXEC", 7, 7, 8, "cc", "/usr/bin/cc", "cc a.c", Time(1)),
             Process(run.sid, "EXEC", 1, 9, 9, "idle", "/usr/bin/idle", "idle", Time(2)),
             File(run.sid, "READ", 8, "/src/a,b \"quoted\".c", Time(3)),
             File(run.sid, "WRITE", 8, "/obj/a.o", Time(4)),
             File(run.sid, "READ", 8, "/obj/a.o", Time(5)),
         });
  Reply jsonl = Get(Base(run) + "/export", run);
  ASSERT_EQ(jsonl.status, 200);
  EXPECT_NE(jsonl.disposition.find("quillmark-session-" + std::to_string(run.sid) + ".jsonl"),
            std::string::npos);
  std::vector<json> lines;
  std::istringstream in(jsonl.body);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 4u);  // build (no file), cc with two files, idle (no file)
  EXPECT_EQ(lines[0]["pname"], "build");
  EXPECT_EQ(lines[0]["path"], "");
  EXPECT_EQ(lines[1]["path"], "/obj/a.o");
  EXPECT_EQ(lines[1]["read"], true);
  EXPECT_EQ(lines[1]["written"], true);
  EXPECT_EQ(lines[1]["first_write_time"], Time(4));
  EXPECT_EQ(lines[2]["path"], "/src/a,b \"quoted\".c");
  EXPECT_EQ(lines[3]["pname"], "idle");

  Reply csv = Get(Base(run) + "/export?format=csv&ptgid=7", run);
  ASSERT_EQ(csv.status, 200);
  EXPECT_NE(csv.disposition.find("-tree-7.csv"), std::string::npos);
  const std::string expected_lines[] = {
      "ptgid,pid,ppid,pname,executable,cmdline,uid,start_time,exit_time,path,read,written,"
      "first_read_time,first_write_time,last_write_time",
      "7,7,1,build,/usr/bin/build,\"build \"\"all\"\"\",alice," + Time(0) + ",,,0,0,,,",
      "7,8,7,cc,/usr/bin/cc,cc a.c,alice," + Time(1) + ",,/obj/a.o,1,1," + Time(5) + "," + Time(4) +
          ",",
      "7,8,7,cc,/usr/bin/cc,cc a.c,alice," + Time(1) + ",,\"/src/a,b \"\"quoted\"\".c\",1,0," +
          Time(3) + ",,",
  };
  std::string want;
  for (const auto& line : expected_lines) want += line + "\r\n";
  EXPECT_EQ(csv.body, want);
  EXPECT_EQ(Get(Base(run) + "/export?ptgid=12345", run).status, 404);
  EXPECT_EQ(Get(Base(run) + "/export?format=xml", run).status, 400);
}

// Two builds of one project: a program and files only in each, and a file whose writer changed.
TEST_P(QueryApiTest, ComparesTwoRuns) {
  Account a = Login("alice");
  Account b = Login("alice");
  Upload(a, {
                Process(a.sid, "EXEC", 1, 10, 10, "make", "/usr/bin/make", "make", Time(0)),
                Process(a.sid, "EXEC", 10, 10, 11, "gcc", "/usr/bin/gcc", "gcc", Time(1)),
                Process(a.sid, "EXEC", 10, 10, 12, "strip", "/usr/bin/strip", "strip", Time(2)),
                File(a.sid, "READ", 11, "/src/main.c", Time(3)),
                File(a.sid, "WRITE", 11, "/out/app", Time(3)),
                File(a.sid, "WRITE", 12, "/out/app", Time(4)),
                File(a.sid, "READ", 11, "/src/old.h", Time(3)),
            });
  Upload(b, {
                Process(b.sid, "EXEC", 1, 20, 20, "make", "/usr/bin/make", "make", Time(0)),
                Process(b.sid, "FORK", 20, 20, 21, "make", "/usr/bin/make", "make", Time(1)),
                Process(b.sid, "EXEC", 20, 20, 21, "clang", "/usr/bin/clang", "clang", Time(1)),
                File(b.sid, "READ", 21, "/src/main.c", Time(3)),
                File(b.sid, "WRITE", 21, "/out/app", Time(3)),
                File(b.sid, "READ", 21, "/src/new.h", Time(3)),
            });
  const std::string query =
      "/tracker/api/compare?a=" + std::to_string(a.sid) + "&b=" + std::to_string(b.sid);
  json diff = Get(query, a).Json();
  auto items = [](const json& list) { return list["items"]; };
  EXPECT_EQ(items(diff["programs_only_a"]), json::array({"/usr/bin/gcc", "/usr/bin/strip"}));
  EXPECT_EQ(items(diff["programs_only_b"]), json::array({"/usr/bin/clang"}));
  EXPECT_EQ(diff["files_only_a"]["items"][0]["path"], "/src/old.h");
  EXPECT_EQ(diff["files_only_a"]["items"][0]["a"]["readers"], json::array({"/usr/bin/gcc"}));
  EXPECT_EQ(diff["files_only_b"]["items"][0]["path"], "/src/new.h");
  ASSERT_EQ(diff["files_changed"]["total"], 2) << diff;  // main.c's reader, app's writers
  EXPECT_EQ(diff["files_changed"]["items"][0]["path"], "/out/app");
  EXPECT_EQ(diff["files_changed"]["items"][0]["a"]["writers"],
            json::array({"/usr/bin/gcc", "/usr/bin/strip"}));
  EXPECT_EQ(diff["files_changed"]["items"][0]["b"]["writers"], json::array({"/usr/bin/clang"}));

  json one = Get(query + "&section=programs_only_a&limit=1&offset=1", a).Json();
  EXPECT_EQ(one["programs_only_a"]["total"], 2);
  EXPECT_EQ(one["programs_only_a"]["items"], json::array({"/usr/bin/strip"}));
  EXPECT_FALSE(one.contains("files_changed"));
  EXPECT_EQ(Get(query, a).Json(), Get(query, b).Json());  // both sessions are alice's

  Account bob = Login("bob");
  EXPECT_EQ(Get(query, bob).status, 404);
  EXPECT_EQ(Get("/tracker/api/compare?a=" + std::to_string(a.sid), a).status, 400);
}

TEST_P(QueryApiTest, MalformedParametersAre400AndUnknownPaths404) {
  Account run = Login("alice");
  Upload(run, {Process(run.sid, "EXEC", 1, 5, 5, "true", "/bin/true", "true", Time(0))});
  const std::string base = Base(run);
  for (const std::string& bad : std::vector<std::string>{
           base + "/processes?writers=yes", base + "/processes?ptgid=x",
           base + "/processes?limit=0", base + "/processes/5/files?sort=size",
           base + "/processes/5/files?order=up", base + "/processes?q=" + std::string(1001, 'a'),
           base + "/trees/99999999999", "/tracker/api/compare?a=1&b=zz"}) {
    SCOPED_TRACE(bad.substr(0, 120));
    Reply reply = Get(bad, run);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.Json().contains("error"));
  }
  for (const std::string& missing : std::vector<std::string>{
           base + "/nothing", base + "/trees/abc", std::string("/tracker/api/"),
           base + "/processes/5", "/tracker/api/sessions/1/export"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(Get(missing, run).status, 404);
  }
}

// An export is the same, byte for byte, as it has always been: both forms, of a session and of a
// tree, with quotes, commas, blanks, line breaks and non-ASCII texts, missing and stop-stamped
// times, processes without files and files without a process record.
TEST_P(QueryApiTest, ExportsTheSameBytesAsBefore) {
  std::ifstream in(QM_TEST_DATA_DIR "/server/export_golden.json");
  ASSERT_TRUE(in);
  const json golden = json::parse(in);
  Account run = Login("alice");
  std::vector<json> records;
  for (const auto& r : golden["records"]) {
    if (r[0] == "P") {
      records.push_back(Process(run.sid, r[1].get<std::string>().c_str(), r[2], r[3], r[4], r[5],
                                r[6], r[7], r[8]));
    } else {
      records.push_back(File(run.sid, r[1].get<std::string>().c_str(), r[2], r[3], r[4], r[5]));
    }
  }
  Upload(run, records);
  for (const auto& [query, expected] : golden["exports"].items()) {
    SCOPED_TRACE(query);
    Reply reply = Get(Base(run) + "/export" + query, run);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected.get<std::string>());
  }
}

// A GET sent on a socket of the test's own, whose answer is read only as far as the test wants.
class RawGet {
 public:
  RawGet(int port, const std::string& path, const std::string& token) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // A small receive buffer, so the server soon finds the client slow.
    const int size = 64 << 10;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: Bearer " + token + "\r\n\r\n";
    sent_ = send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  }
  ~RawGet() { Close(); }
  // The first bytes of the answer, waiting at most `timeout` for them.
  std::string ReadSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (!sent_ || poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// Waits until the server's log holds `text`; the log line holding it, or "" after the deadline.
std::string AwaitLogLine(const ServerProcess& server, const std::string& text,
                         std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = server.Log();
    const size_t at = log.find(text);
    if (at != std::string::npos) {
      const size_t start = log.rfind('\n', at);
      return log.substr(start == std::string::npos ? 0 : start + 1,
                        log.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// An export goes out as it is read: its first bytes come while most of it is still unread, and a
// client that leaves ends it, which frees the only request thread for the next request.
TEST_P(QueryApiTest, AClientLeavingMidExportEndsItAndFreesTheRequestThread) {
  Restart({"--threads", "1"});
  Account run = Login("alice");
  UploadBuild(run, 1500, 100);  // about 150,000 lines, some 50 MB of JSON Lines
  {
    RawGet get(server_->port(), Base(run) + "/export", run.token);
    const std::string start = get.ReadSome(std::chrono::seconds(30));
    ASSERT_EQ(start.rfind("HTTP/1.1 200", 0), 0u) << start;
    EXPECT_NE(start.find("Transfer-Encoding: chunked"), std::string::npos) << start;
  }
  const std::string line =
      AwaitLogLine(*server_, "(answer not delivered)", std::chrono::seconds(30));
  ASSERT_NE(line, "") << server_->Log();
  EXPECT_NE(line.find("/export 200"), std::string::npos) << line;
  // What was handed to the connection before the client left: a few buffers, not the export.
  const size_t out = line.find("out=");
  ASSERT_NE(out, std::string::npos) << line;
  EXPECT_LT(std::stoll(line.substr(out + 4)), 20ll << 20) << line;
  Reply me = Get("/tracker/api/me", run);
  EXPECT_EQ(me.status, 200);
}

// SIGTERM ends the server soon, however long the reads in flight would take: here an export
// whose client reads nothing.
TEST_P(QueryApiTest, StoppingCancelsAnExportInFlight) {
  Account run = Login("alice");
  UploadBuild(run, 1500, 100);
  RawGet get(server_->port(), Base(run) + "/export?format=csv", run.token);
  ASSERT_EQ(get.ReadSome(std::chrono::seconds(30)).rfind("HTTP/1.1 200", 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Stop(), 0) << server_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A cancelled request stops the statement it runs, also one in the middle of its rows.
TEST_P(QueryApiTest, ACancelledRequestStopsItsStatements) {
  Account run = Login("alice");
  UploadBuild(run, 300, 50);
  server_.reset();
  auto store = Store::Open(database_->db());
  auto cancel = std::make_shared<Cancellation>();
  Cancellation::Scope scope(cancel);
  int rows = 0;
  EXPECT_THROW(store->ExportRows(static_cast<int32_t>(run.sid), std::nullopt,
                                 [&](const ExportRow&) {
                                   if (++rows == 10) cancel->Cancel();
                                   return true;
                                 }),
               StoreError);
  EXPECT_LT(rows, 300 * 51);
  EXPECT_THROW(store->Compare(static_cast<int32_t>(run.sid), static_cast<int32_t>(run.sid),
                              ComparedList::kFilesChanged, PageRequest()),
               StoreError);
}

// Every row of `path`, page by page: by offset, or by following each page's cursor.
std::vector<int> WalkIds(const std::function<json(const std::string&)>& get,
                         const std::string& path, const char* id, bool keyset) {
  std::vector<int> ids;
  const char* join = path.find('?') == std::string::npos ? "?" : "&";
  std::string next;
  for (int page = 0, offset = 0; page < 1000; ++page) {
    const std::string query =
        path + join + "limit=7" +
        (keyset ? (next.empty() ? "" : "&after=" + next) : "&offset=" + std::to_string(offset));
    const json body = get(query);
    if (!body.contains("items")) {
      ADD_FAILURE() << query << ": " << body;
      break;
    }
    for (const auto& item : body["items"]) ids.push_back(item[id].get<int>());
    offset += 7;
    if (keyset ? body["next"].is_null() : body["items"].empty()) break;
    if (keyset) next = body["next"];
  }
  return ids;
}

// Cursors walk the same rows in the same order as offsets, through ties of start times, processes
// and trees without a start, and filters; the last page says there is no next one.
TEST_P(QueryApiTest, KeysetPagesWalkTheSameRowsAsOffsets) {
  Account run = Login("alice");
  std::vector<json> records;
  for (int tree = 0; tree < 4; ++tree) {
    const int root = 1000 * (tree + 1);
    // Tree 3 is seen only by the exits of its processes: no start time anywhere in it.
    const bool ended_only = tree == 3;
    for (int i = 0; i < 12; ++i) {
      const int pid = root + (i * 7) % 12;                // pids out of start order
      const std::string time = Time(tree * 100 + i / 3);  // three processes per start time
      records.push_back(Process(run.sid, ended_only ? "EXIT" : "EXEC", i == 0 ? 1 : root, root, pid,
                                "p" + std::to_string(pid), "/bin/p", "p", time));
      if (i % 4 == 0)
        records.push_back(File(run.sid, "WRITE", pid, "/out/" + std::to_string(pid), time));
    }
  }
  // A process whose start time is unknown, in tree 1.
  records.push_back(Process(run.sid, "FORK", 1000, 1000, 1500, "late", "/bin/late", "late", ""));
  Upload(run, records);
  const std::string base = Base(run);
  auto get = [&](const std::string& path) { return Get(path, run).Json(); };
  for (const auto& [path, id] :
       std::vector<std::pair<std::string, const char*>>{{base + "/processes", "pid"},
                                                        {base + "/processes?writers=1", "pid"},
                                                        {base + "/processes?q=p10", "pid"},
                                                        {base + "/trees/1000", "pid"},
                                                        {base + "/trees/4000", "pid"},
                                                        {base + "/trees", "ptgid"}}) {
    SCOPED_TRACE(path);
    const std::vector<int> by_offset = WalkIds(get, path, id, false);
    EXPECT_FALSE(by_offset.empty());
    EXPECT_EQ(WalkIds(get, path, id, true), by_offset);
  }
  json all = get(base + "/processes?limit=1000");
  EXPECT_EQ(all["total"], 49);
  EXPECT_TRUE(all["next"].is_null());
  json first = get(base + "/processes?limit=48");
  ASSERT_TRUE(first["next"].is_string()) << first;
  json last = get(base + "/processes?limit=48&after=" + first["next"].get<std::string>());
  EXPECT_EQ(last["total"], 49);
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["items"][0]["pid"], 4011);  // no start: last, by pid
  EXPECT_TRUE(last["items"][0]["exec"].is_null());
  EXPECT_TRUE(last["next"].is_null());
  // A cursor and an offset together: the offset counts from the cursor.
  json ten = get(base + "/processes?limit=10");
  json skipped = get(base + "/processes?limit=2&offset=3&after=" + ten["next"].get<std::string>());
  ASSERT_EQ(skipped["items"].size(), 2u) << skipped;
  EXPECT_EQ(skipped["items"][0]["pid"], all["items"][13]["pid"]);
  EXPECT_EQ(skipped["items"][1]["pid"], all["items"][14]["pid"]);

  // Anything but a cursor of the same listing is a 400 that says so.
  const std::string tree_cursor = get(base + "/trees?limit=1")["next"];
  for (const std::string& bad :
       std::vector<std::string>{"not-a-cursor!", "", "WyJwIiwgbnVsbF0",  // ["p", null]
                                "WyJwIixudWxsLDk5OTk5OTk5OTk5XQ",        // ["p",null,99999999999]
                                "e30",                                   // {}
                                tree_cursor, std::string(3000, 'A')}) {
    SCOPED_TRACE(bad.substr(0, 40));
    Reply reply = Get(base + "/processes?after=" + bad, run);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.Json()["error"], "after is not a cursor of this listing");
  }
}

// The file view: who read or wrote a path, or any path under a folder, page by page.
TEST_P(QueryApiTest, FileViewListsTheProcessesThatTouchedAPathOrAFolder) {
  Account run = Login("alice");
  UploadBuild(run, 30, 5);
  // cc1 101 reads header_0.h again later and rewrites its object.
  Upload(run, {File(run.sid, "READ", 101, "/usr/include/project/header_0.h", Time(5000)),
               File(run.sid, "WRITE", 101, "/build/unit1.o", Time(6000), 1)});
  const std::string files = Base(run) + "/files?";
  auto walk = [&](const std::string& query) {
    std::vector<json> items;
    std::string next;
    for (int page = 0; page < 100; ++page) {
      json body =
          Get(files + query + "&limit=7" + (next.empty() ? "" : "&after=" + next), run).Json();
      EXPECT_TRUE(body.contains("items")) << body;
      for (auto& item : body["items"]) items.push_back(item);
      if (!body["next"].is_string()) break;
      next = body["next"];
    }
    return items;
  };

  const auto header = walk("path=/usr/include/project/header_3.h");
  ASSERT_EQ(header.size(), 30u);
  for (int c = 1; c <= 30; ++c) {
    const json& use = header[c - 1];
    SCOPED_TRACE(c);
    EXPECT_EQ(use["pid"], 100 + c);
    EXPECT_EQ(use["ptgid"], 100);
    EXPECT_EQ(use["pname"], "cc1");
    EXPECT_EQ(use["path"], "/usr/include/project/header_3.h");
    EXPECT_EQ(use["read"], true);
    EXPECT_EQ(use["written"], false);
    EXPECT_EQ(use["first_read_time"], Time(c));
  }
  const auto object = walk("path=/build/unit1.o");
  ASSERT_EQ(object.size(), 1u);
  EXPECT_EQ(object[0]["first_write_time"], Time(1));
  EXPECT_EQ(object[0]["last_write_time"], Time(6000));

  // A folder, with or without its final separator: every path under it, by path and then pid.
  const auto headers = walk("folder=/usr/include/project");
  ASSERT_EQ(headers.size(), 150u);
  EXPECT_EQ(headers[0]["path"], "/usr/include/project/header_0.h");
  EXPECT_EQ(headers[0]["first_read_time"], Time(1));  // the earliest of pid 101's two reads
  EXPECT_EQ(headers[149]["path"], "/usr/include/project/header_4.h");
  EXPECT_EQ(headers[149]["pid"], 130);
  EXPECT_EQ(walk("folder=/build/").size(), 30u);
  json folder = Get(files + "folder=/usr/include/proj", run).Json();
  EXPECT_EQ(folder["folder"], "/usr/include/proj/");
  EXPECT_TRUE(folder["items"].empty());  // a folder is not a prefix of a name
  json nothing = Get(files + "path=/nowhere", run).Json();
  EXPECT_TRUE(nothing["items"].empty());
  EXPECT_TRUE(nothing["next"].is_null());

  const std::string process_cursor = Get(Base(run) + "/processes?limit=1", run).Json()["next"];
  for (const std::string& bad :
       {std::string(""), std::string("path=/a&folder=/b"), std::string("path="),
        "path=/a&after=" + process_cursor, std::string("path=/a&after=xyz!"),
        std::string("path=/a&limit=0"), std::string("folder=")}) {
    SCOPED_TRACE(bad.substr(0, 60));
    Reply reply = Get(files + bad, run);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.Json().contains("error"));
  }
  EXPECT_EQ(Get(files + "path=/build/unit1.o", Login("bob")).status, 404);
}

// The timeline: file activity counted in buckets of time, and the processes as bars, paged.
TEST_P(QueryApiTest, TimelineCountsFileActivityAndPagesProcessBars) {
  Account run = Login("alice");
  const std::string timeline = Base(run) + "/timeline";
  json empty = Get(timeline, run).Json();
  EXPECT_TRUE(empty["activity"]["from"].is_null()) << empty;
  EXPECT_TRUE(empty["activity"]["buckets"].empty());

  // Process c runs from second c to second c + 5 and reads c % 3 + 1 files and writes one, all
  // in its first second.
  std::vector<json> records;
  int reads_in[60] = {};
  for (int c = 0; c < 60; ++c) {
    const int pid = 200 + c;
    records.push_back(
        Process(run.sid, "EXEC", 1, 200, pid, "job", "/bin/job", "job", Time(c * 1000)));
    records.push_back(
        Process(run.sid, "EXIT", 1, 200, pid, "job", "/bin/job", "job", Time(c * 1000 + 5000)));
    for (int r = 0; r <= c % 3; ++r) {
      records.push_back(File(run.sid, "READ", pid, "/in/" + std::to_string(r), Time(c * 1000 + 1)));
    }
    reads_in[c] = c % 3 + 1;
    records.push_back(File(run.sid, "WRITE", pid, "/out/" + std::to_string(c), Time(c * 1000 + 2)));
  }
  Upload(run, records);

  struct Case {
    std::string query;
    int64_t bucket_seconds;
    std::string from;
    int first_second;  // of the first bucket
    size_t buckets;
  } cases[] = {
      {"?buckets=6", 10, "2026-01-01T10:00:00Z", 0, 6},
      {"?buckets=1000", 1, "2026-01-01T10:00:00Z", 0, 60},
      {"?buckets=7", 9, "2026-01-01T10:00:00Z", 0, 7},
      {"?from=2026-01-01T10:00:30.5Z&to=2026-01-01T10:00:39&buckets=10", 1, "2026-01-01T10:00:30Z",
       30, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json body = Get(timeline + c.query, run).Json();
    const json& activity = body["activity"];
    ASSERT_EQ(activity["bucket_seconds"], c.bucket_seconds) << body.dump().substr(0, 400);
    EXPECT_EQ(activity["from"], c.from);
    ASSERT_EQ(activity["buckets"].size(), c.buckets);
    for (size_t b = 0; b < c.buckets; ++b) {
      int reads = 0, writes = 0;
      for (int64_t s = 0; s < c.bucket_seconds; ++s) {
        const int64_t second = c.first_second + static_cast<int64_t>(b) * c.bucket_seconds + s;
        if (second < 60) {
          reads += reads_in[second];
          ++writes;
        }
      }
      EXPECT_EQ(activity["buckets"][b], json::array({reads, writes})) << b;
    }
  }

  // The bars: every process once, in start order, with its start and end.
  std::vector<int> pids;
  std::string next;
  for (int page = 0; page < 10; ++page) {
    json body = Get(timeline + "?limit=25" + (next.empty() ? "" : "&after=" + next), run).Json();
    for (const auto& bar : body["processes"]["items"]) {
      const int c = bar["pid"].get<int>() - 200;
      EXPECT_EQ(bar["start"], Time(c * 1000));
      EXPECT_EQ(bar["end"], Time(c * 1000 + 5000));
      pids.push_back(bar["pid"]);
    }
    EXPECT_EQ(body["processes"]["total"], 60);
    if (!body["processes"]["next"].is_string()) break;
    next = body["processes"]["next"];
  }
  ASSERT_EQ(pids.size(), 60u);
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));

  for (const char* bad :
       {"?buckets=0", "?buckets=1001", "?from=yesterday",
        "?from=2026-01-01T10:00:30&to=2026-01-01T10:00:29", "?after=nope", "?ptgid=x"}) {
    SCOPED_TRACE(bad);
    Reply reply = Get(timeline + bad, run);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.Json().contains("error"));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, QueryApiTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
