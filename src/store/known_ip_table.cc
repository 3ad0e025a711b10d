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

Result<std::unique_ptr<KnownIPTable>> KnownIPTable::open(const std::string& path, Access access) {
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
    figures.push_back(
        {owned(*scope), stmt->columnInt64(1), stmt->columnInt64(2), stmt->columnInt64(3)});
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

Result<std::vector<std::optional<std::string>>> KnownIPTable::deleteAddress(
    const std::string& ip, const std::optional<std::string>& scope) {
  std::vector<std::optional<std::string>> removed;
  Status st = pool_->inWriteTurn([&](sqlite::Conn& conn) -> Status {
    removed.clear();
    Result<sqlite::Stmt> stmt = conn.prepare(scope ? kDeleteScopeAddressSQL : kDeleteAddressSQL);
    if (!stmt) return stmt.error();
    if (Status s = stmt->bindText(1, ip); !s) return s;
    if (scope) {
      if (Status s = stmt->bindText(2, *scope); !s) return s;
    }
    // The statement commits when it has run to its end.
    return stmt->forEachRow([&]() -> Status {
      Result<std::optional<std::string_view>> name = stmt->columnText(0);
      if (!name) return name.error();
      removed.push_back(owned(*name));
      return Ok();
    });
  });
  if (!st) return st.error();
  std::sort(removed.begin(), removed.end());
  return removed;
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
