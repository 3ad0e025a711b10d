// Every SQL text the companion sends to the shared PostgreSQL database.
//
// Shared layout, version 1:
// - ferro_sync_meta: one row naming this system (kSharedIdentity), the
//   layout version, and the TTL every host of the fleet runs with.
// - ferro_known_ips: the union of every host's entries.  `xact` is the
//   transaction that last changed the row (pg_current_xact_id()); a pull
//   reads the rows whose `xact` the previous pull's snapshot did not see.
// - ferro_revocations: one record per (address, scope; '' = every scope),
//   with the host that issued its latest action.  A lifting keeps the record
//   (lifted set), so that it reaches the other hosts through the same pull.
// Times are Unix seconds, as in the local file.
#pragma once

#include <cstdint>

namespace ferro::sync {

inline constexpr const char* kSharedIdentity = "ferrowick known_ips";
inline constexpr int64_t kSharedLayoutVersion = 1;

// Keys of pg_advisory_xact_lock: creating the layout; revocations against
// pushes (a push holds the shared form, a revocation the exclusive one).
inline constexpr const char* kSchemaLockKey = "4672574901";
inline constexpr const char* kRevocationLockKey = "4672574902";

// The channel a push notifies and every companion listens on.
inline constexpr const char* kListenSQL = "LISTEN ferro_sync";

inline constexpr const char* kSessionSQL =
    "SET idle_in_transaction_session_timeout = '5min'; SET statement_timeout = '5min'; "
    "SET client_min_messages = warning";

inline constexpr const char* kCreateSQL = R"(
CREATE TABLE IF NOT EXISTS ferro_sync_meta (
  id             integer PRIMARY KEY CHECK (id = 1),
  identity       text NOT NULL,
  layout_version integer NOT NULL,
  ttl_seconds    bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS ferro_known_ips (
  ip         text NOT NULL,
  scope      text NOT NULL,
  last_seen  bigint NOT NULL,
  first_seen bigint NOT NULL,
  xact       xid8 NOT NULL DEFAULT pg_current_xact_id(),
  PRIMARY KEY (ip, scope)
);
CREATE TABLE IF NOT EXISTS ferro_revocations (
  ip     text NOT NULL,
  scope  text NOT NULL,
  issued bigint NOT NULL,
  host   text NOT NULL,
  until  bigint,
  lifted bigint,
  xact   xid8 NOT NULL DEFAULT pg_current_xact_id(),
  PRIMARY KEY (ip, scope)
)
)";
// After the check of the columns (kProbeColumnsSQL).
inline constexpr const char* kCreateIndexesSQL = R"(
CREATE INDEX IF NOT EXISTS ferro_known_ips_xact ON ferro_known_ips (xact);
CREATE INDEX IF NOT EXISTS ferro_known_ips_last_seen ON ferro_known_ips (last_seen);
CREATE INDEX IF NOT EXISTS ferro_revocations_xact ON ferro_revocations (xact)
)";

// Which of the shared tables exist.  A host's role that does not own them
// cannot run CREATE ... IF NOT EXISTS even when they exist (PostgreSQL checks
// the right to create first), so creation is only tried when one is missing.
inline constexpr const char* kTablesPresentSQL =
    "SELECT to_regclass('ferro_sync_meta') IS NOT NULL AND "
    "to_regclass('ferro_known_ips') IS NOT NULL AND to_regclass('ferro_revocations') IS NOT NULL";

inline constexpr const char* kSchemaLockSQL = "SELECT pg_advisory_xact_lock(4672574901)";
inline constexpr const char* kReadMetaSQL =
    "SELECT identity, layout_version, ttl_seconds FROM ferro_sync_meta WHERE id = 1";
inline constexpr const char* kInsertMetaSQL =
    "INSERT INTO ferro_sync_meta (id, identity, layout_version, ttl_seconds) "
    "VALUES (1, $1, $2, $3)";
// A table of that name that is not ours (another layout) fails here.
inline constexpr const char* kProbeColumnsSQL =
    "SELECT ip, scope, last_seen, first_seen, xact FROM ferro_known_ips LIMIT 0; "
    "SELECT ip, scope, issued, host, until, lifted, xact FROM ferro_revocations LIMIT 0; "
    "SELECT identity, layout_version, ttl_seconds FROM ferro_sync_meta LIMIT 0";

// Which server this is: a restore or a new server has another identifier,
// a promoted standby another timeline.
inline constexpr const char* kServerSQL =
    "SELECT s.system_identifier::text, c.timeline_id FROM pg_control_system() s, "
    "pg_control_checkpoint() c";

inline constexpr const char* kNowSQL = "SELECT extract(epoch FROM now())::bigint";

