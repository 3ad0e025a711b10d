// The companion's reads and writes of the local file: local changes, the
// record of what was exchanged, pulled entries and revocations applied in
// short write transactions, the pull position and the figures.
#include "store/sync_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <variant>

#include "store/layout.h"
#include "store/sqlite_conn.h"
#include "store/sync_schema.h"

namespace ferro {

namespace {

// Most pulled rows one applyPulled transaction takes before it commits and hands back the rest.
constexpr size_t kApplyMaxRows = 500;
// Time one applyPulled transaction may run before it stops taking rows. `started` is read before
// BEGIN IMMEDIATE, so a wait for the write lock counts against it.
constexpr auto kApplyBudget = std::chrono::milliseconds(20);

// Text of column `col`, or an empty string when the value is NULL or could not be read as text.
std::string text(const sqlite::Stmt& s, int col) {
  auto t = s.columnText(col);
  return t && *t ? std::string(**t) : std::string();
}

// A NULL column gives nullopt; any other value is read as a 64-bit integer.
std::optional<int64_t> optionalInt(const sqlite::Stmt& s, int col) {
  auto t = s.columnText(col);
  if (!t || !*t) return std::nullopt;
  return s.columnInt64(col);
}

// Prepares and runs a statement that takes no parameters, such as BEGIN, COMMIT or a whole-table
// DELETE.
Status run(sqlite::Conn& c, const char* sql) {
  auto s = c.prepare(sql);
  if (!s) return s.error();
  return s->exec();
}

// One parameter: NULL, an integer or a text.  NULL is left unbound: the
// statement's bindings are cleared whenever it goes back to the cache.
using Value = std::variant<std::monostate, int64_t, std::string_view>;

// Maps an unset until or lifted to NULL, so the column is stored as NULL rather than 0.
Value valueOf(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }

// Runs `sql` with `values` bound as ?1, ?2, ...; returns the rows changed.
Result<int64_t> runWith(sqlite::Conn& c, const char* sql, std::initializer_list<Value> values) {
  // Parameters are bound in list order from index 1; a monostate only advances the index. For
  // example {ip, scope, monostate, 5} binds ?1, ?2 and ?4, and leaves ?3 NULL.
  auto st = c.prepare(sql);
  if (!st) return st.error();
  int index = 1;
  for (const Value& v : values) {
    Status b = Ok();
    if (const auto* i = std::get_if<int64_t>(&v)) b = st->bindInt64(index, *i);
    if (const auto* t = std::get_if<std::string_view>(&v)) b = st->bindText(index, *t);
    if (!b) return b.error();
    ++index;
  }
  if (Status e = st->exec(); !e) return e.error();
  return st->changes();
}

// Lets a write's row count be checked as a plain Status where the count itself is not needed.
Status ok(const Result<int64_t>& r) { return r ? Ok() : Status(r.error()); }

// The order of revocation records: the time of the latest action, its
// host, and a revocation above a lifting at a tie.
auto orderKey(int64_t issued, const std::optional<int64_t>& lifted, const std::string& host) {
  // Tuples compare left to right. A local record issued 100 and lifted 150 by host "a" gives (150,
  // "a", false); a pulled revocation issued 150 by "a" gives (150, "a", true). The pulled one
  // ranks higher, so the revocation wins the tie.
  return std::make_tuple(lifted ? *lifted : issued, host, !lifted.has_value());
}

}  // namespace

SyncTable::SyncTable(std::unique_ptr<sqlite::Conn> reader, std::unique_ptr<sqlite::Conn> writer,
                     Env& env)
    : reader_(std::move(reader)), writer_(std::move(writer)), env_(env) {}

SyncTable::~SyncTable() = default;

Result<std::unique_ptr<SyncTable>> SyncTable::open(const std::string& path, Env& env,
                                                   bool readOnly) {
  // Drops any '?' suffix of the path: "known.db?mode=x" opens "known.db". With no '?', find gives
  // npos and the whole path is kept.
  const std::string file = path.substr(0, path.find('?'));
  const sqlite::OpenMode mode =
      readOnly ? sqlite::OpenMode::kReadOnly : sqlite::OpenMode::kExisting;
  auto reader = sqlite::Conn::open(file, mode);
  if (!reader) return Error(fmt::format("cannot open database {}: {}", file, reader.error()));
  std::unique_ptr<sqlite::Conn> writerConn;
  // In read-only mode writer_ stays null, so only methods that use reader_ alone may be called
  // then.
  if (!readOnly) {
    auto writer = sqlite::Conn::open(file, mode);
    if (!writer) return Error(fmt::format("cannot open database {}: {}", file, writer.error()));
    writerConn = std::move(*writer);
  }
  // The identity, the version (an older file asks for the service to be
  // started first: only the service migrates) and every table.
  if (Status s = checkForProgram(**reader, currentLayout()); !s) {
    return Error(fmt::format("database {}: {}", file, s.error()));
  }
  return std::unique_ptr<SyncTable>(new SyncTable(std::move(*reader), std::move(writerConn), env));
}

Result<int64_t> SyncTable::ttlSeconds() {
  auto s = reader_->prepare(kSyncTTLSQL);
  if (!s) return s.error();
  auto row = s->step();
  if (!row) return row.error();
  // A missing row and a value of zero or less both mean the service never recorded its TTL.
  if (!*row || s->columnInt64(0) <= 0) {
    return Error("the database records no TTL: start the service once, it records its -ttl");
  }
  return s->columnInt64(0);
}

Status SyncTable::inWrite(const std::function<Status(int64_t now)>& body) {
  // BEGIN IMMEDIATE takes the write lock at once, so the service's upserts wait at most one short
  // batch.
  if (Status s = run(*writer_, kSyncBeginWriteSQL); !s) return s;
  // Read once the write lock is held: no other writer comes in between.
  const int64_t now = env_.wallNow().sec;
  Status s = body(now);
  // Any error, from the body or from COMMIT, rolls back the whole transaction. The first error is
  // returned, and a failed ROLLBACK is ignored.
  if (s) s = run(*writer_, kSyncCommitSQL);
  if (!s) (void)run(*writer_, kSyncRollbackSQL);
  return s;
}

Status SyncTable::forEachChange(int64_t ttl, size_t chunk,
                                const std::function<Status(std::vector<SyncEntry>&)>& each) {
  // One read transaction for the whole comparison: one state of the file.
  if (Status s = run(*reader_, kSyncBeginReadSQL); !s) return s;
  // Runs in a lambda so that every early return still reaches the ROLLBACK that ends the read
  // transaction. Nothing was written, so the rollback loses nothing.
  Status result = [&]() -> Status {
    auto st = reader_->prepare(kSyncChangesSQL);
    if (!st) return st.error();
    // Entries last seen before now - ttl are expired and are not offered for a push.
    if (Status b = st->bindInt64(1, env_.wallNow().sec - ttl); !b) return b;
    std::vector<SyncEntry> rows;
    Status s = st->forEachRow([&]() -> Status {
      rows.push_back(SyncEntry{text(*st, 0), text(*st, 1), st->columnInt64(2), st->columnInt64(3)});
      if (rows.size() < chunk) return Ok();
      Status e = each(rows);
      rows.clear();
      return e;
    });
    if (!s) return s;
    return rows.empty() ? Ok() : each(rows);
  }();
  (void)run(*reader_, kSyncRollbackSQL);
  return result;
}

Status SyncTable::recordPushed(std::span<const SyncEntry> rows, int64_t written) {
  // Records max(last_seen) and min(first_seen) per key, so replaying an older batch never lowers
  // the record. The counter grows by `written`, not by rows.size().
  return inWrite([&](int64_t) -> Status {
    for (const SyncEntry& r : rows) {
      if (Status s =
              ok(runWith(*writer_, kSyncRecordSQL, {r.ip, r.scope, r.lastSeen, r.firstSeen}));
          !s) {
        return s;
      }
    }
    return addCounter("rows_pushed", written);
  });
}

Result<SyncTable::Applied> SyncTable::applyPulled(std::span<const SyncEntry> rows, int64_t ttl,
                                                  const std::optional<SyncPosition>& position) {
  Applied out;
  const auto started = env_.steadyNow();
  Status s = inWrite([&](int64_t now) -> Status {
    // Reset inside the body, so `out` describes only the transaction that committed.
    out = Applied{};
    for (const SyncEntry& r : rows) {
      // Checked before each row, so a slow lock wait can end the call with `taken` at 0.
      if (out.taken >= kApplyMaxRows || env_.steadyNow() - started > kApplyBudget) break;
      ++out.taken;
      // With now 1000 and ttl 300, rows last seen before 700 are counted as taken but neither
      // applied nor recorded.
      if (r.lastSeen < now - ttl) continue;  // expired here already
      auto changed =
          runWith(*writer_, kSyncApplySQL, {r.ip, r.scope, r.lastSeen, r.firstSeen, now});
      if (!changed) return changed.error();
      // A revoked row, or one whose last_seen is not later than the local one, changes nothing and
      // adds 0.
      out.changed += *changed;
      if (Status e =
              ok(runWith(*writer_, kSyncRecordSQL, {r.ip, r.scope, r.lastSeen, r.firstSeen}));
          !e) {
        return e;
      }
    }
    if (Status c = addCounter("rows_pulled", out.changed); !c) return c;
    // The position moves only with the last rows of the pull. If a transaction fails between
    // batches, the next pull starts again from the old position.
    if (!position || out.taken != rows.size()) return Ok();
    return storePosition(*position, now);
  });
  if (!s) return s.error();
  return out;
}

Status SyncTable::storePosition(const SyncPosition& position, int64_t now) {
  // Every value is stored as text; stateInt parses it back later.
  const std::string timeline = std::to_string(position.timeline);
  const std::string when = std::to_string(now);
  const std::pair<const char*, std::string_view> values[] = {{"pull_snapshot", position.snapshot},
                                                             {"pull_system_id", position.systemId},
                                                             {"pull_timeline", timeline},
                                                             {"last_pull", when}};
  for (const auto& [key, value] : values) {
    if (Status e = ok(runWith(*writer_, kSyncStateWriteSQL, {key, value})); !e) return e;
  }
  return Ok();
}

Status SyncTable::addCounter(const char* key, int64_t n) {
  // A zero count writes nothing. Otherwise the key's value is created as `n` or raised by `n`.
  if (n == 0) return Ok();
  return ok(runWith(*writer_, kSyncStateAddSQL, {key, n}));
}

Result<std::vector<SyncRevocation>> SyncTable::revocationChanges(const std::string& host) {
  auto st = reader_->prepare(kSyncRevocationChangesSQL);
  if (!st) return st.error();
  std::vector<SyncRevocation> out;
  // The single SELECT runs outside any explicit transaction. Each record is stamped with this host
  // as the author of its latest action.
  Status s = st->forEachRow([&]() -> Status {
    out.push_back(SyncRevocation{text(*st, 0), text(*st, 1), st->columnInt64(2), host,
                                 optionalInt(*st, 3), optionalInt(*st, 4)});
    return Ok();
  });
  if (!s) return s.error();
  return out;
}

namespace {

Status recordRevocation(sqlite::Conn& c, const SyncRevocation& r) {
  return ok(runWith(c, kSyncRevocationRecordSQL,
                    {r.ip, r.scope, r.issued, r.host, valueOf(r.until), valueOf(r.lifted)}));
}

}  // namespace

Status SyncTable::recordRevocationsPushed(std::span<const SyncRevocation> records) {
  return inWrite([&](int64_t) -> Status {
    for (const SyncRevocation& r : records) {
      if (Status s = recordRevocation(*writer_, r); !s) return s;
    }
    return Ok();
  });
}

Result<bool> SyncTable::localRevocationWins(const SyncRevocation& r, const std::string& host) {
  // Runs on writer_ so that it reads inside the caller's write transaction, and so sees the
  // revocations already applied by the same batch.
  auto local = writer_->prepare(kSyncRevocationLocalSQL);
  if (!local) return local.error();
  if (Status b = local->bindText(1, r.ip); !b) return b.error();
  if (Status b = local->bindText(2, r.scope); !b) return b.error();
  if (Status b = local->bindText(3, host); !b) return b.error();
  auto row = local->step();
  if (!row) return row.error();
  // With no local record, the pulled one is applied. An exchanged record's host comes from the
  // sync record; a key never exchanged takes `host`.
  return *row && orderKey(local->columnInt64(0), optionalInt(*local, 1), text(*local, 2)) >
                     orderKey(r.issued, r.lifted, r.host);
}

Result<int64_t> SyncTable::applyRevocation(const SyncRevocation& r, int64_t now) {
  if (Status e = ok(runWith(*writer_, kSyncRevocationWriteSQL,
                            {r.ip, r.scope, r.issued, valueOf(r.until), valueOf(r.lifted)}));
      !e) {
    return e.error();
  }
  if (Status e = recordRevocation(*writer_, r); !e) return e.error();
  // In force only if not lifted and either open-ended or ending after now. Until 900 with now 1000
  // removes nothing and returns 0.
  const bool inForce = !r.lifted && (!r.until || *r.until > now);
  if (!inForce) return int64_t{0};
  // Scope '' removes the address's entries in every scope; any other scope removes only that one.
  return runWith(*writer_, kSyncRevokeEntriesSQL, {r.ip, r.scope});
}

Status SyncTable::dropPurgedRevocations(std::vector<std::pair<std::string, std::string>> kept) {
  // Exchanged records the shared database no longer holds were purged
  // there (lifted or ended longer than the TTL ago): they go here too.
  std::sort(kept.begin(), kept.end());
  std::vector<std::pair<std::string, std::string>> gone;
  auto ex = writer_->prepare(kSyncRevocationExchangedSQL);
  if (!ex) return ex.error();
  Status e = ex->forEachRow([&]() -> Status {
    std::pair<std::string, std::string> key{text(*ex, 0), text(*ex, 1)};
    // Keys are collected first and deleted after the scan, so the table is not changed while it is
    // being read.
    if (!std::binary_search(kept.begin(), kept.end(), key)) gone.push_back(std::move(key));
    return Ok();
  });
  if (!e) return e;
  for (const auto& [ip, scope] : gone) {
    // Drops both the revocation and the record that it was exchanged.
    for (const char* sql : {kSyncRevocationDropSQL, kSyncRevocationForgetSQL}) {
      if (Status x = ok(runWith(*writer_, sql, {ip, scope})); !x) return x;
    }
  }
  return Ok();
}

Result<int64_t> SyncTable::applyPulledRevocations(std::span<const SyncRevocation> records,
                                                  const std::string& host, bool complete) {
  int64_t removed = 0;
  Status s = inWrite([&](int64_t now) -> Status {
    removed = 0;
    std::vector<std::pair<std::string, std::string>> seen;
    for (const SyncRevocation& r : records) {
      // Records that lose to the local one are still noted as seen, so a complete pull does not
      // drop them as purged.
      seen.emplace_back(r.ip, r.scope);
      auto localWins = localRevocationWins(r, host);
      if (!localWins) return localWins.error();
      if (*localWins) continue;  // the local record is later: it goes out with the next push
      auto n = applyRevocation(r, now);
      if (!n) return n.error();
      removed += *n;
    }
    return complete ? dropPurgedRevocations(std::move(seen)) : Ok();
  });
  if (!s) return s.error();
  return removed;
}

namespace {

Result<std::optional<std::string>> stateValue(sqlite::Conn& c, const char* key) {
  auto st = c.prepare(kSyncStateReadSQL);
  if (!st) return st.error();
  if (Status b = st->bindText(1, key); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  // A missing key gives nullopt; a stored NULL value gives an empty string.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(text(*st, 0));
}

Result<int64_t> stateInt(sqlite::Conn& c, const char* key) {
  auto v = stateValue(c, key);
  if (!v) return v.error();
  if (!*v) return int64_t{0};
  // An absent key reads as 0, and so does text that does not parse as a number.
  return static_cast<int64_t>(std::strtoll((*v)->c_str(), nullptr, 10));
}

}  // namespace

Result<std::optional<SyncPosition>> SyncTable::position() {
  auto snap = stateValue(*reader_, "pull_snapshot");
  if (!snap) return snap.error();
  // No stored snapshot means no pull has completed, so there is no position. The other keys then
  // default to "" and 0.
  if (!*snap) return std::optional<SyncPosition>();
  auto sys = stateValue(*reader_, "pull_system_id");
  if (!sys) return sys.error();
  auto tl = stateInt(*reader_, "pull_timeline");
  if (!tl) return tl.error();
  return std::optional<SyncPosition>(SyncPosition{**snap, sys->value_or(""), *tl});
}

Result<int64_t> SyncTable::lastPull() { return stateInt(*reader_, "last_pull"); }

Status SyncTable::recordExchange(bool pulled) {
  return inWrite([&](int64_t now) -> Status {
    // The nullptr slot stands for last_pull when no pull took place, and is skipped.
    for (const char* key : {"last_exchange", pulled ? "last_pull" : nullptr}) {
      if (key == nullptr) continue;
      if (Status e = ok(runWith(*writer_, kSyncStateWriteSQL, {key, now})); !e) return e;
    }
    return Ok();
  });
}

Status SyncTable::forgetExchanged() {
  return inWrite([&](int64_t) -> Status {
    // Both tables are cleared in one transaction, so a failure leaves the old record whole.
    if (Status s = run(*writer_, kSyncForgetAllRowsSQL); !s) return s;
    return run(*writer_, kSyncForgetAllRevocationsSQL);
  });
}

Status SyncTable::forgetExpired(int64_t ttl) {
  // Records last seen before now - ttl go; the matching entries expire locally too, so nothing is
  // pushed again.
  return inWrite(
      [&](int64_t now) -> Status { return ok(runWith(*writer_, kSyncForgetSQL, {now - ttl})); });
}

Result<SyncFigures> SyncTable::figures() {
  SyncFigures f;
  f.present = true;
  auto ttl = ttlSeconds();
  if (!ttl) return ttl.error();
  // A counter that was never written reads as 0.
  for (auto [key, field] :
       {std::pair{"last_exchange", &f.lastExchange}, std::pair{"rows_pushed", &f.rowsPushed},
        std::pair{"rows_pulled", &f.rowsPulled}}) {
    auto v = stateInt(*reader_, key);
    if (!v) return v.error();
    *field = *v;
  }
  auto st = reader_->prepare(kSyncPendingSQL);
  if (!st) return st.error();
  const int64_t now = env_.wallNow().sec;
  if (Status b = st->bindInt64(1, now - *ttl); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  f.pendingRows = st->columnInt64(0);
  // min(last_seen) is NULL when nothing is pending, so the lag is read only when rows exist. With
  // now 1000 and the oldest change at 940, the lag is 60; a last_seen in the future clamps to 0.
  if (f.pendingRows > 0) f.lagSeconds = std::max<int64_t>(0, now - st->columnInt64(1));
  return f;
}

Result<SyncFigures> readSyncFigures(const std::string& path, Env& env) {
  auto t = SyncTable::open(path, env, true);
  // Any open failure, such as a missing file or one without the companion's tables, yields figures
  // with present false and no error. Errors from figures() itself are passed on.
  if (!t) return SyncFigures{};
  return (*t)->figures();
}

}  // namespace ferro
