// revoke: the one DELETE statement and the scopes it removed.
#include "admin/revoke.h"

#include <algorithm>

#include "admin/admin_db.h"
#include "store/sqlite_pool.h"

namespace ferro::admin {

namespace {

// RETURNING scope yields one row per deleted entry, so deleting and naming the removed scopes take
// a single statement.
constexpr char kRevokeAllSQL[] = "DELETE FROM known_ips WHERE ip = ?1 RETURNING scope";
constexpr char kRevokeScopeSQL[] = "DELETE FROM known_ips WHERE ip = ?1 AND scope = ?2 RETURNING scope";

}  // namespace

Result<std::vector<std::optional<std::string>>> revokeAddress(
    sqlite::Database& db, const std::string& canonicalIP, const std::optional<std::string>& scope) {
  std::vector<std::optional<std::string>> removed;
  Status st = db.write([&](sqlite::Conn& conn) -> Status {
    // Emptied at the start so the vector holds only the rows of the last run of this callback.
    removed.clear();
    // The scoped form is chosen whenever a scope is given; ?2 is bound only then.
    Result<sqlite::Stmt> stmt = conn.prepare(scope ? kRevokeScopeSQL : kRevokeAllSQL);
    if (!stmt) return stmt.error();
    if (Status s = stmt->bindText(1, canonicalIP); !s) return s;
    if (scope) {
      if (Status s = stmt->bindText(2, *scope); !s) return s;
    }
    // The statement commits when it has run to its end.
    for (;;) {
      Result<bool> row = stmt->step();
      if (!row) return row.error();
      // step() gives false once no rows remain; returning Ok ends the statement.
      if (!*row) return Ok();
      Result<std::optional<std::string_view>> name = stmt->columnText(0);
      if (!name) return name.error();
      // Each row's scope is stored before the next step.
      removed.push_back(owned(*name));
    }
  });
  if (!st) return st.error();
  // std::optional orders nullopt before any string, so a NULL scope comes first, then byte order.
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace ferro::admin
