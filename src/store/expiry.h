// The expiry loop of the known-IP store.
//
// The loop runs one pass per period on the monotonic clock of the store's
// Env (StoreOptions), on a thread the Env starts.  Ticks fall due at fixed
// points one period apart counted from the loop's start, with no pass at
// start.  A tick is only taken between passes: one that falls due during a
// pass is taken as soon as the pass ends, further due points during the same
// pass deliver nothing, and later ticks keep to the same fixed points.
// stop() ends a wait at once.
//
// A pass deletes the expired entries (and the revocation records lifted or
// ended more than a TTL ago), reads the generation record in the same write
// turn, then calls the hook with the store if any entry was deleted, any
// entry is new since the previous check, the generation differs from the
// one the last successful rewrite read (another program added or removed an
// entry), or a rewrite is still owed (see runPass in expiry.cc for why no
// new entry is missed).
// A watcher (StoreOptions) hears of each wait and of each pass's start and
// end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/duration.h"
#include "core/env.h"
#include "core/mutex.h"
#include "core/status.h"
#include "core/thread_util.h"
#include "store/store.h"

namespace ferro {

namespace sqlite {
class ConnectionPool;
}

// The first due point strictly after `t` of a timer started at `start` with
// `period` (> 0): start + k * period for the smallest k >= 1 that is later
// than t.
SteadyTime nextDuePoint(SteadyTime start, std::chrono::nanoseconds period, SteadyTime t);

namespace sqlite {
class Conn;
}

// The generation record: bumped by every change of which (ip, scope) pairs
// exist in known_ips, whoever made it.
Result<int64_t> readGeneration(sqlite::Conn& conn);

class ExpiryLoop {
 public:
  // `pool` and the options' Env must outlive the loop.  A non-positive
  // period keeps the default.
  ExpiryLoop(sqlite::ConnectionPool& pool, Duration ttl, EvictHook onEvict,
             const StoreOptions& options);
  ~ExpiryLoop() { stop(); }
  ExpiryLoop(const ExpiryLoop&) = delete;
  ExpiryLoop& operator=(const ExpiryLoop&) = delete;

  // Where the first pass's check starts; called in the write turn that
  // creates the table, before the start-up write reads it.
  void setCheckedFrom(int64_t sec) { checkedFrom_ = sec; }
  // The generation the start-up write covers; read in the same turn.
  void setRewrittenGeneration(int64_t generation) { rewrittenGeneration_ = generation; }

  // Starts the loop's thread; `store` is what the hook is called with, and
  // must outlive the loop.
  Status start(Store& store);
  // Ends the loop after the pass in progress (hook included) and waits for
  // it, unless called from the loop's own thread (the hook).  Later calls
  // do nothing.
  void stop();

  // One pass.  Only the loop's thread calls it once the loop runs; it is
  // only called after start().
  void runPass();

 private:
  void run();

  sqlite::ConnectionPool& pool_;
  const Duration ttl_;
  const EvictHook onEvict_;  // may be empty
  const StoreOptions options_;
  Store* store_ = nullptr;  // set by start(), before the thread exists

  // The pass's own state (set before the loop starts, then used by the
  // loop's thread alone).  Every entry that the last successful rewrite (or
  // the start-up write) may lack has first_seen >= checkedFrom_, or
  // rewriteOwed_ is set.
  int64_t checkedFrom_ = 0;
  bool rewriteOwed_ = false;
  // The generation read by the pass of the last successful rewrite (or by
  // openStore, for the start-up write): the files hold every pair that
  // existed at that generation.
  int64_t rewrittenGeneration_ = 0;

  // The stop signal: set once by stop(), never cleared.  The loop waits on
  // stopCv_ for it or for the next due point.
  Mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ GUARDED_BY(stopMu_) = false;

  std::once_flag stopOnce_;
  Thread thread_;
  bool running_ = false;
};

}  // namespace ferro
