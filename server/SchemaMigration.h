// Brings a database's schema up to the newest of a store's migrations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "SqlStore.h"
#include "Store.h"

// Runs, inside the caller's open transaction on `db`, every migration of `migrations` (in order;
// migration i takes the schema from version i to i + 1) that the schema_version table does not
// list yet, and records each. Throws StoreError when the database is newer than the list, or as
// the connection throws; the caller rolls back.
template <typename Connection, size_t N>
void MigrateSchema(Connection& db, const char* const (&migrations)[N]) {
  db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  auto rows = db.Run("SELECT MAX(version) FROM schema_version", {});
  int64_t version = 0;
  if (auto* v = std::get_if<int64_t>(&rows[0][0])) version = *v;
  const auto latest = static_cast<int64_t>(N);
  if (version > latest) {
    throw StoreError("database schema version " + std::to_string(version) +
                     " is newer than this server knows (" + std::to_string(latest) + ")");
  }
  for (int64_t v = version; v < latest; ++v) {
    db.Exec(migrations[v]);
    db.Run("INSERT INTO schema_version (version) VALUES ($1)", {v + 1});
  }
}
