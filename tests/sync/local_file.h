// A local database file as the service leaves it at its start: migrated to
// the current layout, its TTL recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/layout.h"
#include "store/sqlite_conn.h"

namespace ferro::sync::testing {

inline void makeLocalFile(const std::string& path, int64_t ttlSeconds) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto conn = sqlite::Conn::open(path, sqlite::OpenMode::kCreate);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Status s = migrateForService(**conn, currentLayout(), ttlSeconds);
  ASSERT_TRUE(s.ok()) << s.error().message();
}

}  // namespace ferro::sync::testing