// Push: a revocation in progress elsewhere finishes first (its exclusive
// lock); rows go in key order, so two companions never deadlock; the merge
// keeps the greatest last_seen and least first_seen and writes only on a
// change, so an echo makes no new row version; a revoked address is skipped.
inline constexpr const char* kPushLockSQL = "SELECT pg_advisory_xact_lock_shared(4672574902)";
inline constexpr const char* kPushSQL = R"(
INSERT INTO ferro_known_ips AS t (ip, scope, last_seen, first_seen)
SELECT v.ip, v.scope, v.last_seen, v.first_seen
  FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[])
       AS v(ip, scope, last_seen, first_seen)
 WHERE NOT EXISTS (SELECT 1 FROM ferro_revocations r
                    WHERE r.ip = v.ip AND r.scope IN (v.scope, '') AND r.lifted IS NULL
                      AND (r.until IS NULL OR r.until > v.last_seen))
 ORDER BY v.ip, v.scope
ON CONFLICT (ip, scope) DO UPDATE
   SET last_seen = GREATEST(t.last_seen, excluded.last_seen),
       first_seen = LEAST(t.first_seen, excluded.first_seen),
       xact = pg_current_xact_id()
 WHERE excluded.last_seen > t.last_seen OR excluded.first_seen < t.first_seen
)";
inline constexpr const char* kNotifySQL = "NOTIFY ferro_sync";

// Pull: one REPEATABLE READ READ ONLY transaction; its first statement takes
// the snapshot every later statement sees.
inline constexpr const char* kPullBeginSQL = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
inline constexpr const char* kSnapshotSQL = "SELECT pg_current_snapshot()::text";
// Every transaction below the previous snapshot's xmin is visible in it, so
// the range condition (index on xact) loses nothing.
inline constexpr const char* kPullChangedCursorSQL = R"(
DECLARE ferro_pull NO SCROLL CURSOR FOR
SELECT ip, scope, last_seen, first_seen FROM ferro_known_ips
 WHERE xact >= pg_snapshot_xmin($1::pg_snapshot)
   AND NOT pg_visible_in_snapshot(xact, $1::pg_snapshot)
)";
inline constexpr const char* kPullAllCursorSQL =
    "DECLARE ferro_pull NO SCROLL CURSOR FOR "
    "SELECT ip, scope, last_seen, first_seen FROM ferro_known_ips";
inline constexpr const char* kFetchSQL = "FETCH 500 FROM ferro_pull";
inline constexpr const char* kPullRevocationsChangedSQL = R"(
SELECT ip, scope, issued, host, until, lifted FROM ferro_revocations
 WHERE xact >= pg_snapshot_xmin($1::pg_snapshot)
   AND NOT pg_visible_in_snapshot(xact, $1::pg_snapshot)
 ORDER BY ip, scope
)";
inline constexpr const char* kPullRevocationsAllSQL =
    "SELECT ip, scope, issued, host, until, lifted FROM ferro_revocations ORDER BY ip, scope";

// Revocations: one record per key; the later action wins by (time of the
// action, host), and at a tie a revocation wins over a lifting.  Entries
// of an address revoked now leave the shared table in the same transaction.
inline constexpr const char* kRevokeLockSQL = "SELECT pg_advisory_xact_lock(4672574902)";
inline constexpr const char* kRevocationUpsertSQL = R"(
INSERT INTO ferro_revocations AS t (ip, scope, issued, host, until, lifted)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (ip, scope) DO UPDATE
   SET issued = excluded.issued, host = excluded.host, until = excluded.until,
       lifted = excluded.lifted, xact = pg_current_xact_id()
 WHERE (COALESCE(excluded.lifted, excluded.issued), excluded.host, excluded.lifted IS NULL)
     > (COALESCE(t.lifted, t.issued), t.host, t.lifted IS NULL)
)";
inline constexpr const char* kRevocationDeleteEntriesSQL = R"(
DELETE FROM ferro_known_ips k
 USING ferro_revocations r
 WHERE r.ip = $1 AND r.scope = $2 AND r.lifted IS NULL
   AND (r.until IS NULL OR r.until > extract(epoch FROM now())::bigint)
   AND k.ip = r.ip AND (r.scope = '' OR k.scope = r.scope)
)";

// Expiry of the shared table, one batch per transaction; companions that
// expire at the same time take different rows (SKIP LOCKED) in key order.
inline constexpr const char* kExpireBatchSQL = R"(
DELETE FROM ferro_known_ips
 WHERE (ip, scope) IN (SELECT ip, scope FROM ferro_known_ips
                        WHERE last_seen < extract(epoch FROM now())::bigint - $1::bigint
                        ORDER BY ip, scope LIMIT 1000 FOR UPDATE SKIP LOCKED)
)";
// Records lifted or ended longer than the TTL ago have reached every host
// that pulls at least once a TTL; a host that does not reloads them all.
inline constexpr const char* kPurgeRevocationsSQL = R"(
DELETE FROM ferro_revocations
 WHERE COALESCE(lifted, until) < extract(epoch FROM now())::bigint - $1::bigint
)";

}  // namespace ferro::sync
