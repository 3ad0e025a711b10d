// Known-IP store: the table known_ips in one SQLite database (WAL mode).
//
// openStore() starts the expiry loop (expiry.h) on its own thread.  After
// Close() every operation fails with "sql: database is closed".  All
// operations are safe to call from many threads at once.  The operations
// log nothing; only the expiry loop logs.
// The onEvict hook (may be empty) runs on the loop's thread, at most once per
// pass; the next pass waits for it.  It logs its own failure and returns it;
// after a failed rewrite every pass calls it again until one succeeds.
// Every entry whose upsert committed after a pass's check is counted by the
// next check, so a new address reaches its file at the latest with the first
// pass that starts after UpsertIP returned.  Errors read as SQLite's text for the
// result code, its latest message when different, and the code, e.g.
// "database is locked (5) (SQLITE_BUSY)".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/duration.h"
#include "core/status.h"
#include "store/loop_watcher.h"
#include "store/scope_listing.h"

namespace ferro {

// Scope -> the scope's address texts.
using ScopeMap = std::unordered_map<std::string, std::vector<std::string>>;

// Rewrites the scope files; reports its own failure and returns it.
using EvictHook = std::function<Status()>;

class LoopClock;    // expiry.h

// Test seams.  Production uses the defaults: the system wall clock, the
// system's monotonic clock and a period of 60 seconds; the service adds a
// watcher.
struct StoreOptions {
  // Whole seconds since the Unix epoch, rounded down.
  std::function<int64_t()> wallClock;
  std::shared_ptr<LoopClock> loopClock;
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  // Told what the expiry loop does (the service's watchdog); may be null,
  // else must outlive the store.
  LoopWatcher* watcher = nullptr;
};

class Store {
 public:
  // Opens or creates the database at `path` and the table, and starts the
  // expiry loop, which deletes entries last seen more than `ttl` ago.
  static Result<std::unique_ptr<Store>> openStore(const std::string& path, Duration ttl,
                                                  EvictHook onEvict,
                                                  StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records one report of `ip` for `scope` (its own transaction): a new
  // entry is first and last seen now, a known one is last seen now.
  Status UpsertIP(std::string_view ip, std::string_view scope);
  // Every entry grouped by scope, in the order SQLite yields them.
  Result<ScopeMap> AllIPs();
  // The same statement, rows and errors as AllIPs(), in the compact form the
  // output writer uses (scope_listing.h), scopes sorted.
  Result<ScopeListing> ListAllIPs();
  // Stops the expiry loop (waiting for a pass and its hook in progress),
  // then closes the connections; a second Close() does nothing and returns
  // no error.
  Status Close();

 private:
  // Tests and benchmarks run a pass of the expiry loop without waiting for
  // its period (tests/store/store_test_peer.h).
  friend class StoreTestPeer;
  void runExpiryPass();

  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferro
