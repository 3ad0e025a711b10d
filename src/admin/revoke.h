// revoke IP [SCOPE]: deletes an address's entries.
//
// One DELETE statement (its own transaction, so the write lock is held for
// that statement only) removes the entry of the canonical address text in
// SCOPE, or in every scope without one, and names the scopes it removed.
// The service's scope files are not touched: they change at its next
// rewrite (a pass that deletes expired or finds new entries) or restart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace ferro::sqlite {
class Database;
}

namespace ferro::admin {

// The scopes whose entry was removed (a NULL scope as nullopt), in byte
// order; empty when the address had no entry there.
Result<std::vector<std::optional<std::string>>> revokeAddress(
    sqlite::Database& db, const std::string& canonicalIP, const std::optional<std::string>& scope);

}  // namespace ferro::admin
