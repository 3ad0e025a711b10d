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

// Parameters: ip, scope, now.  One statement: a report of an address
// revoked for its scope, or for every scope (''), at `now` changes nothing
// (no row changed), whatever the times of the report.
inline constexpr char kUpsertSQL[] =
    "INSERT INTO known_ips (ip, scope, last_seen, first_seen) SELECT ?1, ?2, ?3, ?3"
    " WHERE NOT EXISTS (SELECT 1 FROM ferro_revocations WHERE ip = ?1 AND scope IN (?2, '')"
    " AND lifted IS NULL AND (until IS NULL OR until > ?3))"
    " ON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen";

inline constexpr char kListSQL[] = "SELECT ip, scope FROM known_ips";
inline constexpr char kDeleteExpiredSQL[] = "DELETE FROM known_ips WHERE last_seen < ?";
inline constexpr char kCountRecentSQL[] = "SELECT COUNT(*) FROM known_ips WHERE first_seen > ?";
// Bumped by the triggers of every change of which (ip, scope) pairs exist.
inline constexpr char kGenerationSQL[] = "SELECT value FROM ferro_generation WHERE id = 1";
// Revocation records lifted or ended before the cutoff (one TTL ago): kept
// that long so that a lifting can travel to other hosts.
inline constexpr char kPurgeRevocationsSQL[] =
    "DELETE FROM ferro_revocations WHERE lifted < ?1 OR until < ?1";
// The outcome of a publishing run, for the admin tool's metrics.  Success:
// ?1 = now.
inline constexpr char kPublishSucceededSQL[] =
    "INSERT INTO ferro_settings (key, value) VALUES ('last_publish_ok', ?1),"
    " ('failed_publish_runs', 0) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
inline constexpr char kPublishFailedSQL[] =
    "INSERT INTO ferro_settings (key, value) VALUES ('failed_publish_runs', 1)"
    " ON CONFLICT(key) DO UPDATE SET value = value + 1";

// --- The file's layout (layout.h) ------------------------------------------------

inline constexpr char kApplicationIdSQL[] = "pragma application_id";
inline constexpr char kUserVersionSQL[] = "pragma user_version";
// Name and table of every object but SQLite's own.
inline constexpr char kSchemaObjectsSQL[] =
    "SELECT name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
inline constexpr char kTableColumnsSQL[] =
    "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid";
inline constexpr char kTriggerExistsSQL[] =
    "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = ?1";
inline constexpr char kGetSettingSQL[] = "SELECT value FROM ferro_settings WHERE key = ?1";
inline constexpr char kPutSettingSQL[] =
    "INSERT INTO ferro_settings (key, value) VALUES (?1, ?2)"
    " ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// --- Programs beside the service (known_ip_table.h) ----------------------------

inline constexpr char kListEntriesSQL[] =
    "SELECT ip, scope, first_seen, last_seen FROM known_ips ORDER BY scope, ip";
inline constexpr char kListScopeEntriesSQL[] =
    "SELECT ip, scope, first_seen, last_seen FROM known_ips WHERE scope = ?1 ORDER BY ip";
inline constexpr char kScopeFiguresSQL[] =
    "SELECT scope, COUNT(*), MIN(first_seen), MAX(last_seen), MIN(last_seen) FROM known_ips "
    "GROUP BY scope ORDER BY scope";
inline constexpr char kDatabaseBytesSQL[] =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";
inline constexpr char kDeleteAddressSQL[] = "DELETE FROM known_ips WHERE ip = ?1 RETURNING scope";
inline constexpr char kDeleteScopeAddressSQL[] =
    "DELETE FROM known_ips WHERE ip = ?1 AND scope = ?2 RETURNING scope";
// Parameters: ip, scope ('' for every scope), issued, until (NULL: until
// lifted).  A new revocation of the same address and scope replaces the
// record, lifted or not.
inline constexpr char kRevokeSQL[] =
    "INSERT INTO ferro_revocations (ip, scope, issued, until, lifted) VALUES (?1, ?2, ?3, ?4, NULL)"
    " ON CONFLICT(ip, scope) DO UPDATE SET issued = excluded.issued, until = excluded.until,"
    " lifted = NULL";
// The revocations of an address in force at ?2, every scope ('') first.
inline constexpr char kRevocationsInForceSQL[] =
    "SELECT scope, issued, until FROM ferro_revocations WHERE ip = ?1 AND lifted IS NULL"
    " AND (until IS NULL OR until > ?2) ORDER BY scope";
// Lifts at ?3 the revocation of ip ?1 in scope ?2 (NULL: in every scope
// and each scope), if in force.
inline constexpr char kLiftSQL[] =
    "UPDATE ferro_revocations SET lifted = ?3 WHERE ip = ?1 AND (?2 IS NULL OR scope = ?2)"
    " AND lifted IS NULL AND (until IS NULL OR until > ?3) RETURNING scope";
// Every revocation in force at ?1.
inline constexpr char kListRevocationsSQL[] =
    "SELECT ip, scope, issued, until FROM ferro_revocations WHERE lifted IS NULL"
    " AND (until IS NULL OR until > ?1) ORDER BY ip, scope";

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

// SQLite answers with the journal mode in force afterwards.
inline constexpr char kCopyToRollbackJournalSQL[] = "pragma journal_mode=DELETE";
// Its first row is "ok" when the whole check found nothing.
inline constexpr char kIntegrityCheckSQL[] = "pragma integrity_check";

}  // namespace ferro
