// SyncTable: the local file as the companion (ferrowick_sync) reaches it,
// beside the running service.
//
// The companion keeps, in tables of its own (layout version 2), its record
// of what the shared database is known to hold for each entry and
// revocation (after a push committed there, or after a pull applied here),
// its pull position and its figures.  A local change is an entry whose
// times differ from that record, found by comparing the two tables in one
// read transaction: no trigger runs in the service's upserts.
//
// Write transactions are short (a batch of at most 500 rows, cut at 20 ms),
// so the service's own upserts never wait long; every time a transaction
// needs is read after it has begun (it holds the write lock then), so no
// other writer can come between the reading and the write.  A file whose
// layout lacks the companion's tables is refused: the service of this
// release migrates it at its start.  All operations are for one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/status.h"

namespace ferro {

namespace sqlite {
class Conn;
}

// One entry, with its times in Unix seconds.
struct SyncEntry {
  std::string ip;
  std::string scope;
  int64_t lastSeen = 0;
  int64_t firstSeen = 0;
};

// One revocation record (scope '' = every scope; until unset = until
// lifted; lifted set once lifted) and the host of its latest action.
struct SyncRevocation {
  std::string ip;
  std::string scope;
  int64_t issued = 0;
  std::string host;
  std::optional<int64_t> until;
  std::optional<int64_t> lifted;
};

// Where the last pull stopped (see sync/shared_db.h).
struct SyncPosition {
  std::string snapshot;
  std::string systemId;
  int64_t timeline = 0;
};

// The companion's figures, for the admin tool's stats and metrics.
struct SyncFigures {
  bool present = false;      // the file has the companion's tables
  int64_t lastExchange = 0;  // Unix seconds of the last successful exchange, 0 never
  int64_t rowsPushed = 0;
  int64_t rowsPulled = 0;
  int64_t lagSeconds = 0;   // age of the oldest local change not yet pushed
  int64_t pendingRows = 0;  // local changes not yet pushed
};

class SyncTable {
 public:
  // Opens an existing file read-write (read-only for figures() alone);
  // refuses a file that lacks the companion's tables.
  static Result<std::unique_ptr<SyncTable>> open(const std::string& path, Env& env,
                                                 bool readOnly = false);
  ~SyncTable();
  SyncTable(const SyncTable&) = delete;
  SyncTable& operator=(const SyncTable&) = delete;

  // The TTL the service recorded at its start, in seconds.
  Result<int64_t> ttlSeconds();

  // Every local change not older than now - ttl, in key order, read in one
  // read transaction and handed to `each` in chunks of `chunk`.
  Status forEachChange(int64_t ttl, size_t chunk,
                       const std::function<Status(std::vector<SyncEntry>&)>& each);
  // Records that the shared database took `rows` (after its COMMIT).
  Status recordPushed(std::span<const SyncEntry> rows, int64_t written);

  // Applies pulled rows from the front of `rows`: inserts absent ones with
  // first_seen = the lesser of the pulled value and now, raises last_seen of
  // present ones, skips rows older than now - ttl and revoked ones.  Stops
  // after 500 rows or 20 ms; returns how many rows it took (the caller
  // calls again with the rest).  `position` is stored in the same
  // transaction when the rows taken are the last of the pull.
  struct Applied {
    size_t taken = 0;
    int64_t changed = 0;
  };
  Result<Applied> applyPulled(std::span<const SyncEntry> rows, int64_t ttl,
                              const std::optional<SyncPosition>& position);

  // Local revocation records that differ from what was last exchanged;
  // their host is `host`.
  Result<std::vector<SyncRevocation>> revocationChanges(const std::string& host);
  Status recordRevocationsPushed(std::span<const SyncRevocation> records);
  // Applies pulled records that win over the local ones (later action by
  // (time, host); a revocation wins a tie) and removes the entries of those
  // in force, in one transaction.  When `complete`, the records are every
  // one the shared database holds: exchanged records it no longer has were
  // purged there and go here too.  Returns the entries removed.
  Result<int64_t> applyPulledRevocations(std::span<const SyncRevocation> records,
                                         const std::string& host, bool complete);

  Result<std::optional<SyncPosition>> position();
  // Unix seconds of the last pull that completed, 0 never.
  Result<int64_t> lastPull();
  // Notes a successful exchange now (and the pull's end when `pulled`).
  Status recordExchange(bool pulled);
  // Forgets every record of what was exchanged (the shared server changed):
  // every local entry and revocation goes out again.
  Status forgetExchanged();
  // Drops the record of entries older than now - ttl (never pushed again).
  Status forgetExpired(int64_t ttl);

  Result<SyncFigures> figures();

 private:
  SyncTable(std::unique_ptr<sqlite::Conn> reader, std::unique_ptr<sqlite::Conn> writer, Env& env);
  Status inWrite(const std::function<Status(int64_t now)>& body);
  Status addCounter(const char* key, int64_t n);
  Status storePosition(const SyncPosition& position, int64_t now);
  Result<bool> localRevocationWins(const SyncRevocation& r, const std::string& host);
  Result<int64_t> applyRevocation(const SyncRevocation& r, int64_t now);
  Status dropPurgedRevocations(std::vector<std::pair<std::string, std::string>> kept);

  std::unique_ptr<sqlite::Conn> reader_;
  std::unique_ptr<sqlite::Conn> writer_;
  Env& env_;
};

// Reads the companion's figures from the file at `path` without changing
// it (the admin tool); `present` false when the file has no companion
// tables.
Result<SyncFigures> readSyncFigures(const std::string& path, Env& env);

}  // namespace ferro
