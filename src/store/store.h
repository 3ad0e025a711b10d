// Known-IP store: the table known_ips in one SQLite database (WAL mode).
//
// openStore() starts the expiry loop (expiry.h) on its own thread.  After
// Close() every operation fails with "sql: database is closed".  All
// operations are safe to call from many threads at once.  The operations
// log nothing; only the expiry loop logs.
// The onEvict hook (may be empty) runs on the loop's thread, at most once per
// pass, with the store itself; the next pass waits for it.  It logs its own
// failure and returns it; after a failed rewrite every pass calls it again
// until one succeeds.
// Every entry whose upsert committed after a pass's check is counted by the
// next check, so a new address reaches its file at the latest with the first
// pass that starts after UpsertIP returned.  Errors read as SQLite's text for
// the result code, its latest message when different, and the code, e.g.
// "database is locked (5) (SQLITE_BUSY)".  Programs beside the service reach
// the table through KnownIPTable (known_ip_table.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/env.h"
#include "core/status.h"
#include "store/loop_watcher.h"
#include "store/scope_listing.h"

namespace ferro {

class Store;

// Rewrites the scope files from `store` (the store whose loop calls it);
// reports its own failure and returns it.
using EvictHook = std::function<Status(Store& store)>;

// What the store takes from its surroundings.  The service keeps the
// defaults but for the watcher: the real Env and a period of 60 seconds.
struct StoreOptions {
  // The wall clock entry times are read from, the monotonic clock and the
  // waits the expiry loop keeps its schedule on, and the loop's thread.
  // Must outlive the store.
  Env* env = &Env::real();
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  // Told what the expiry loop does (the service's watchdog); may be null,
  // else must outlive the store.
  LoopWatcher* watcher = nullptr;
};

// What became of one report.
enum class UpsertOutcome {
  kStored,   // a new entry, or a known one last seen now
  kRevoked,  // skipped: the address is revoked for the scope or every scope
};

class Store {
 public:
  // Opens or creates the database at `path`, brings it to this system's
  // layout (store/layout.h; a refused file fails here, before any thread
  // starts), records `ttl` in its settings, and starts the expiry loop,
  // which deletes entries last seen more than `ttl` ago.
  static Result<std::unique_ptr<Store>> openStore(const std::string& path, Duration ttl,
                                                  EvictHook onEvict, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records one report of `ip` for `scope` (one statement, its own
  // transaction): a new entry is first and last seen now, a known one is
  // last seen now, and an address revoked for the scope at this moment is
  // not stored (`outcome`, when given, says which).
  Status UpsertIP(std::string_view ip, std::string_view scope, UpsertOutcome* outcome = nullptr);
  // Records in the file's settings the outcome of a publishing run: the
  // time of the last success, and the failed runs since.
  Status RecordPublishing(bool succeeded);
  // Every entry grouped by scope (scope_listing.h): scopes in byte order,
  // each scope's addresses in the order SQLite yields the rows.  A NULL ip
  // or scope, which only another program could have stored, fails it.
  Result<ScopeListing> AllIPs();
  // Stops the expiry loop (waiting for a pass and its hook in progress),
  // then closes the connections; a second Close() does nothing and returns
  // no error.
  Status Close();

 private:
  // Runs a pass of the expiry loop at once, without waiting for its period;
  // defined by the code that needs it.
  friend class StorePeer;
  void runExpiryPass();

  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferro
