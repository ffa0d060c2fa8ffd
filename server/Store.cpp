/*
 * Chooses the storage backend by URI prefix.
 */
#include "Store.h"

#include "PgStore.h"
#include "SqliteStore.h"

std::unique_ptr<Store> Store::Open(const std::string& db) {
  if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) {
    return std::make_unique<PgStore>(db);
  }
  return std::make_unique<SqliteStore>(db);
}
