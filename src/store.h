// Known-IP store: the table known_ips in one SQLite database (WAL mode).
//
// openStore() opens or creates the database and the table and starts the
// expiry loop (expiry.h) on its own thread.  UpsertIP() records one report of
// an address for a scope; AllIPs() reads every entry grouped by scope, in the
// order SQLite yields them; Close() stops the loop (waiting for a pass and its
// hook in progress), then closes the connections.  After Close() every
// operation fails with "sql: database is closed"; a second Close() does
// nothing and returns no error.  All operations are safe to call from many
// threads at once.  The operations log nothing; only the expiry loop logs.
// The onEvict hook (may be empty) runs on the loop's thread, at most once per
// pass; the next pass waits for it.  Errors read as SQLite's text for the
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

#include "config.h"
#include "status.h"

namespace ferro {

// Scope -> the scope's address texts.
using ScopeMap = std::unordered_map<std::string, std::vector<std::string>>;

// Test seams.  Production uses the defaults: the system wall clock and a
// period of 60 seconds.
struct StoreOptions {
  // Whole seconds since the Unix epoch, rounded down.
  std::function<int64_t()> wallClock;
  std::chrono::nanoseconds period = std::chrono::seconds(60);
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> openStore(const std::string& path, Duration ttl,
                                                  std::function<void()> onEvict,
                                                  StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status UpsertIP(std::string_view ip, std::string_view scope);
  Result<ScopeMap> AllIPs();
  Status Close();

  // One pass of the expiry loop (delete the expired entries, then call the
  // hook if any were deleted or any entry is less than a minute old) and its
  // deletion step, which returns the number deleted (0 on failure).  The
  // loop calls them; public so tests can run a pass without waiting.
  void evictAndWrite();
  int64_t evictExpired();

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  void evictionLoop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferro
