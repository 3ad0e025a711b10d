// The known-IP store: opening the database and the table, UpsertIP, the
// listing and Close.
#include "store/store.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/quote.h"
#include "store/expiry.h"
#include "store/layout.h"
#include "store/schema.h"
#include "store/sqlite_pool.h"

namespace ferro {

namespace {

// Column `col` of the current row as text.  The service writes only text;
// a NULL, which only another program could have stored, fails the read.
Status readText(const sqlite::Stmt& stmt, int col, std::string_view* out) {
  Result<std::optional<std::string_view>> text = stmt.columnText(col);
  if (!text) return text.error();
  if (!*text) {
    return Error(fmt::format(
        "sql: Scan error on column index {}, name {}: converting NULL to string is unsupported",
        col, quote(stmt.columnName(col))));
  }
  *out = **text;
  return Ok();
}

}  // namespace

struct Store::Impl {
  Impl(std::string_view path, Duration ttl, EvictHook onEvict, const StoreOptions& options)
      : pool(path), env(*options.env), loop(pool, ttl, std::move(onEvict), options) {}

  sqlite::ConnectionPool pool;
  Env& env;
  ExpiryLoop loop;  // declared after pool: stops first
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::openStore(const std::string& path, Duration ttl,
                                                EvictHook onEvict, StoreOptions options) {
  auto impl = std::make_unique<Impl>(path, ttl, std::move(onEvict), options);
  Impl* s = impl.get();
  // A file that can be read is checked before the writer connection sets
  // WAL mode on it: a refused file stays as it was.  One that cannot (none
  // yet, not a database) gets its error from the writer's opening below.
  if (Result<std::unique_ptr<sqlite::Conn>> reader =
          sqlite::Conn::open(impl->pool.fileName(), sqlite::OpenMode::kReadOnly)) {
    if (Status st = refuseBeforeOpening(**reader, currentLayout()); !st) return st.error();
  }
  const int64_t ttlSeconds = ttl.ns / kSecond.ns;
  Status created = impl->pool.inWriteTurn([s, ttlSeconds](sqlite::Conn& conn) -> Status {
    if (Status st = migrateForService(conn, currentLayout(), ttlSeconds); !st) return st;
    // The first check's starting point and the generation the start-up
    // write covers: that write comes after this turn.
    s->loop.setCheckedFrom(s->env.wallNow().sec);
    Result<int64_t> generation = readGeneration(conn);
    if (!generation) return generation.error();
    s->loop.setRewrittenGeneration(*generation);
    return Ok();
  });
  if (!created) {
    (void)impl->pool.close();
    return created.error();
  }

  std::unique_ptr<Store> store(new Store(std::move(impl)));
  // ~Store closes the database when the loop cannot start.
  if (Status st = store->impl_->loop.start(*store); !st) return st.error();
  return store;
}

Status Store::UpsertIP(std::string_view ip, std::string_view scope, UpsertOutcome* outcome) {
  return impl_->pool.inWriteTurn([&](sqlite::Conn& conn) -> Status {
    // Read in the write turn, not before waiting for it: the expiry loop
    // relies on it (ExpiryLoop::runPass).
    const int64_t now = impl_->env.wallNow().sec;
    Result<sqlite::Stmt> stmt = conn.prepare(kUpsertSQL);
    if (!stmt) return stmt.error();
    if (Status s = stmt->bindText(1, ip); !s) return s;
    if (Status s = stmt->bindText(2, scope); !s) return s;
    if (Status s = stmt->bindInt64(3, now); !s) return s;
    if (Status s = stmt->exec(); !s) return s;
    // The revocation check is part of the statement: no row, no report.
    if (outcome != nullptr) {
      *outcome = stmt->changes() == 0 ? UpsertOutcome::kRevoked : UpsertOutcome::kStored;
    }
    return Ok();
  });
}

Status Store::RecordPublishing(bool succeeded) {
  return impl_->pool.inWriteTurn([&](sqlite::Conn& conn) -> Status {
    Result<sqlite::Stmt> stmt = conn.prepare(succeeded ? kPublishSucceededSQL : kPublishFailedSQL);
    if (!stmt) return stmt.error();
    if (succeeded) {
      if (Status s = stmt->bindInt64(1, impl_->env.wallNow().sec); !s) return s;
    }
    return stmt->exec();
  });
}

Result<ScopeListing> Store::AllIPs() {
  Result<sqlite::ConnectionPool::Lease> lease = impl_->pool.acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kListSQL);
  if (!stmt) return stmt.error();

  // The connection is this listing's alone until the lease ends.  Holding
  // its (recursive) mutex for the whole listing turns SQLite's own lock and
  // unlock in every step and column call, seven per row, into re-entries.
  sqlite::ConnLock hold(lease->conn());
  ScopeListing listing;
  Status st = stmt->forEachRow([&]() -> Status {
    std::string_view ip, scope;
    if (Status s = readText(*stmt, 0, &ip); !s) return s;
    if (Status s = readText(*stmt, 1, &scope); !s) return s;
    listing.add(ip, scope);
    return Ok();
  });
  if (!st) return st.error();
  listing.finish();
  return listing;
}

Status Store::Close() {
  impl_->loop.stop();
  return impl_->pool.close();
}

void Store::runExpiryPass() { impl_->loop.runPass(); }

}  // namespace ferro
