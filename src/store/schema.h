// Every SQL text the store layer runs: the table known_ips, the statements
// the service and the admin tool run on it, and the set-up of connections
// and of backup copies.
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

// --- The service --------------------------------------------------------------

// Parameters: ip, scope, now, now.
inline constexpr char kUpsertSQL[] =
    "\n\t\tINSERT INTO known_ips (ip, scope, last_seen, first_seen) VALUES (?, ?, ?, ?)"
    "\n\t\tON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen";

inline constexpr char kListSQL[] = "SELECT ip, scope FROM known_ips";
inline constexpr char kDeleteExpiredSQL[] = "DELETE FROM known_ips WHERE last_seen < ?";
inline constexpr char kCountRecentSQL[] = "SELECT COUNT(*) FROM known_ips WHERE first_seen > ?";

// --- Programs beside the service (known_ip_table.h) ----------------------------

inline constexpr char kListEntriesSQL[] =
    "SELECT ip, scope, first_seen, last_seen FROM known_ips ORDER BY scope, ip";
inline constexpr char kListScopeEntriesSQL[] =
    "SELECT ip, scope, first_seen, last_seen FROM known_ips WHERE scope = ?1 ORDER BY ip";
inline constexpr char kScopeFiguresSQL[] =
    "SELECT scope, COUNT(*), MIN(first_seen), MAX(last_seen) FROM known_ips "
    "GROUP BY scope ORDER BY scope";
inline constexpr char kDatabaseBytesSQL[] =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";
inline constexpr char kDeleteAddressSQL[] = "DELETE FROM known_ips WHERE ip = ?1 RETURNING scope";
inline constexpr char kDeleteScopeAddressSQL[] =
    "DELETE FROM known_ips WHERE ip = ?1 AND scope = ?2 RETURNING scope";

// --- Connections (sqlite_conn.h) -------------------------------------------------

// Run in this order on every connection that may write.
inline constexpr const char* kWriterSetupSQL[] = {
    "pragma busy_timeout(5000)",
    "pragma journal_mode(WAL)",
};
// Run in this order on every read-only connection.  The journal mode stays
// as the file has it; reading the schema shows at once that the file is a
// database that can be read (waiting out a lock held elsewhere like any
// read).
inline constexpr const char* kReaderSetupSQL[] = {
    "pragma busy_timeout(5000)",
    "SELECT count(*) FROM sqlite_schema",
};

// --- Backup copies (KnownIPTable::backupTo) --------------------------------------

// A read transaction on the source, begun by a read and held across the
// steps of a backup, so that every step copies from the same snapshot.
inline constexpr char kSnapshotBeginSQL[] = "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1";
inline constexpr char kSnapshotEndSQL[] = "COMMIT";
// SQLite answers with the journal mode in force afterwards.
inline constexpr char kCopyToRollbackJournalSQL[] = "pragma journal_mode=DELETE";
// Its first row is "ok" when the whole check found nothing.
inline constexpr char kIntegrityCheckSQL[] = "pragma integrity_check";

}  // namespace ferro
