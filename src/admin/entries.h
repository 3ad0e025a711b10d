// Reading the table known_ips for the admin tool: the entries one by one,
// and the figures per scope.
//
// Both are reads (one statement each, in WAL mode never waiting for the
// service's writes), in byte order of scope, then address.  A NULL ip or
// scope, which only another program could have written, is read as nullopt
// rather than failing the whole listing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace ferro::sqlite {
class Database;
}

namespace ferro::admin {

struct EntryRow {
  std::optional<std::string_view> ip;     // valid during the callback only
  std::optional<std::string_view> scope;
  int64_t firstSeen = 0;  // Unix seconds
  int64_t lastSeen = 0;
};

// Calls `each` for every entry (of `scope` only, when given); stops at the
// first failure, its own or the callback's.
Status forEachEntry(sqlite::Database& db, const std::optional<std::string>& scope,
                    const std::function<Status(const EntryRow&)>& each);

struct ScopeFigures {
  std::optional<std::string> scope;
  int64_t entries = 0;
  int64_t oldestReport = 0;  // the earliest first_seen: the oldest report on record
  int64_t newestReport = 0;  // the latest last_seen
};

struct Stats {
  std::vector<ScopeFigures> scopes;  // those with at least one entry
  int64_t databaseBytes = 0;         // pages in use times the page size
  int64_t walBytes = 0;              // the write-ahead log file (0 when absent)

  int64_t entries() const;
  // Over every scope; nullopt when there is no entry.
  std::optional<int64_t> oldestReport() const;
  std::optional<int64_t> newestReport() const;
};

Result<Stats> readStats(sqlite::Database& db);

}  // namespace ferro::admin
