// The table known_ips for programs beside the service: opening without
// creating, the listing, the figures, the deletion of an address and the
// backup copy.
#include "store/known_ip_table.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/errno_reason.h"
#include "store/expiry.h"
#include "store/schema.h"
#include "store/sqlite_pool.h"

namespace ferro {

namespace {

// A copy of a column's text that outlives the row (nullopt stays nullopt).
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A plain connection to a backup copy, closed on every way out.  Not one of
// the pool's: the copy must keep the journal mode the backup gives it until
// it is switched, and its statements run once.
class CopyConn {
 public:
  CopyConn() = default;
  CopyConn(const CopyConn&) = delete;
  CopyConn& operator=(const CopyConn&) = delete;
  ~CopyConn() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Status open(const std::string& path) {
    // The file exists (empty): no need to let SQLite create one.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) return sqlite::errorFor(db_, rc);
    return Ok();
  }
  // The first column of the first row of `sql`, empty when none.
  Result<std::string> firstText(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return sqlite::errorFor(db_, rc);
    std::string text;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* p = sqlite3_column_text(stmt, 0);
      if (p != nullptr) text = reinterpret_cast<const char*>(p);
      rc = sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqlite::errorFor(db_, rc);
    return text;
  }
  Status close() {
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return sqlite::errorFor(db_, rc);
    db_ = nullptr;
    return Ok();
  }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

Status copyPages(sqlite3* source, sqlite3* dest, const KnownIPTable::BackupProgress& progress) {
  // The source's read transaction, held across the steps, is the one
  // snapshot they all copy from; without it each step would take its own
  // and the backup would start over after every write of the service.
  if (const int rc = sqlite3_exec(source, kSnapshotBeginSQL, nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return sqlite::errorFor(source, rc);
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) {
    (void)sqlite3_exec(source, kSnapshotEndSQL, nullptr, nullptr, nullptr);
    return sqlite::errorFor(dest, sqlite3_errcode(dest));
  }
  // A source held locked beyond its busy time-out fails here as BUSY.
  int step = SQLITE_OK;
  do {
    step = sqlite3_backup_step(backup, KnownIPTable::kBackupStepPages);
    const int total = sqlite3_backup_pagecount(backup);
    if (progress && (step == SQLITE_OK || step == SQLITE_DONE)) {
      progress(total - sqlite3_backup_remaining(backup), total);
    }
  } while (step == SQLITE_OK);
  const int finish = sqlite3_backup_finish(backup);
  (void)sqlite3_exec(source, kSnapshotEndSQL, nullptr, nullptr, nullptr);
  if (step != SQLITE_DONE) {
    const bool sourceBusy = step == SQLITE_BUSY || step == SQLITE_LOCKED;
    return sqlite::errorFor(sourceBusy ? source : dest, step);
  }
  if (finish != SQLITE_OK) return sqlite::errorFor(dest, finish);
  return Ok();
}

}  // namespace

KnownIPTable::KnownIPTable(std::unique_ptr<sqlite::ConnectionPool> pool, std::string fileName)
    : pool_(std::move(pool)), fileName_(std::move(fileName)) {}

KnownIPTable::~KnownIPTable() = default;

Result<std::unique_ptr<KnownIPTable>> KnownIPTable::open(const std::string& path, Access access,
                                                         Checks checks) {
  // Never with SQLITE_OPEN_CREATE: a command at a mistyped path, or before
  // the service has ever run, must fail rather than leave an empty database
  // there for the service or the operator to trust.
  const sqlite::OpenMode mode =
      access == Access::kReadOnly ? sqlite::OpenMode::kReadOnly : sqlite::OpenMode::kExisting;
  auto pool = std::make_unique<sqlite::ConnectionPool>(path, mode);
  Result<sqlite::ConnectionPool::Lease> first = pool->acquireReader();
  if (!first) {
    // SQLite only says "unable to open database file"; name the usual cause.
    // (A "file:" URI is left to SQLite's words.)
    const std::string& file = pool->fileName();
    struct stat st;
    if (!file.starts_with("file:") && ::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      return Error("open " + file + ": " + errnoReason(ENOENT), ENOENT);
    }
    return first.error();
  }
  if (checks == Checks::kRefuseUnknown) {
    if (Status st = checkForProgram(first->conn(), currentLayout()); !st) return st.error();
  }
  std::string fileName = first->conn().fileName();
  return std::unique_ptr<KnownIPTable>(new KnownIPTable(std::move(pool), std::move(fileName)));
}

Status KnownIPTable::forEachEntry(const std::optional<std::string>& scope,
                                  const std::function<Status(const Entry&)>& each) {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(scope ? kListScopeEntriesSQL : kListEntriesSQL);
  if (!stmt) return stmt.error();
  if (scope) {
    if (Status s = stmt->bindText(1, *scope); !s) return s;
  }
  return stmt->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> ip = stmt->columnText(0);
    if (!ip) return ip.error();
    Result<std::optional<std::string_view>> rowScope = stmt->columnText(1);
    if (!rowScope) return rowScope.error();
    return each(Entry{*ip, *rowScope, stmt->columnInt64(2), stmt->columnInt64(3)});
  });
}

Result<std::vector<KnownIPTable::ScopeFigures>> KnownIPTable::scopeFigures() {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kScopeFiguresSQL);
  if (!stmt) return stmt.error();
  std::vector<ScopeFigures> figures;
  Status st = stmt->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> scope = stmt->columnText(0);
    if (!scope) return scope.error();
    figures.push_back({owned(*scope), stmt->columnInt64(1), stmt->columnInt64(2),
                       stmt->columnInt64(3), stmt->columnInt64(4)});
    return Ok();
  });
  if (!st) return st.error();
  return figures;
}

