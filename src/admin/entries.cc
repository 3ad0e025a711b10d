// The admin tool's reads of known_ips: the listing and the figures of stats.
#include "admin/entries.h"

#include <sys/stat.h>

#include <algorithm>

#include "admin/admin_db.h"
#include "store/sqlite_pool.h"

namespace ferro::admin {

namespace {

constexpr char kListAllSQL[] =
    "SELECT ip, scope, first_seen, last_seen FROM known_ips ORDER BY scope, ip";
constexpr char kListScopeSQL[] =
    "SELECT ip, scope, first_seen, last_seen FROM known_ips WHERE scope = ?1 ORDER BY ip";
constexpr char kScopeFiguresSQL[] =
    "SELECT scope, COUNT(*), MIN(first_seen), MAX(last_seen) FROM known_ips "
    "GROUP BY scope ORDER BY scope";
constexpr char kDatabaseBytesSQL[] =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";

}  // namespace

Status forEachEntry(sqlite::Database& db, const std::optional<std::string>& scope,
                    const std::function<Status(const EntryRow&)>& each) {
  Result<sqlite::Database::Lease> lease = db.acquireReader();
  if (!lease) return lease.error();
  Result<sqlite::Stmt> stmt = lease->conn().prepare(scope ? kListScopeSQL : kListAllSQL);
  if (!stmt) return stmt.error();
  if (scope) {
    if (Status s = stmt->bindText(1, *scope); !s) return s;
  }
  for (;;) {
    Result<bool> row = stmt->step();
    if (!row) return row.error();
    if (!*row) return Ok();
    Result<std::optional<std::string_view>> ip = stmt->columnText(0);
    if (!ip) return ip.error();
    Result<std::optional<std::string_view>> rowScope = stmt->columnText(1);
    if (!rowScope) return rowScope.error();
    EntryRow entry{*ip, *rowScope, stmt->columnInt64(2), stmt->columnInt64(3)};
    if (Status s = each(entry); !s) return s;
  }
}

int64_t Stats::entries() const {
  int64_t n = 0;
  for (const ScopeFigures& s : scopes) n += s.entries;
  return n;
}

std::optional<int64_t> Stats::oldestReport() const {
  if (scopes.empty()) return std::nullopt;
  return std::min_element(scopes.begin(), scopes.end(), [](const auto& a, const auto& b) {
           return a.oldestReport < b.oldestReport;
         })->oldestReport;
}

std::optional<int64_t> Stats::newestReport() const {
  if (scopes.empty()) return std::nullopt;
  return std::max_element(scopes.begin(), scopes.end(), [](const auto& a, const auto& b) {
           return a.newestReport < b.newestReport;
         })->newestReport;
}

Result<Stats> readStats(sqlite::Database& db) {
  Result<sqlite::Database::Lease> lease = db.acquireReader();
  if (!lease) return lease.error();
  sqlite::Conn& conn = lease->conn();
  Stats stats;
  {
    Result<sqlite::Stmt> stmt = conn.prepare(kScopeFiguresSQL);
    if (!stmt) return stmt.error();
    for (;;) {
      Result<bool> row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      Result<std::optional<std::string_view>> scope = stmt->columnText(0);
      if (!scope) return scope.error();
      stats.scopes.push_back({owned(*scope), stmt->columnInt64(1), stmt->columnInt64(2),
                              stmt->columnInt64(3)});
    }
  }
  {
    Result<sqlite::Stmt> stmt = conn.prepare(kDatabaseBytesSQL);
    if (!stmt) return stmt.error();
    Result<bool> row = stmt->step();
    if (!row) return row.error();
    if (*row) stats.databaseBytes = stmt->columnInt64(0);
  }
  struct stat st;
  const std::string wal = databaseFile(conn) + "-wal";
  if (::stat(wal.c_str(), &st) == 0) stats.walBytes = st.st_size;
  return stats;
}

}  // namespace ferro::admin
