// SharedDb: the shared PostgreSQL database as one companion sees it, over
// one connection.
//
// connect() sets the session up (idle and statement timeouts) and checks or
// creates the shared layout; it refuses a database of another layout and a
// fleet TTL other than the local service's.  Every operation runs in
// transactions of its own and leaves none open when it returns, also on
// failure.  A failure with broken() true means the connection is gone: the
// caller drops this object and connects again later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "sync/pg_conn.h"
#include "sync/sync_types.h"

namespace ferro::sync {

// A test's or a kill test's hook at a named step (stop_points.h).
using StepHook = std::function<void(const char* step)>;

struct PushOutcome {
  int64_t written = 0;  // rows the shared table took (new or changed)
  int64_t tooOld = 0;   // refused: last_seen older than the shared now - TTL
  int64_t capped = 0;   // a time beyond the shared now + 5 min, lowered to it
};

// What one pull read; the rows come to the caller in batches.
struct PullHeader {
  PullPosition position;  // the new position (this pull's snapshot)
  bool full = false;      // everything was read (no usable earlier position)
  std::vector<Revocation> revocations;
};

class SharedDb {
 public:
  // Connects, then creates the shared layout when missing and checks it.
  // `ttlSeconds` is the local service's TTL.  `refused` (when given) is set
  // when the database was reached but is of another layout or TTL.
  static Result<std::unique_ptr<SharedDb>> connect(const std::string& conninfo, int64_t ttlSeconds,
                                                   StepHook hook, bool* refused = nullptr);
  ~SharedDb();

  bool broken() const { return conn_->broken(); }
  pg::Conn& conn() { return *conn_; }

  // LISTEN for other companions' pushes.  Run before every catch-up pull.
  Status listen();
  // Waits up to `timeoutMs` for a notification or for the socket to close;
  // true when a notification came.
  Result<bool> waitNotification(int timeoutMs);

  // The server's identifier and timeline (the snapshot field stays empty).
  Result<PullPosition> server();

  // Merges `rows` (each key once) in one transaction; see kPushSQL.
  Result<PushOutcome> push(std::span<const Row> rows);

  // One pull: takes the snapshot, reads the changed revocations, and hands
  // the changed rows to `batch` 500 at a time, in one REPEATABLE READ
  // transaction; `batch(rows, last)` is told which batch is the last (it may
  // be empty).  `since` is the previous position, empty for a full pull.
  // `revocationsAll` reads every revocation whatever the position.
  Status pull(const std::optional<PullPosition>& since, bool revocationsAll,
              const std::function<Status(const PullHeader&)>& header,
              const std::function<Status(std::vector<Row>&, bool last)>& batch);

  // Writes revocation records (the later action wins) and removes the
  // shared entries of those in force, in one transaction under the
  // revocation lock.
  Status pushRevocations(std::span<const Revocation> records);

  // Deletes shared rows older than now - TTL - grace, in batches; purges
  // revocation records lifted or ended longer than the TTL ago.  Returns
  // the rows deleted.
  Result<int64_t> expire(int64_t graceSeconds);

 private:
  SharedDb(std::unique_ptr<pg::Conn> conn, int64_t ttl, StepHook hook)
      : conn_(std::move(conn)), ttl_(ttl), hook_(std::move(hook)) {}
  Status ensureLayout();
  Status inTransaction(const char* begin, const std::function<Status()>& body);
  void step(const char* name) {
    if (hook_) hook_(name);
  }

  std::unique_ptr<pg::Conn> conn_;
  const int64_t ttl_;
  bool refused_ = false;
  StepHook hook_;
};

}  // namespace ferro::sync
