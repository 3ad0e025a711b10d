#!/usr/bin/env bash
# Two orders of events that an exchange must survive, forced:
#   - a commit on another host between the companion's connecting and its
#     LISTEN: host 2's companion, with an interval far longer than the test,
#     is held at that stop point while host 1 reports and its companion
#     pushes; released, host 2 must have the entry at once (its catch-up pull
#     comes after its LISTEN), not one interval later;
#   - a restore into a fresh cluster: the shared database is dumped and
#     restored into a new cluster, whose transaction numbers start far below
#     the old one's; host 1 reports there; host 2's companion, whose last
#     pull was a snapshot of the old cluster, must notice the new server
#     (system identifier) and pull everything, so it gets the new entries
#     although their transaction numbers are "old" to its stored snapshot.
#
#   tests/sync/races_test.sh BUILD_DIR listen|restore
#
# The first case exits 77 (skipped) where the companion cannot hold at a stop
# point.
# Exits 77 (skipped) when PostgreSQL's server is not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../faults/common.sh
. "$here/../faults/common.sh"
# shellcheck source=common.sh
. "$here/common.sh"

sync_test_setup races "${1:-}"
case=${2:-}
bound=30
: >"$work/acked"

pg_start
start_host 1 -- -interval 1s
start_service 2
shared_count() { [ "$(shared "SELECT count(*) FROM $SHARED_ENTRIES")" = "$1" ]; }

# --- a commit between the connection and its LISTEN ----------------------------

if [ "$case" = listen ]; then

start_sync 2 "$STOP_ENV=connected" FERRO_SYNC_STOP_HOW=pause -- -interval 1h
held() { stopped_at "${sync_pid[2]}" || ! kill -0 "${sync_pid[2]}" 2>/dev/null; }
eventually 60 held || fail "companion 2 neither stopped nor ended at its connection: $(tail -5 "$work/h2/sync.log")"
if ! stopped_at "${sync_pid[2]}"; then
  echo "SKIP: the companion cannot hold at a stop point (FERRO_SYNC_STOP_HOW=pause), so the commit before its LISTEN cannot be forced"
  exit 77
fi
report_range 1 1 5 2
# Host 1's companion has pushed once the shared table holds the rows.
eventually "$bound" shared_count 5 || fail "host 1's companion did not push"
kill -CONT "${sync_pid[2]}"
converged "$bound" "$work/acked" 2 ||
  fail "a commit between the connection and its LISTEN waited for the interval"
for n in 1 2; do stop_sync "$n"; stop_service "$n"; done
echo "a commit before the LISTEN reached host 2 at once, not after the interval"
exit 0
fi
[ "$case" = restore ] || fail "unknown case $case (listen or restore)"
start_sync 2 -- -interval 1s
report_range 1 1 5 2
converged "$bound" "$work/acked" 1 2 || fail "no convergence before the restore"

# --- a restore into a fresh cluster --------------------------------------------

# The old cluster's transaction numbers are pushed far ahead, so that those
# of the new cluster start below the snapshot host 2 keeps.
pg_admin -q -d ferrowick -c "DO \$\$ BEGIN FOR i IN 1..3000 LOOP PERFORM pg_current_xact_id(); COMMIT; END LOOP; END \$\$"
report_range 1 100 5 2
converged "$bound" "$work/acked" 1 2 || fail "no convergence after the numbers moved"
stop_sync 2
stop_sync 1
dump=$work/shared.sql
pg_dump -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" ferrowick >"$dump" || fail "pg_dump failed"
pg_stop_cluster
pg_start "$work/pg-restored"
pg_admin -q -d ferrowick -f "$dump" >/dev/null || fail "the restore failed"

start_sync 1 -- -interval 1s
report_range 1 200 5 2
eventually "$bound" shared_count "$(LC_ALL=C sort -u "$work/acked" | wc -l)" ||
  fail "host 1 did not push into the restored cluster"
start_sync 2 -- -interval 1s
converged "$bound" "$work/acked" 1 2 || fail "host 2 missed entries written after the restore"
note "after a restore into a new cluster host 2 pulled everything"

for n in 1 2; do stop_sync "$n"; stop_service "$n"; done
echo "after a restore into a new cluster, a full pull: converged"
