// Opening the service's database for the admin tool, and its file name.
#include "admin/admin_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/errno_reason.h"

namespace ferro::admin {

Result<std::unique_ptr<sqlite::Database>> openAdminDatabase(const std::string& path) {
  // Without SQLITE_OPEN_CREATE (OpenMode::kExisting): an admin command at a
  // mistyped path, or before the service has ever run, must fail rather than
  // leave an empty database there for the service or the operator to trust.
  auto db = std::make_unique<sqlite::Database>(path, sqlite::OpenMode::kExisting);
  Result<sqlite::Database::Lease> first = db->acquireReader();
  if (!first) {
    // SQLite only says "unable to open database file"; name the usual cause.
    // (A "file:" URI is left to SQLite's words.)
    const std::string& file = db->fileName();
    struct stat st;
    if (!file.starts_with("file:") && ::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      return Error("open " + file + ": " + errnoReason(ENOENT), ENOENT);
    }
    return first.error();
  }
  return db;
}

std::string databaseFile(sqlite::Conn& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  return name != nullptr ? name : "";
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace ferro::admin
