// The admin tool's view of the table known_ips (store/known_ip_table.h): the
// entries one by one, and the figures of stats.
//
// Both are reads (in WAL mode never waiting for the service's writes), in
// byte order of scope, then address.  A NULL ip or scope, which only another
// program could have written, is read as nullopt rather than failing the
// whole listing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/status.h"
#include "store/known_ip_table.h"

namespace ferro::admin {

using EntryRow = KnownIPTable::Entry;
using ScopeFigures = KnownIPTable::ScopeFigures;

struct Stats {
  std::vector<ScopeFigures> scopes;  // those with at least one entry
  int64_t databaseBytes = 0;         // pages in use times the page size
  int64_t walBytes = 0;              // the write-ahead log file (0 when absent)

  int64_t entries() const;
  // Over every scope; nullopt when there is no entry.
  std::optional<int64_t> oldestReport() const;
  std::optional<int64_t> newestReport() const;
};

Result<Stats> readStats(KnownIPTable& table);

}  // namespace ferro::admin
