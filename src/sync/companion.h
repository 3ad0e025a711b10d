// Companion: one host's exchange with the shared database, and the loop
// that repeats it.
//
// An exchange: (re)connect when needed (shared layout and TTL checked, then
// LISTEN before anything is pulled), pull what changed in the shared
// database since the last pull (revocations first, then entries, applied in
// short local transactions, the pull position stored with the last one),
// push this host's new revocation records, then its changed entries (each
// batch recorded here only after the shared COMMIT), and now and then
// expire the shared table.  Every step can fail at any point and
// be repeated: a pull not finished is pulled again from the same position,
// a push not recorded is pushed again (the shared merge makes it a no-op).
//
// The loop runs an exchange every interval, and at once when another
// companion's push notifies; after a failure it retries with a back-off
// capped at the interval.  It logs one line per change of state (shared
// database reachable or not, local database usable or not), never per
// retry.  A refused shared database (another layout, another TTL) ends the
// loop with an error: the fleet's configuration is wrong, retrying cannot
// help.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/status.h"
#include "store/sync_table.h"
#include "sync/shared_db.h"

namespace ferro::sync {

struct CompanionOptions {
  std::string dbPath;
  std::string conninfo;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::string host;  // this host's name in revocation records
  Env* env = &Env::real();
  StepHook hook;  // stop points, or a test's interleaving
  // Service manager lines ("READY=1", "STATUS=...", "WATCHDOG=1").
  std::function<void(const std::string&)> notify;
};

// What one exchange did.
struct ExchangeOutcome {
  int64_t pushed = 0;
  int64_t pulled = 0;
  int64_t revoked = 0;  // local entries removed by pulled revocations
  int64_t expired = 0;  // shared rows expired
  int64_t skipped = 0;  // pulled or local rows that failed the checks
};

class Companion {
 public:
  // The local checks: the file is this system's, migrated for the
  // companion, and records the service's TTL.
  static Result<std::unique_ptr<Companion>> open(CompanionOptions options);

  // One exchange (see above).  `refused` is set when the shared database
  // was refused (layout or TTL): a fatal condition.
  Result<ExchangeOutcome> exchange(bool* refused = nullptr);

  // Runs exchanges until `stopFd` becomes readable (a signalfd, say).
  // Returns an error only when the shared database is refused.
  Status run(int stopFd);

  SyncTable& local() { return *local_; }
  // Waits up to `timeoutMs` for another companion's wake-up on the current
  // shared session; false without one (or without a session).
  Result<bool> waitWakeUp(int timeoutMs) {
    if (!shared_) return false;
    return shared_->waitNotification(timeoutMs);
  }
  // Drops the shared connection (the next exchange reconnects).
  void disconnect() { shared_.reset(); }

 private:
  explicit Companion(CompanionOptions options, std::unique_ptr<SyncTable> local, int64_t ttl)
      : opt_(std::move(options)), local_(std::move(local)), ttl_(ttl) {}
  // Every step is also a sign of life: a long catch-up keeps the watchdog
  // fed between its batches.
  void step(const char* name) {
    if (opt_.hook) opt_.hook(name);
    pingWatchdog(false);
  }
  void pingWatchdog(bool always);
  Status connectShared(bool* refused);
  Status pushRevocations();
  Status pull(ExchangeOutcome& out);
  Status pushEntries(ExchangeOutcome& out);
  Status expireShared(ExchangeOutcome& out);
  void reportState(const Status& sharedStatus, const Status& localStatus);

  CompanionOptions opt_;
  std::unique_ptr<SyncTable> local_;
  int64_t ttl_;
  std::unique_ptr<SharedDb> shared_;
  SteadyTime lastExpiry_{};
  bool expiredOnce_ = false;
  bool sharedDown_ = false;
  bool localDown_ = false;
  std::chrono::milliseconds watchdogHalf_{0};  // 0: no watchdog
  SteadyTime lastPing_{};
};

// Why a row may not travel: an address that is not valid or not in its
// canonical text, an empty scope, or text PostgreSQL cannot hold (NUL,
// invalid UTF-8).  Empty when the row is fine.
std::string rowProblem(const Row& row);

}  // namespace ferro::sync
