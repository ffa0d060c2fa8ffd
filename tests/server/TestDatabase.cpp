/*
 * Gives a test its own database, as a SQLite path or as a newly created PostgreSQL database. The
 * PostgreSQL branch reports its failures through skip_reason_, so a test can skip instead of
 * failing. A non-empty name_ means that a database was created, and the destructor drops only
 * then.
 */
#include "TestDatabase.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Runs one command on the maintenance database; the error text, empty on success.
std::string AdminCommand(const std::string& uri, const std::string& command) {
  Conn conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  // Replaces libpq's default processor, which would print notices to standard error.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), command.c_str()),
                                                       &PQclear);
  // CREATE and DROP DATABASE return no rows; a command that did would count as failed here.
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return PQerrorMessage(conn.get());
  return {};
}

}  // namespace

TestDatabase::TestDatabase(const std::string& kind, const std::string& folder) {
  if (kind == "sqlite") {
    db_ = folder + "/store/quillmark.db";
    std::filesystem::create_directories(folder + "/store");
    return;
  }
  const char* state = getenv("QM_TEST_PG_STATE");
  if (!state) {
    skip_reason_ = "QM_TEST_PG_STATE is not set (run through ctest, which starts the cluster)";
    return;
  }
  std::ifstream skip(std::string(state) + "/skip");
  if (skip) {
    std::getline(skip, skip_reason_);
    return;
  }
  std::ifstream url(std::string(state) + "/url");
  if (!(url >> admin_uri_)) {
    skip_reason_ = std::string("no PostgreSQL cluster URI in ") + state + "/url";
    return;
  }
  // The process id separates test processes running side by side, the counter the objects within
  // one: qm_test_4711_0, then qm_test_4711_1.
  static std::atomic<int> counter{0};
  // Digits only, so the name needs no quoting.
  name_ = "qm_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string error = AdminCommand(admin_uri_, "CREATE DATABASE " + name_);
  if (!error.empty()) {
    skip_reason_ = "cannot create a test database: " + error;
    // Nothing was created, so the destructor must find no name to drop.
    name_.clear();
    return;
  }
  // Only the part after the last slash changes: a URI ending in /postgres ends in /qm_test_4711_0
  // instead.
  auto slash = admin_uri_.rfind('/');
  db_ = admin_uri_.substr(0, slash + 1) + name_;
}

TestDatabase::~TestDatabase() {
  if (!name_.empty())
    AdminCommand(admin_uri_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}
