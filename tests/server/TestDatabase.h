// A fresh, empty database for one test: a SQLite file in the test's folder, or a new database in
// the throwaway PostgreSQL cluster that the ctest fixture started (its URI in
// $QM_TEST_PG_STATE/url). Dropped again at the end. Not thread-safe.
#pragma once

#include <string>

class TestDatabase {
 public:
  // kind: "sqlite" or "postgres". When no database can be had, skip_reason() says why.
  TestDatabase(const std::string& kind, const std::string& folder);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& db() const { return db_; }  // the --db value
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::string db_;
  std::string admin_uri_;  // postgres: the cluster's maintenance database
  std::string name_;       // postgres: the database made for this test
  std::string skip_reason_;
};