Result<int64_t> KnownIPTable::databaseBytes() {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kDatabaseBytesSQL);
  if (!stmt) return stmt.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  return *row ? stmt->columnInt64(0) : 0;
}

int64_t KnownIPTable::walBytes() const {
  struct stat st;
  const std::string wal = fileName_ + "-wal";
  return ::stat(wal.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

namespace {

Status deleteEntries(sqlite::Conn& conn, const std::string& ip,
                     const std::optional<std::string>& scope,
                     std::vector<std::optional<std::string>>& removed) {
  Result<sqlite::Stmt> stmt = conn.prepare(scope ? kDeleteScopeAddressSQL : kDeleteAddressSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindText(1, ip); !s) return s;
  if (scope) {
    if (Status s = stmt->bindText(2, *scope); !s) return s;
  }
  return stmt->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> name = stmt->columnText(0);
    if (!name) return name.error();
    removed.push_back(owned(*name));
    return Ok();
  });
}

Status recordRevocation(sqlite::Conn& conn, const std::string& ip, const std::string& scope,
                        int64_t issued, std::optional<int64_t> until) {
  Result<sqlite::Stmt> stmt = conn.prepare(kRevokeSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindText(1, ip); !s) return s;
  if (Status s = stmt->bindText(2, scope); !s) return s;
  if (Status s = stmt->bindInt64(3, issued); !s) return s;
  if (until) {
    if (Status s = stmt->bindInt64(4, *until); !s) return s;
  }
  return stmt->exec();
}

// A revocation from the current row of (ip or not, scope, issued, until):
// `first` is the column of scope.
Result<KnownIPTable::Revocation> revocationAt(const sqlite::Stmt& stmt, int first, std::string ip) {
  KnownIPTable::Revocation r;
  r.ip = std::move(ip);
  Result<std::optional<std::string_view>> scope = stmt.columnText(first);
  if (!scope) return scope.error();
  r.scope = std::string(scope->value_or(""));
  r.issued = stmt.columnInt64(first + 1);
  Result<std::optional<std::string_view>> until = stmt.columnText(first + 2);
  if (!until) return until.error();
  if (*until) r.until = stmt.columnInt64(first + 2);
  return r;
}

}  // namespace

Result<std::vector<std::optional<std::string>>> KnownIPTable::revoke(
    const std::string& ip, const std::optional<std::string>& scope, int64_t issued,
    std::optional<int64_t> until) {
  std::vector<std::optional<std::string>> removed;
  Status st = pool_->inWriteTurn([&](sqlite::Conn& conn) -> Status {
    removed.clear();
    return sqlite::inTransaction(conn, [&]() -> Status {
      if (Status s = deleteEntries(conn, ip, scope, removed); !s) return s;
      return recordRevocation(conn, ip, scope.value_or(""), issued, until);
    });
  });
  if (!st) return st.error();
  std::sort(removed.begin(), removed.end());
  return removed;
}

namespace {

// The revocation of every scope of `ip` in force at `now`, if any.
Result<std::optional<KnownIPTable::Revocation>> everyScopeRevocation(sqlite::Conn& conn,
                                                                     const std::string& ip,
                                                                     int64_t now) {
  Result<sqlite::Stmt> inForce = conn.prepare(kRevocationsInForceSQL);
  if (!inForce) return inForce.error();
  if (Status s = inForce->bindText(1, ip); !s) return s.error();
  if (Status s = inForce->bindInt64(2, now); !s) return s.error();
  std::optional<KnownIPTable::Revocation> every;
  Status read = inForce->forEachRow([&]() -> Status {
    Result<KnownIPTable::Revocation> r = revocationAt(*inForce, 0, ip);
    if (!r) return r.error();
    if (r->scope.empty()) every = std::move(*r);
    return Ok();
  });
  if (!read) return read.error();
  return every;
}

// Lifts at `now` the revocations of `ip` in force (in `scope` only, when
// given); appends the scopes lifted.
Status liftInForce(sqlite::Conn& conn, const std::string& ip,
                   const std::optional<std::string>& scope, int64_t now,
                   std::vector<std::string>& lifted) {
  Result<sqlite::Stmt> lift = conn.prepare(kLiftSQL);
  if (!lift) return lift.error();
  if (Status s = lift->bindText(1, ip); !s) return s;
  if (scope) {
    if (Status s = lift->bindText(2, *scope); !s) return s;
  }
  if (Status s = lift->bindInt64(3, now); !s) return s;
  return lift->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> name = lift->columnText(0);
    if (!name) return name.error();
    lifted.emplace_back(name->value_or(""));
    return Ok();
  });
}

}  // namespace

