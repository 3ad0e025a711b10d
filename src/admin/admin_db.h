// The service's database, opened for the admin tool.
//
// Connections are made by the service's own pool and set-up (sqlite_pool.h):
// the same flags, busy time-out of 5000 ms, extended result codes and WAL
// mode, with one difference: the file is never created.  A missing
// database is an error, never an empty new one.  openAdminDatabase opens the
// first connection at once, so that a missing or unreadable database is
// reported before any work starts.  Every statement the tool runs is a
// transaction of its own (autocommit), so it never holds the write lock
// longer than one statement.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "store/sqlite_pool.h"

namespace ferro::admin {

Result<std::unique_ptr<sqlite::Database>> openAdminDatabase(const std::string& path);

// The path of the main database file of `conn`, as SQLite resolved it.
std::string databaseFile(sqlite::Conn& conn);

// A copy of a column's text that outlives the row (nullopt stays nullopt).
std::optional<std::string> owned(std::optional<std::string_view> text);

}  // namespace ferro::admin
