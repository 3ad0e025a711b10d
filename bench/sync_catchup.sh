#!/usr/bin/env bash
# Initial catch-up of a host that joins a fleet: the shared database holds
# ENTRIES entries (default 1,000,000) in SCOPES scopes (default 1,000),
# pushed there by a first host's companion from that host's database (filled
# directly, which is quicker than reporting a million addresses); then a new
# host (an empty service and its companion) starts.  Prints the time until
# the new host's table holds them all, until its scope files do, and the
# companion's peak resident memory (VmHWM) with its SQLite page cache and
# the service's own peak beside it.
#
#   bench/sync_catchup.sh BUILD_DIR [ENTRIES] [SCOPES]
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/faults/common.sh
. "$here/../tests/faults/common.sh"
# shellcheck source=../tests/sync/common.sh
. "$here/../tests/sync/common.sh"
here=$here/../tests/sync   # where common.sh finds ../pg/pg_cluster.sh

sync_test_setup catchup "${1:-}"
entries=${2:-1000000}
scopes=${3:-1000}

pg_start
# Host 1: its service prepares the file; the entries go straight into its
# table (one transaction), then its companion pushes them all.
start_service 1
now=$(date +%s)
sqlite3 "$work/h1/db" <<SQL || fail "cannot fill host 1's table"
PRAGMA busy_timeout = 10000;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $entries - 1)
INSERT INTO known_ips (ip, scope, first_seen, last_seen)
  SELECT '10.' || (i >> 16) || '.' || ((i >> 8) & 255) || '.' || (i & 255), 's' || (i % $scopes), $now, $now FROM n;
SQL
t=$SECONDS
start_sync 1 -- -interval 30s
pushed() { [ "$(shared "SELECT count(*) FROM $SHARED_ENTRIES")" -ge "$entries" ]; }
eventually 1800 pushed || fail "host 1 did not push $entries entries"
note "host 1 pushed $entries entries in $((SECONDS - t)) s (peak RSS $(awk '/VmHWM/ {print $2, $3}' "/proc/${sync_pid[1]}/status"))"

# Host 2 joins.
start_service 2
t0=$(date +%s%N)
start_sync 2 -- -interval 30s
peak=0
rows_done="" files_done=""
while [ -z "$files_done" ]; do
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/${sync_pid[2]}/status" 2>/dev/null || echo 0)
  [ "${hwm:-0}" -gt "$peak" ] && peak=$hwm
  if [ -z "$rows_done" ] && [ "$(sqlite3 "$work/h2/db" 'select count(*) from known_ips' 2>/dev/null)" = "$entries" ]; then
    rows_done=$(($(date +%s%N) - t0))
  fi
  if [ -n "$rows_done" ] && [ "$(cat "$work/h2/out"/*.json 2>/dev/null | wc -l)" = "$entries" ]; then
    files_done=$(($(date +%s%N) - t0))
  fi
  [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt 1800 ] || fail "host 2 did not catch up within 30 minutes"
  sleep 0.2
done
svc_hwm=$(awk '/VmHWM/ {print $2}' "/proc/${svc_pid[2]}/status")
db_kib=$(( $(stat -c %s "$work/h2/db") / 1024 ))
printf 'catch-up of %d entries in %d scopes: table %.1f s, scope files %.1f s; companion peak RSS %d KiB (%.1f MiB); service peak RSS %d KiB; database file %d KiB\n' \
  "$entries" "$scopes" "$(awk -v n="$rows_done" 'BEGIN{print n/1e9}')" "$(awk -v n="$files_done" 'BEGIN{print n/1e9}')" \
  "$peak" "$(awk -v k="$peak" 'BEGIN{print k/1024}')" "$svc_hwm" "$db_kib"
for n in 1 2; do stop_sync "$n"; stop_service "$n"; done
