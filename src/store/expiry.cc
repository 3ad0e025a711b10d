// The expiry loop: its schedule on the Env's monotonic clock, its thread,
// and one pass (delete the expired entries, decide whether the scope files
// must be rewritten).
#include "store/expiry.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "core/logger.h"
#include "core/thread_util.h"
#include "store/loop_watcher.h"
#include "store/schema.h"
#include "store/sqlite_pool.h"
#include "store/wall_clock.h"

namespace ferro {

namespace {

// The outcome of a pass's deletion.
struct Deletion {
  // Entries deleted; 0 when the deletion failed.
  int64_t deleted = 0;
  // It failed once the statement had started: rows may be gone although
  // none are counted.
  bool rowsMayBeGone = false;
  // The wall clock read in the deletion's write turn, in whole seconds (the
  // pass's mark, see runPass); nullopt when it got no turn.
  std::optional<int64_t> secondInTurn;
  // The generation read after the deletion in the same turn; nullopt when
  // it could not be read.
  std::optional<int64_t> generation;
};

// An entry first seen less than this many seconds before a pass is new.
constexpr int64_t kRecentWindowSeconds = 60;

Status purgeRevocations(sqlite::Conn& conn, int64_t cutoff) {
  Result<sqlite::Stmt> stmt = conn.prepare(kPurgeRevocationsSQL);
  if (!stmt) return stmt.error();
  if (Status st = stmt->bindInt64(1, cutoff); !st) return st;
  return stmt->exec();
}

// Deletes the entries last seen more than `ttl` before now, reading the clock
// in the write turn, then (same turn) purges old revocation records and
// reads the generation.  Logs its failures or the number deleted.
Deletion evictExpired(sqlite::ConnectionPool& pool, Duration ttl, Env& env) {
  Deletion d;
  bool started = false;
  Status status = pool.inWriteTurn([&](sqlite::Conn& conn) -> Status {
    const WallTime now = env.wallNow();
    d.secondInTurn = now.sec;
    const int64_t cutoff = secondsBefore(now, ttl);
    {
      Result<sqlite::Stmt> stmt = conn.prepare(kDeleteExpiredSQL);
      if (!stmt) return stmt.error();
      if (Status st = stmt->bindInt64(1, cutoff); !st) return st;
      started = true;
      if (Status st = stmt->exec(); !st) return st;
      d.deleted = stmt->changes();
    }
    // Neither of these touches known_ips; a failure of either leaves the
    // deletion as it was.
    if (Status st = purgeRevocations(conn, cutoff); !st) {
      logger().Errorf("purge of old revocations failed: {}", st.error());
    }
    Result<int64_t> generation = readGeneration(conn);
    if (generation) {
      d.generation = *generation;
    } else {
      logger().Errorf("generation read failed: {}", generation.error());
    }
    return Ok();
  });
  if (!status) {
    logger().Errorf("eviction failed: {}", status.error());
    d.rowsMayBeGone = started;
    d.deleted = 0;
    return d;
  }
  if (d.deleted > 0) logger().Infof("evicted {} expired IP(s)", d.deleted);
  return d;
}

Result<int64_t> countFirstSeenAfter(sqlite::ConnectionPool& pool, int64_t cutoff) {
  Result<sqlite::ConnectionPool::Lease> lease = pool.acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kCountRecentSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindInt64(1, cutoff); !s) return s.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Error("sql: no rows in result set");
  return stmt->columnInt64(0);
}

// Whether the files now follow the table: true after a successful rewrite,
// and when there is no hook to call.
bool callHook(const EvictHook& hook, Store& store) {
  if (!hook) return true;
  // The hook reports its own failures; an exception escaping it would end
  // the loop's thread and with it the process.
  try {
    return hook(store).ok();
  } catch (const std::exception& e) {
    logger().Errorf("eviction hook failed: {}", e.what());
  } catch (...) {
    logger().Errorf("eviction hook failed: {}", "unknown exception");
  }
  return false;
}

}  // namespace

Result<int64_t> readGeneration(sqlite::Conn& conn) {
  Result<sqlite::Stmt> stmt = conn.prepare(kGenerationSQL);
  if (!stmt) return stmt.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Error("the generation record is missing");
  return stmt->columnInt64(0);
}

SteadyTime nextDuePoint(SteadyTime start, std::chrono::nanoseconds period, SteadyTime t) {
  if (t < start + period) return start + period;
  auto k = (t - start) / period + 1;
  return start + k * period;
}

ExpiryLoop::ExpiryLoop(sqlite::ConnectionPool& pool, Duration ttl, EvictHook onEvict,
                       const StoreOptions& options)
    : pool_(pool), ttl_(ttl), onEvict_(std::move(onEvict)), options_(options) {}

