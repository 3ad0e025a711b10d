// The table known_ips and the statements the store runs on it.
#pragma once

namespace ferro {

// The table; run on every start.  Keep the text byte for byte: SQLite
// records the layout in the database as written here, and files made by
// earlier releases carry that record.
inline constexpr char kCreateTableSQL[] =
    "\n\t\tCREATE TABLE IF NOT EXISTS known_ips (\n"
    "\t\t\tip         TEXT,\n"
    "\t\t\tscope      TEXT,\n"
    "\t\t\tlast_seen  INTEGER NOT NULL,\n"
    "\t\t\tfirst_seen INTEGER NOT NULL,\n"
    "\t\t\tPRIMARY KEY (ip, scope)\n"
    "\t\t)";

// Parameters: ip, scope, now, now.
inline constexpr char kUpsertSQL[] =
    "\n\t\tINSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?, ?, ?, ?)"
    "\n\t\tON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen";

inline constexpr char kListSQL[] = "SELECT ip, scope FROM known_ips";
inline constexpr char kDeleteExpiredSQL[] = "DELETE FROM known_ips WHERE last_seen < ?";
inline constexpr char kCountRecentSQL[] = "SELECT COUNT(*) FROM known_ips WHERE first_seen > ?";

}  // namespace ferro
