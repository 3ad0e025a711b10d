#!/usr/bin/env bash
# PostgreSQL stopped for a while under reports on both hosts, then started
# again: the services answer every report meanwhile, each companion logs the
# loss of the shared database once (not once per attempt) and its return
# once, and both hosts converge to the union: nothing reported during the
# outage, before it or after it is lost.
#
#   tests/sync/outage_test.sh BUILD_DIR
#
# Exits 77 (skipped) when PostgreSQL's server is not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../faults/common.sh
. "$here/../faults/common.sh"
# shellcheck source=common.sh
. "$here/common.sh"

sync_test_setup outage "${1:-}"
interval=1
bound=$((interval + 1 + 30))

pg_start
start_host 1 -- -interval "${interval}s"
start_host 2 -- -interval "${interval}s"
: >"$work/acked"

report_range 1 1 100 7
report_range 2 1001 100 7
converged "$bound" "$work/acked" 1 2 || fail "no convergence before the outage"
note "before the outage: $(wc -l <"$work/acked") entries on both hosts"

lines_before() { grep -c '' "$work/h$1/sync.log"; }
mark1=$(lines_before 1)
mark2=$(lines_before 2)
pg_stop_cluster
# Reports on both hosts while the shared database is down, over several of
# the companions' attempts.
t0=$SECONDS
report_range 1 2001 300 7
report_range 2 3001 300 7
while [ $((SECONDS - t0)) -lt $((6 * interval + 2)) ]; do sleep 0.5; done
for n in 1 2; do
  kill -0 "${sync_pid[$n]}" 2>/dev/null || fail "companion $n ended during the outage: $(tail -5 "$work/h$n/sync.log")"
done
pg_start_again
report_range 1 4001 50 7
report_range 2 5001 50 7
converged "$bound" "$work/acked" 1 2 || fail "no convergence after the outage"
note "after the outage: $(wc -l <"$work/acked") entries on both hosts, nothing lost"

# One line per change of state: the companion's log since the stop holds few
# WARN or ERROR lines, whatever the number of attempts.
for n in 1 2; do
  mark=$mark1
  [ "$n" = 2 ] && mark=$mark2
  bad=$(tail -n +"$((mark + 1))" "$work/h$n/sync.log" | grep -cE '\[(WARN|ERROR)\]')
  [ "$bad" -ge 1 ] || fail "companion $n logged nothing about the outage"
  [ "$bad" -le 2 ] || fail "companion $n logged $bad warnings or errors for one outage: $(tail -n +"$((mark + 1))" "$work/h$n/sync.log" | grep -E '\[(WARN|ERROR)\]' | head -5)"
done
note "one line per change of state on each companion"

# And the shared table holds the union too.
count=$(shared "SELECT count(*) FROM $SHARED_ENTRIES")
[ "$count" = "$(LC_ALL=C sort -u "$work/acked" | wc -l)" ] || fail "the shared table holds $count rows"

for n in 1 2; do stop_sync "$n"; stop_service "$n"; done
echo "outage: both hosts converged to the union of $(wc -l <"$work/acked") entries"
