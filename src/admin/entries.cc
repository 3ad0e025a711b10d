// The figures of stats, read from the table and summed over the scopes.
#include "admin/entries.h"

#include <algorithm>
#include <utility>

namespace ferro::admin {

// Zero when no scope has an entry.
int64_t Stats::entries() const {
  int64_t n = 0;
  for (const ScopeFigures& s : scopes) n += s.entries;
  return n;
}

std::optional<int64_t> Stats::oldestReport() const {
  // Each listed scope has at least one entry, so no scopes means no entry at all.
  if (scopes.empty()) return std::nullopt;
  return std::min_element(
             scopes.begin(), scopes.end(),
             [](const auto& a, const auto& b) { return a.oldestReport < b.oldestReport; })
      ->oldestReport;
}

std::optional<int64_t> Stats::newestReport() const {
  if (scopes.empty()) return std::nullopt;
  return std::max_element(
             scopes.begin(), scopes.end(),
             [](const auto& a, const auto& b) { return a.newestReport < b.newestReport; })
      ->newestReport;
}

std::optional<int64_t> Stats::nextExpiry() const {
  // With no recorded TTL no expiry can be computed, even when there are entries.
  if (scopes.empty() || !ttlSeconds) return std::nullopt;
  // For example, an earliest last report at 1000 with a TTL of 3600 gives an expiry at 4600.
  return std::min_element(
             scopes.begin(), scopes.end(),
             [](const auto& a, const auto& b) { return a.earliestLastSeen < b.earliestLastSeen; })
             ->earliestLastSeen +
         *ttlSeconds;
}

// Stops at the first read that fails and returns its error, so no partly filled figures are
// returned.
Result<Stats> readStats(KnownIPTable& table) {
  Stats stats;
  Result<std::vector<ScopeFigures>> scopes = table.scopeFigures();
  if (!scopes) return scopes.error();
  stats.scopes = std::move(*scopes);
  Result<int64_t> bytes = table.databaseBytes();
  if (!bytes) return bytes.error();
  stats.databaseBytes = *bytes;
  stats.walBytes = table.walBytes();
  // Pairs each settings key with the Stats member it fills; a key the service never wrote leaves
  // nullopt.
  struct Setting {
    const char* key;
    std::optional<int64_t> Stats::*field;
  };
  for (const Setting& s : {Setting{"ttl_seconds", &Stats::ttlSeconds},
                           Setting{"last_publish_ok", &Stats::lastPublishOk},
                           Setting{"failed_publish_runs", &Stats::failedPublishRuns}}) {
    Result<std::optional<int64_t>> value = table.setting(s.key);
    if (!value) return value.error();
    stats.*s.field = *value;
  }
  // A file without the companion's tables (or that another layout refuses)
  // simply has no companion figures.
  Result<SyncFigures> sync = readSyncFigures(table.fileName(), Env::real());
  // An error from the companion's figures fails the whole of stats and metrics.
  if (!sync) return sync.error();
  stats.sync = *sync;
  return stats;
}

}  // namespace ferro::admin
