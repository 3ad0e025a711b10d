// The shared database's operations: its layout, push, pull, revocations and
// expiry, each in transactions of its own.
#include "sync/shared_db.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "sync/shared_schema.h"

namespace ferro::sync {

namespace {

// Push lowers any time later than the shared now plus this many seconds to that bound and counts
// it as capped.
constexpr int64_t kFutureLimitSeconds = 5 * 60;
// Must equal the 500 in kFetchSQL: pull takes a fetch with fewer rows than this as the cursor's
// end.
constexpr int kFetchSize = 500;
// Must equal the LIMIT 1000 in kExpireBatchSQL: expire starts another batch only while a batch
// deleted this many.
constexpr int64_t kExpireBatch = 1000;

// An absent value becomes a NULL parameter, a present one its decimal text.
pg::Param optionalInt(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Keeps NULL apart from 0, which int64At alone reads the same.
std::optional<int64_t> optionalAt(const pg::Rows& r, int row, int col) {
  if (r.isNull(row, col)) return std::nullopt;
  return r.int64At(row, col);
}

}  // namespace

// The session settings run before ensureLayout so that its statements already have the timeouts.
// `refused` is written only when ensureLayout fails, so a failed connect or session setup leaves
// it as the caller set it.
Result<std::unique_ptr<SharedDb>> SharedDb::connect(const std::string& conninfo, int64_t ttlSeconds,
                                                    StepHook hook, bool* refused) {
  Result<std::unique_ptr<pg::Conn>> conn = pg::Conn::connect(conninfo, "ferrowick_sync");
  if (!conn) return conn.error();
  std::unique_ptr<SharedDb> db(new SharedDb(std::move(*conn), ttlSeconds, std::move(hook)));
  if (Status s = db->conn_->exec(kSessionSQL); !s) return s.error();
  if (Status s = db->ensureLayout(); !s) {
    if (refused != nullptr) *refused = db->refused_;
    return s.error();
  }
  return db;
}

SharedDb::~SharedDb() = default;

// If `begin` fails the body never runs. A failed body is rolled back, and any error from that
// ROLLBACK is dropped in favour of the body's error. Otherwise the result is COMMIT's own.
Status SharedDb::inTransaction(const char* begin, const std::function<Status()>& body) {
  if (Status s = conn_->exec(begin); !s) return s;
  Status s = body();
  if (!s) {
    // A broken connection rolls back by itself; otherwise end it here so
    // the session is clean for the next operation.
    if (!conn_->broken()) (void)conn_->exec("ROLLBACK");
    return s;
  }
  return conn_->exec("COMMIT");
}

// The advisory lock serialises every step below. Creation runs only when a table is missing, and
// the indexes are created only after the column probe passed. An empty meta row is filled with
// this host's identity, version and TTL, which then binds every later host.
Status SharedDb::ensureLayout() {
  return inTransaction("BEGIN", [&]() -> Status {
    // Two companions starting on an empty database create it once.
    if (Status s = conn_->exec(kSchemaLockSQL); !s) return s;
    Result<pg::Rows> present = conn_->query(kTablesPresentSQL);
    if (!present) return present.error();
    // libpq's text form of a true boolean is "t".
    const bool create = present->text(0, 0) != "t";
    if (create) {
      if (Status s = conn_->exec(kCreateSQL); !s) {
        return Error(fmt::format("cannot create the shared tables: {}", s.error()));
      }
    }
    if (Status s = conn_->exec(kProbeColumnsSQL); !s) {
      // A lost connection is not a layout mismatch, so it does not count as refused.
      refused_ = !conn_->broken();
      return Error(fmt::format("the shared database has tables of another layout: {}", s.error()));
    }
    if (create) {
      if (Status s = conn_->exec(kCreateIndexesSQL); !s) return s;
    }
    Result<pg::Rows> meta = conn_->query(kReadMetaSQL);
    if (!meta) return meta.error();
    if (meta->count() == 0) {
      Result<pg::Rows> ins = conn_->query(
          kInsertMetaSQL, {std::string(kSharedIdentity), std::to_string(kSharedLayoutVersion),
                           std::to_string(ttl_)});
      return ins ? Ok() : Status(ins.error());
    }
    // Set before the three comparisons so that each mismatch return leaves it true; only a full
    // match clears it.
    refused_ = true;
    if (meta->text(0, 0) != kSharedIdentity) {
      return Error(
          fmt::format("the shared database belongs to another program ({})", meta->text(0, 0)));
    }
    if (meta->int64At(0, 1) != kSharedLayoutVersion) {
      return Error(
          fmt::format("the shared database has layout version {}; this program knows "
                      "version {}",
                      meta->int64At(0, 1), kSharedLayoutVersion));
    }
    if (meta->int64At(0, 2) != ttl_) {
      return Error(fmt::format(
          "the shared database is kept with a TTL of {} s, but this host's service runs with "
          "{} s: every host of a fleet must run with the same -ttl",
          meta->int64At(0, 2), ttl_));
    }
    refused_ = false;
    return Ok();
  });
}

Status SharedDb::listen() { return conn_->exec(kListenSQL); }

Result<bool> SharedDb::waitNotification(int timeoutMs) {
  // Notifications that came with an earlier result are already buffered.
  Result<bool> had = conn_->takeNotifications();
  // Returns at once on failure or when a notification was already buffered, without polling.
  if (!had || *had) return had;
  pollfd p{conn_->socket(), POLLIN, 0};
  if (p.fd < 0) return Error("shared database: connection lost");
  int n = ::poll(&p, 1, timeoutMs);
  // An EINTR interruption, like a timeout, yields false, and the caller is left to wait again.
  if (n < 0 && errno != EINTR) return Error("shared database: poll failed", errno);
  if (n <= 0) return false;
  return conn_->takeNotifications();
}

Result<PullPosition> SharedDb::server() {
  Result<pg::Rows> r = conn_->query(kServerSQL);
  if (!r) return r.error();
  PullPosition p;
  p.systemId = std::string(r->text(0, 0));
  p.timeline = r->int64At(0, 1);
  return p;
}

// The bounds come from the server's clock, not the local one. Example: TTL 3600 and now 10000 give
// oldest 6400 and latest 10300. A row seen last at 6000 is counted tooOld and skipped; one at
// 10400 is capped and sent as 10300.
Result<PushOutcome> SharedDb::push(std::span<const Row> rows) {
  PushOutcome out;
  Status s = inTransaction("BEGIN", [&]() -> Status {
    if (Result<pg::Rows> l = conn_->query(kPushLockSQL); !l) return l.error();
    Result<pg::Rows> nowRows = conn_->query(kNowSQL);
    if (!nowRows) return nowRows.error();
    const int64_t now = nowRows->int64At(0, 0);
    const int64_t oldest = now - ttl_;
    const int64_t latest = now + kFutureLimitSeconds;
    // The views point into `rows`, which the caller keeps alive until the query has run.
    std::vector<std::string_view> ips;
    std::vector<std::string_view> scopes;
    std::vector<int64_t> lastSeen;
    std::vector<int64_t> firstSeen;
    for (const Row& row : rows) {
      if (row.lastSeen < oldest) {
        ++out.tooOld;
        continue;
      }
      if (row.lastSeen > latest || row.firstSeen > latest) ++out.capped;
      ips.push_back(row.ip);
      scopes.push_back(row.scope);
      lastSeen.push_back(std::min(row.lastSeen, latest));
      firstSeen.push_back(std::min(row.firstSeen, latest));
    }
    if (!ips.empty()) {
      Result<pg::Rows> r =
          conn_->query(kPushSQL, {pg::textArray(ips), pg::textArray(scopes),
                                  pg::int64Array(lastSeen), pg::int64Array(firstSeen)});
      if (!r) return r.error();
      // The upsert's WHERE skips rows that change nothing, and revoked keys are filtered out, so
      // echoes and revoked keys add nothing here.
      out.written = r->affected();
      // Delivered at COMMIT, and only then: a wake-up, never the data.
      if (out.written > 0) {
        if (Status n = conn_->exec(kNotifySQL); !n) return n;
      }
    }
    step("push-sent");
    return Ok();
  });
  if (!s) return s.error();
  step("push-committed");
  return out;
}

// `header` is called once, after the first fetch and before the first batch, even when there are
// no rows. A later error ends the transaction, so the caller must treat delivered batches as
// uncommitted until the pull returns Ok.
Status SharedDb::pull(const std::optional<PullPosition>& since, bool revocationsAll,
                      const std::function<Status(const PullHeader&)>& header,
                      const std::function<Status(std::vector<Row>&, bool last)>& batch) {
  return inTransaction(kPullBeginSQL, [&]() -> Status {
    // First statement: it fixes the transaction's snapshot, and what it
    // returns is exactly that snapshot.
    Result<pg::Rows> snap = conn_->query(kSnapshotSQL);
    if (!snap) return snap.error();
    Result<PullPosition> here = server();
    if (!here) return here.error();
    PullHeader h;
    h.position = std::move(*here);
    h.position.snapshot = std::string(snap->text(0, 0));
    step("pull-snapshot");
    // A snapshot from another server or timeline cannot be compared, so the pull then reads every
    // row and every revocation.
    const bool usable = since && !since->snapshot.empty() &&
                        since->systemId == h.position.systemId &&
                        since->timeline == h.position.timeline;
    h.full = !usable;
    Result<pg::Rows> revs = usable && !revocationsAll
                                ? conn_->query(kPullRevocationsChangedSQL, {since->snapshot})
                                : conn_->query(kPullRevocationsAllSQL);
    if (!revs) return revs.error();
    for (int i = 0; i < revs->count(); ++i) {
      h.revocations.push_back(Revocation{
          std::string(revs->text(i, 0)), std::string(revs->text(i, 1)), revs->int64At(i, 2),
          std::string(revs->text(i, 3)), optionalAt(*revs, i, 4), optionalAt(*revs, i, 5)});
    }
    Result<pg::Rows> cur = usable ? conn_->query(kPullChangedCursorSQL, {since->snapshot})
                                  : conn_->query(kPullAllCursorSQL);
    if (!cur) return cur.error();
    bool first = true;
    for (;;) {
      Result<pg::Rows> r = conn_->query(kFetchSQL);
      if (!r) return r.error();
      std::vector<Row> rows;
      rows.reserve(static_cast<size_t>(r->count()));
      for (int i = 0; i < r->count(); ++i) {
        rows.push_back(Row{std::string(r->text(i, 0)), std::string(r->text(i, 1)), r->int64At(i, 2),
                           r->int64At(i, 3)});
      }
      if (first) {
        step("pull-read");
        if (Status s = header(h); !s) return s;
        first = false;
      }
      // A batch of exactly 500 is not taken as the last. With 500 rows in all, the second fetch
      // returns none and an empty last batch is delivered.
      const bool last = r->count() < kFetchSize;
      if (Status s = batch(rows, last); !s) return s;
      if (last) return Ok();
    }
  });
}

Status SharedDb::pushRevocations(std::span<const Revocation> records) {
  // No records: no transaction and no notification.
  if (records.empty()) return Ok();
  Status s = inTransaction("BEGIN", [&]() -> Status {
    if (Result<pg::Rows> l = conn_->query(kRevokeLockSQL); !l) return l.error();
    for (const Revocation& r : records) {
      Result<pg::Rows> up =
          conn_->query(kRevocationUpsertSQL, {r.ip, r.scope, std::to_string(r.issued), r.host,
                                              optionalInt(r.until), optionalInt(r.lifted)});
      if (!up) return up.error();
      // The delete reads the stored record, not `r`. If the upsert lost to a later stored action,
      // the stored action decides which entries go.
      Result<pg::Rows> del = conn_->query(kRevocationDeleteEntriesSQL, {r.ip, r.scope});
      if (!del) return del.error();
    }
    // This runs even if no row changed, since every upsert may have lost.
    if (Status n = conn_->exec(kNotifySQL); !n) return n;
    step("revoke-sent");
    return Ok();
  });
  if (!s) return s;
  step("revoke-committed");
  return Ok();
}

// Each batch commits on its own so its row locks are held only briefly. Example: TTL 86400 and
// grace 600 delete rows seen last before now minus 87000, 1000 at a time, until a batch falls
// short.
Result<int64_t> SharedDb::expire(int64_t graceSeconds) {
  int64_t total = 0;
  for (;;) {
    int64_t n = 0;
    Status s = inTransaction("BEGIN", [&]() -> Status {
      Result<pg::Rows> r = conn_->query(kExpireBatchSQL, {std::to_string(ttl_ + graceSeconds)});
      if (!r) return r.error();
      n = r->affected();
      step("expiry-deleted");
      return Ok();
    });
    if (!s) return s.error();
    total += n;
    if (n < kExpireBatch) break;
  }
  // Runs after the loop as a single statement in no explicit transaction, with the TTL alone and
  // no grace.
  Result<pg::Rows> purge = conn_->query(kPurgeRevocationsSQL, {std::to_string(ttl_)});
  if (!purge) return purge.error();
  return total;
}

}  // namespace ferro::sync
