// backup FILE: the backup API into a temporary file, the check, the rename.
#include "admin/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "admin/admin_db.h"
#include "core/env.h"
#include "core/file_replacement.h"
#include "store/sqlite_pool.h"

namespace ferro::admin {

namespace {

constexpr unsigned kBackupMode = 0600;

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Renaming over the live database (or its log) would cut the service off
// from its own data.
Status refuseLiveFiles(const std::string& target, const std::string& dbFile) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Ok();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (sameFile(st, dbFile + suffix)) {
      return Error(target + " is the database's own file " + dbFile + suffix);
    }
  }
  return Ok();
}

// A connection to the copy; closed on every way out.
class CopyConn {
 public:
  ~CopyConn() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Status open(const std::string& path) {
    // The temporary file exists (empty): no need to let SQLite create one.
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

Status copyPages(sqlite3* source, sqlite3* dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) return sqlite::errorFor(dest, sqlite3_errcode(dest));
  // -1: every page in one step, so one read transaction (one snapshot).  A
  // source held locked beyond its busy time-out fails here as BUSY.
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) {
    const bool sourceBusy = step == SQLITE_BUSY || step == SQLITE_LOCKED;
    return sqlite::errorFor(sourceBusy ? source : dest, step);
  }
  if (finish != SQLITE_OK) return sqlite::errorFor(dest, finish);
  return Ok();
}

}  // namespace

Status backupDatabase(sqlite::Database& db, const std::string& target) {
  Result<sqlite::Database::Lease> lease = db.acquireReader();
  if (!lease) return lease.error();
  if (Status s = refuseLiveFiles(target, databaseFile(lease->conn())); !s) return s;

  Result<FileReplacement> file =
      FileReplacement::besideTarget(Env::real().fileSystem(), target, kBackupMode);
  if (!file) return file.error();
  // SQLite writes the copy and may leave its journal beside it; it must hold
  // the file's only descriptors.
  file->alsoRemove({"-journal", "-wal", "-shm"});
  if (Status s = file->closeTemp(); !s) return s;
  CopyConn copy;
  if (Status s = copy.open(file->tempPath()); !s) return s;
  if (Status s = copyPages(lease->conn().handle(), copy.handle()); !s) return s;
  // The copied header says WAL like the source; as a rollback-journal
  // database the copy is complete in its one file.
  // SQLite answers with the mode in force, which stays "wal" when the
  // switch could not be made.
  Result<std::string> mode = copy.firstText("pragma journal_mode=DELETE");
  if (!mode) return mode.error();
  if (*mode != "delete") return Error("the copy stayed in journal mode " + *mode);
  // Its first row is "ok" when the whole check found nothing.
  Result<std::string> check = copy.firstText("pragma integrity_check");
  if (!check) return check.error();
  if (*check != "ok") return Error("integrity check of the copy failed: " + *check);
  if (Status s = copy.close(); !s) return s;
  return file->commit();
}

}  // namespace ferro::admin
