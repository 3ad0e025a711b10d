// The SQL texts of the companion's local tables (layout step 1 -> 2) and of
// its reads and writes of the local file.
#pragma once

namespace ferro {

// Layout step 1 -> 2: the companion's record of what was exchanged, per
// entry and per revocation, and its state (pull position, figures).
inline constexpr const char* kSyncLayoutStepSQL = R"(
CREATE TABLE ferro_sync_rows (
  ip         TEXT NOT NULL,
  scope      TEXT NOT NULL,
  last_seen  INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  PRIMARY KEY (ip, scope)
) WITHOUT ROWID;
CREATE TABLE ferro_sync_revocations (
  ip     TEXT NOT NULL,
  scope  TEXT NOT NULL,
  issued INTEGER NOT NULL,
  host   TEXT NOT NULL,
  until  INTEGER,
  lifted INTEGER,
  PRIMARY KEY (ip, scope)
) WITHOUT ROWID;
CREATE TABLE ferro_sync_state (key TEXT PRIMARY KEY, value) WITHOUT ROWID
)";

inline constexpr const char* kSyncTTLSQL =
    "SELECT value FROM ferro_settings WHERE key = 'ttl_seconds'";

inline constexpr const char* kSyncBeginReadSQL = "BEGIN";
inline constexpr const char* kSyncBeginWriteSQL = "BEGIN IMMEDIATE";
inline constexpr const char* kSyncCommitSQL = "COMMIT";
inline constexpr const char* kSyncRollbackSQL = "ROLLBACK";

// Entries whose times differ from the record (or that have none), not older
// than ?1; rows another program wrote with a NULL key are left alone.
inline constexpr const char* kSyncChangesSQL = R"(
SELECT k.ip, k.scope, k.last_seen, k.first_seen FROM known_ips k
  LEFT JOIN ferro_sync_rows r ON r.ip = k.ip AND r.scope = k.scope
 WHERE k.ip IS NOT NULL AND k.scope IS NOT NULL AND k.last_seen >= ?1
   AND (r.ip IS NULL OR k.last_seen > r.last_seen OR k.first_seen < r.first_seen)
 ORDER BY k.ip, k.scope
)";
inline constexpr const char* kSyncPendingSQL = R"(
SELECT count(*), min(k.last_seen) FROM known_ips k
  LEFT JOIN ferro_sync_rows r ON r.ip = k.ip AND r.scope = k.scope
 WHERE k.ip IS NOT NULL AND k.scope IS NOT NULL AND k.last_seen >= ?1
   AND (r.ip IS NULL OR k.last_seen > r.last_seen OR k.first_seen < r.first_seen)
)";

inline constexpr const char* kSyncRecordSQL = R"(
INSERT INTO ferro_sync_rows (ip, scope, last_seen, first_seen) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT(ip, scope) DO UPDATE
   SET last_seen = max(last_seen, excluded.last_seen),
       first_seen = min(first_seen, excluded.first_seen)
)";

// A pulled entry: new ones with first_seen = min(pulled, now ?5); present
// ones only get a later last_seen; none while a revocation is in force.
inline constexpr const char* kSyncApplySQL = R"(
INSERT INTO known_ips (ip, scope, last_seen, first_seen)
SELECT ?1, ?2, ?3, min(?4, ?5)
 WHERE NOT EXISTS (SELECT 1 FROM ferro_revocations WHERE ip = ?1 AND scope IN (?2, '')
                     AND lifted IS NULL AND (until IS NULL OR until > ?3))
ON CONFLICT(ip, scope) DO UPDATE SET last_seen = excluded.last_seen
 WHERE excluded.last_seen > known_ips.last_seen
)";

// Another shared server (a restore, a new cluster): what was exchanged with
// the old one says nothing about the new one; everything is sent again.
inline constexpr const char* kSyncForgetAllRowsSQL = "DELETE FROM ferro_sync_rows";
inline constexpr const char* kSyncForgetAllRevocationsSQL = "DELETE FROM ferro_sync_revocations";

inline constexpr const char* kSyncForgetSQL = "DELETE FROM ferro_sync_rows WHERE last_seen < ?1";

inline constexpr const char* kSyncRevocationChangesSQL = R"(
SELECT r.ip, r.scope, r.issued, r.until, r.lifted FROM ferro_revocations r
  LEFT JOIN ferro_sync_revocations s ON s.ip = r.ip AND s.scope = r.scope
 WHERE s.ip IS NULL OR r.issued IS NOT s.issued OR r.until IS NOT s.until
    OR r.lifted IS NOT s.lifted
 ORDER BY r.ip, r.scope
)";
inline constexpr const char* kSyncRevocationRecordSQL = R"(
INSERT OR REPLACE INTO ferro_sync_revocations (ip, scope, issued, host, until, lifted)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
)";
// The local record of a key and the host of its latest action (this host
// when it was never exchanged).
inline constexpr const char* kSyncRevocationLocalSQL = R"(
SELECT r.issued, r.lifted, coalesce(s.host, ?3) FROM ferro_revocations r
  LEFT JOIN ferro_sync_revocations s ON s.ip = r.ip AND s.scope = r.scope
 WHERE r.ip = ?1 AND r.scope = ?2
)";
inline constexpr const char* kSyncRevocationWriteSQL = R"(
INSERT OR REPLACE INTO ferro_revocations (ip, scope, issued, until, lifted)
VALUES (?1, ?2, ?3, ?4, ?5)
)";
inline constexpr const char* kSyncRevokeEntriesSQL =
    "DELETE FROM known_ips WHERE ip = ?1 AND (?2 = '' OR scope = ?2)";
inline constexpr const char* kSyncRevocationExchangedSQL =
    "SELECT ip, scope FROM ferro_sync_revocations";
inline constexpr const char* kSyncRevocationDropSQL =
    "DELETE FROM ferro_revocations WHERE ip = ?1 AND scope = ?2";
inline constexpr const char* kSyncRevocationForgetSQL =
    "DELETE FROM ferro_sync_revocations WHERE ip = ?1 AND scope = ?2";

inline constexpr const char* kSyncStateReadSQL =
    "SELECT value FROM ferro_sync_state WHERE key = ?1";
inline constexpr const char* kSyncStateWriteSQL =
    "INSERT OR REPLACE INTO ferro_sync_state (key, value) VALUES (?1, ?2)";
inline constexpr const char* kSyncStateAddSQL = R"(
INSERT INTO ferro_sync_state (key, value) VALUES (?1, ?2)
ON CONFLICT(key) DO UPDATE SET value = value + excluded.value
)";

}  // namespace ferro