Status ExpiryLoop::start(Store& store) {
  store_ = &store;
  // Marked running before the thread exists, so stop() cannot miss it.
  running_ = true;
  Result<Thread> thread = options_.env->startThread([this] { run(); });
  if (!thread) {
    running_ = false;
    return thread.error();
  }
  thread_ = std::move(*thread);
  return Ok();
}

void ExpiryLoop::stop() {
  std::call_once(stopOnce_, [this] {
    {
      MutexLock lk(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    if (!running_) return;
    running_ = false;
    if (thread_.isCurrent()) {
      // Called by the hook on the loop's own thread: the loop ends after
      // this pass by itself and nobody is left to join it.
      thread_.detach();
    } else {
      (void)thread_.join();
    }
  });
}

void ExpiryLoop::run() {
  // A non-positive period cannot make a schedule; keep the default then.
  const std::chrono::nanoseconds period = options_.period > std::chrono::nanoseconds::zero()
                                              ? options_.period
                                              : std::chrono::seconds(60);
  Env& env = *options_.env;
  const SteadyTime start = env.steadyNow();
  SteadyTime due = start + period;

  LoopWatcher* watcher = options_.watcher;
  for (;;) {
    if (watcher != nullptr) watcher->waitingUntil(due);
    {
      MutexLock lk(stopMu_);
      // Returns false only once `due` has passed on the monotonic clock.
      if (env.waitUntil(stopMu_, stopCv_, due, [this]() REQUIRES(stopMu_) { return stop_; })) {
        return;
      }
    }
    // The tick is taken: due points reached from now until the pass ends
    // collapse into the next one.
    due = nextDuePoint(start, period, env.steadyNow());
    if (watcher != nullptr) watcher->passStarted();
    runPass();
    if (watcher != nullptr) watcher->passEnded();
  }
}

// Two rules keep the scope files following the table.
//
// No gap in the check: every upsert reads its time in its write turn and
// commits before that turn ends, and turns never overlap.  Each pass reads
// the wall clock in the write turn of its deletion (its mark,
// Deletion::secondInTurn), and its check starts reading only after that
// turn.  So an entry that a check cannot see
// was committed in a turn after that deletion's, its first_seen is at least
// that pass's mark, and the next check counts every first_seen at or after
// it.  No bound on time enters: it holds however long an upsert waited for
// its turn, however late the check runs, whatever the rounding to seconds.
// A deletion that got no turn leaves the mark where it was, lower still;
// the first pass starts from the mark openStore took, before the start-up
// write read the table.  The one-minute window stays as a second bound, so
// entries of the last minute count as before after the wall clock was set
// back.  An entry may be counted by two passes: one extra rewrite.
//
// A rewrite owed is not forgotten: when the rewrite fails, the check fails,
// or the deletion fails once it has run (its rows may be gone), the files
// may differ from the table in ways no later check sees, so every later pass
// calls the hook until a rewrite succeeds.  A rewrite that succeeds after
// such a failure settles it, as it reads the table afresh.
//
// Changes made by other programs: the generation is read after the
// deletion in the same turn, so the rewrite this pass calls reads the table
// at that generation or later and its files hold every pair that existed
// then.  A pass whose generation differs from the one the last successful
// rewrite read rewrites; a generation that could not be read changes
// nothing, and the next pass compares again against the same value.  A
// refresh bumps no generation.
void ExpiryLoop::runPass() {
  const bool owed = rewriteOwed_;  // by an earlier pass
  const Deletion d = evictExpired(pool_, ttl_, *options_.env);
  if (d.rowsMayBeGone) rewriteOwed_ = true;
  const bool changedElsewhere = d.generation && *d.generation != rewrittenGeneration_;
  bool rewrite = d.deleted > 0;
  if (!rewrite) {
    const int64_t cutoff =
        std::min(options_.env->wallNow().sec - kRecentWindowSeconds, checkedFrom_ - 1);
    Result<int64_t> recent = countFirstSeenAfter(pool_, cutoff);
    if (recent) {
      rewrite = *recent > 0;
    } else {
      logger().Errorf("recent insert check failed: {}", recent.error());
      rewriteOwed_ = true;
    }
  }
  if (d.secondInTurn) checkedFrom_ = *d.secondInTurn;
  if (rewrite || changedElsewhere || owed) {
    rewriteOwed_ = !callHook(onEvict_, *store_);
    if (!rewriteOwed_ && d.generation) rewrittenGeneration_ = *d.generation;
  }
}

}  // namespace ferro
