#include "expiry.h"

#include <exception>

#include "logger.h"
#include "store.h"
#include "store_impl.h"

namespace ferro {

namespace {

// Deletes the entries last seen before `cutoff`; the number deleted.
Result<int64_t> deleteLastSeenBefore(sqlite::Database& db, int64_t cutoff) {
  int64_t deleted = 0;
  Status status = db.write([&](sqlite::Conn& conn) -> Status {
    Result<sqlite::Stmt> stmt = conn.prepare(kDeleteExpiredSQL);
    if (!stmt) return stmt.error();
    if (Status s = stmt->bindInt64(1, cutoff); !s) return s;
    if (Status s = stmt->exec(); !s) return s;
    deleted = stmt->changes();
    return Ok();
  });
  if (!status) return status.error();
  return deleted;
}

// Counts the entries first seen after `cutoff`.
Result<int64_t> countFirstSeenAfter(sqlite::Database& db, int64_t cutoff) {
  Result<sqlite::Database::Lease> lease = db.acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kCountRecentSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindInt64(1, cutoff); !s) return s.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Error("sql: no rows in result set");
  return static_cast<int64_t>(sqlite3_column_int64(stmt->raw(), 0));
}

void callHook(const std::function<void()>& hook) {
  if (!hook) return;
  // The hook reports its own failures; an exception escaping it would end
  // the loop's thread and with it the process.
  try {
    hook();
  } catch (const std::exception& e) {
    logger().Errorf("eviction hook failed: {}", e.what());
  } catch (...) {
    logger().Errorf("eviction hook failed: {}", "unknown exception");
  }
}

}  // namespace

SteadyTime nextDuePoint(SteadyTime start, std::chrono::nanoseconds period, SteadyTime t) {
  if (t < start + period) return start + period;
  auto k = (t - start) / period + 1;
  return start + k * period;
}

void Store::evictionLoop() {
  Impl& s = *impl_;
  // A non-positive period cannot make a schedule; keep the default then.
  const std::chrono::nanoseconds period =
      s.options.period > std::chrono::nanoseconds::zero() ? s.options.period
                                                          : std::chrono::seconds(60);
  const SteadyTime start = std::chrono::steady_clock::now();
  SteadyTime due = start + period;

  std::unique_lock<std::mutex> lk(s.stopMu);
  for (;;) {
    // Returns false only once `due` has passed on the monotonic clock.
    if (s.stopCv.wait_until(lk, due, [&s] { return s.stop; })) return;
    lk.unlock();
    // The tick is taken: due points reached from now until the pass ends
    // collapse into the next one.
    due = nextDuePoint(start, period, std::chrono::steady_clock::now());
    evictAndWrite();
    lk.lock();
  }
}

void Store::evictAndWrite() {
  if (evictExpired() > 0) {
    callHook(impl_->onEvict);
    return;
  }
  const int64_t cutoff = impl_->now().sec - kRecentWindowSeconds;
  Result<int64_t> recent = countFirstSeenAfter(impl_->db, cutoff);
  if (!recent) {
    logger().Errorf("recent insert check failed: {}", recent.error());
    return;
  }
  if (*recent > 0) callHook(impl_->onEvict);
}

int64_t Store::evictExpired() {
  const int64_t cutoff = secondsBefore(impl_->now(), impl_->ttl);
  Result<int64_t> deleted = deleteLastSeenBefore(impl_->db, cutoff);
  if (!deleted) {
    logger().Errorf("eviction failed: {}", deleted.error());
    return 0;
  }
  if (*deleted > 0) logger().Infof("evicted {} expired IP(s)", *deleted);
  return *deleted;
}

}  // namespace ferro
