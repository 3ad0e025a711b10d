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
#include "store/sync_table.h"

namespace ferro::admin {

using EntryRow = KnownIPTable::Entry;
using ScopeFigures = KnownIPTable::ScopeFigures;

struct Stats {
  std::vector<ScopeFigures> scopes;  // those with at least one entry
  int64_t databaseBytes = 0;         // pages in use times the page size
  int64_t walBytes = 0;              // the write-ahead log file (0 when absent)
  // What the service recorded in the file (nullopt when it has not).
  std::optional<int64_t> ttlSeconds;         // its -ttl
  std::optional<int64_t> lastPublishOk;      // its last successful publishing run
  std::optional<int64_t> failedPublishRuns;  // failed runs since
  // What the companion (ferrowick_sync) recorded; shown once it has
  // exchanged at least once.
  SyncFigures sync;
  bool syncShown() const { return sync.present && sync.lastExchange > 0; }

  int64_t entries() const;
  // Over every scope; nullopt when there is no entry.
  std::optional<int64_t> oldestReport() const;
  std::optional<int64_t> newestReport() const;
  // When the first entry passes its TTL: the earliest last report plus the
  // service's TTL; nullopt without an entry or a recorded TTL.
  std::optional<int64_t> nextExpiry() const;
};

Result<Stats> readStats(KnownIPTable& table);

}  // namespace ferro::admin
