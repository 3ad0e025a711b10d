// Internals of the known-IP store shared by store.cc and expiry.cc: the SQL
// texts, the wall-clock helpers and the store record itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/duration.h"
#include "store/sqlite_pool.h"
#include "store/store.h"

namespace ferro {

// The table; run on every start.  Keep the text byte for byte: SQLite
// records the layout in the database as written here, and files made by
// earlier releases carry that record.
inline constexpr char kCreateTableSQL[] =
    "\n\t\tCREATE TABLE IF NOT EXISTS known_ips (\n"
    "\t\t\tip         TEXT,\n"
    "\t\t\tscope      TEXT,\n"
    "\t\t\tlast_seen  INTEGER NOT NULL,\n"
    "\t\t\tfirst_seen INTEGER NOT NULL,\n"
    "\t\t\tPRIMARY KEY (ip, scope)\n"
    "\t\t)";

// Parameters: ip, scope, now, now.
inline constexpr char kUpsertSQL[] =
    "\n\t\tINSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?, ?, ?, ?)"
    "\n\t\tON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen";

inline constexpr char kListSQL[] = "SELECT ip, scope FROM known_ips";
inline constexpr char kDeleteExpiredSQL[] = "DELETE FROM known_ips WHERE last_seen < ?";
inline constexpr char kCountRecentSQL[] = "SELECT COUNT(*) FROM known_ips WHERE first_seen > ?";

// An entry first seen less than this many seconds before a pass is new.
inline constexpr int64_t kRecentWindowSeconds = 60;

// A wall-clock reading split into whole seconds since the Unix epoch
// (rounded down) and the nanoseconds past that second.
struct WallTime {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 <= nsec < 1e9
};

// The moment `d` before `t`, in whole seconds rounded down.
int64_t secondsBefore(WallTime t, Duration d);

struct Store::Impl {
  Impl(std::string_view path, Duration ttl, EvictHook onEvict, StoreOptions options)
      : db(path), ttl(ttl), onEvict(std::move(onEvict)), options(std::move(options)) {}

  WallTime now() const;

  sqlite::Database db;
  const Duration ttl;
  const EvictHook onEvict;  // may be empty
  const StoreOptions options;

  // The loop's own state (set by openStore before the loop starts, then
  // used by the loop's thread alone).  Every entry that the last successful
  // rewrite (or the start-up write) may lack has first_seen >= checkedFrom,
  // or rewriteOwed is set.  See Store::evictAndWrite.
  int64_t checkedFrom = 0;
  bool rewriteOwed = false;

  // The stop signal: set once by Close(), never cleared.  The loop waits on
  // stopCv for it or for the next due point.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stop = false;

  std::once_flag closeOnce;
  // The loop's thread; joined by the first Close() (the wait group).
  unsigned long loopThread = 0;
  bool loopRunning = false;
};

}  // namespace ferro
