// A local database file of the layout the companion reads, made the way
// the service makes it.
#pragma once

#include <filesystem>
#include <string>

#include "raw_db.h"
#include "store/schema.h"
#include "store/sync_schema.h"

namespace ferro::sync::testing {

// A fresh file at `path` with the service's tables (layout 2) and `ttl`
// recorded as the service records it.
inline void makeLocalFile(const std::string& path, int64_t ttlSeconds) {
  std::filesystem::remove(path);
  ferro::testing::RawDB db(path);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec(kCreateTableSQL);
  db.exec(
      "CREATE TABLE ferro_settings (key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
      "CREATE TABLE ferro_revocations (ip TEXT NOT NULL, scope TEXT NOT NULL, issued INTEGER NOT "
      "NULL, until INTEGER, lifted INTEGER, PRIMARY KEY (ip, scope));");
  db.exec(kSyncLayoutStepSQL);
  db.exec("INSERT INTO ferro_settings VALUES ('ttl_seconds', " + std::to_string(ttlSeconds) + ")");
}

}  // namespace ferro::sync::testing