Result<KnownIPTable::Lifting> KnownIPTable::unrevoke(const std::string& ip,
                                                     const std::optional<std::string>& scope,
                                                     int64_t now) {
  Lifting result;
  Status st = pool_->inWriteTurn([&](sqlite::Conn& conn) -> Status {
    result = Lifting{};
    return sqlite::inTransaction(conn, [&]() -> Status {
      if (scope) {
        // A scope under a revocation of every scope stays revoked whatever
        // happens to its own record: refuse rather than seem to lift it.
        Result<std::optional<Revocation>> every = everyScopeRevocation(conn, ip, now);
        if (!every) return every.error();
        result.coveredBy = std::move(*every);
        if (result.coveredBy) return Ok();
      }
      return liftInForce(conn, ip, scope, now, result.lifted);
    });
  });
  if (!st) return st.error();
  std::sort(result.lifted.begin(), result.lifted.end());
  return result;
}

Status KnownIPTable::forEachRevocation(int64_t now,
                                       const std::function<Status(const Revocation&)>& each) {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kListRevocationsSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindInt64(1, now); !s) return s;
  return stmt->forEachRow([&]() -> Status {
    Result<std::optional<std::string_view>> ip = stmt->columnText(0);
    if (!ip) return ip.error();
    Result<Revocation> r = revocationAt(*stmt, 1, std::string(ip->value_or("")));
    if (!r) return r.error();
    return each(*r);
  });
}

Result<std::optional<int64_t>> KnownIPTable::setting(const char* key) {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(kGetSettingSQL);
  if (!stmt) return stmt.error();
  if (Status s = stmt->bindText(1, key); !s) return s.error();
  Result<bool> row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<int64_t>();
  Result<std::optional<std::string_view>> text = stmt->columnText(0);
  if (!text) return text.error();
  if (!*text) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->columnInt64(0));
}

Result<int64_t> KnownIPTable::generation() {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  return readGeneration(lease->conn());
}

Result<std::vector<Finding>> KnownIPTable::checkFile() {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  Finding integrity{"integrity", true, "SQLite's integrity check found nothing"};
  {
    Result<sqlite::Stmt> stmt = lease->conn().prepare(kIntegrityCheckSQL);
    if (!stmt) return stmt.error();
    std::string problems;
    Status st = stmt->forEachRow([&]() -> Status {
      Result<std::optional<std::string_view>> line = stmt->columnText(0);
      if (!line) return line.error();
      if (line->value_or("") == "ok") return Ok();
      if (!problems.empty()) problems += "; ";
      problems += line->value_or("");
      return Ok();
    });
    if (!st) {
      integrity = {"integrity", false,
                   "the integrity check could not run: " + st.error().message()};
    } else if (!problems.empty()) {
      integrity = {"integrity", false, problems};
    }
  }
  std::vector<Finding> found{integrity};
  Result<std::vector<Finding>> layout = inspectFile(lease->conn(), currentLayout());
  if (!layout) return layout.error();
  found.insert(found.end(), layout->begin(), layout->end());
  return found;
}

Status KnownIPTable::backupTo(const std::string& path, const BackupProgress& progress) {
  Result<sqlite::ConnectionPool::Lease> lease = pool_->acquireReader();
  if (!lease) return lease.error();
  CopyConn copy;
  if (Status s = copy.open(path); !s) return s;
  if (Status s = copyPages(lease->conn().handle(), copy.handle(), progress); !s) return s;
  // The copied header says WAL like a WAL source; as a rollback-journal
  // database the copy is complete in its one file.  SQLite answers with the
  // mode in force, which stays "wal" when the switch could not be made.
  Result<std::string> mode = copy.firstText(kCopyToRollbackJournalSQL);
  if (!mode) return mode.error();
  if (*mode != "delete") return Error("the copy stayed in journal mode " + *mode);
  Result<std::string> check = copy.firstText(kIntegrityCheckSQL);
  if (!check) return check.error();
  if (*check != "ok") return Error("integrity check of the copy failed: " + *check);
  return copy.close();
}

}  // namespace ferro
