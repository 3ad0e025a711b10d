#!/usr/bin/env bash
# The service's ingest while its companion exchanges a steady stream, against
# the same service without a companion, in alternating windows of SECONDS
# (default 5), ROUNDS of each (default 3).  Host 1 takes distinct addresses,
# 100 items a POST over 16 keep-alive connections (wrk + ingest.lua); in the
# windows "with", its companion runs (-interval 1s), pushing what host 1
# stores and pulling what host 2 is fed meanwhile (about 200 new addresses a
# second, a steady stream); in the windows "without", host 1's companion is
# stopped (SIGTERM) and host 2 idles.  The rate is the rows host 1 committed
# during the wrk run, divided by its length.  Target ratio >= 0.90.
#
#   bench/sync_ingest.sh BUILD_DIR [SECONDS] [ROUNDS]
set -u
here=$(cd "$(dirname "$0")" && pwd)
bench=$here
# shellcheck source=../tests/faults/common.sh
. "$here/../tests/faults/common.sh"
# shellcheck source=../tests/sync/common.sh
. "$here/../tests/sync/common.sh"
here=$here/../tests/sync   # where common.sh finds ../pg/pg_cluster.sh

sync_test_setup ingest "${1:-}"
secs=${2:-5}
rounds=${3:-3}
need wrk
svc_bin=$(dirname "$svc_bin")/ferrowick_helper   # the real service: its pass does not matter here

pg_start
start_service 1 -log-level warn
start_service 2 -log-level warn
start_sync 2 -- -interval 1s

# Host 1's own rows (ingest.lua's addresses begin with fd); pulled ones do
# not count.
count() { sqlite3 "$work/h1/db" "SELECT COUNT(*) FROM known_ips WHERE ip LIKE 'fd%'"; }
# feed_host2: about 200 new addresses a second to host 2 until told to stop.
feed_host2() {
  local i=$1
  while [ ! -e "$work/stop-feed" ]; do
    report_range 2 "$i" 100 10 >/dev/null
    i=$((i + 100))
    sleep 0.5
  done
}
run=0
window() {  # window with|without: sets rate to the items committed per second
  local mode=$1 before after t0 t1
  if [ "$mode" = with ]; then
    start_sync 1 -- -interval 1s
    rm -f "$work/stop-feed"
    feed_host2 $((1000000 + run * 100000)) &
    feeder=$!
    sleep 2   # the companion's first exchange is behind it
  fi
  before=$(count)
  t0=$(date +%s%N)
  wrk -t 2 -c 16 -d "${secs}s" -s "$bench/ingest.lua" "http://127.0.0.1:${port[1]}/v1/known-ips" -- "$run" \
    >"$work/wrk.log" 2>&1
  t1=$(date +%s%N)
  after=$(count)
  run=$((run + 1))
  if [ "$mode" = with ]; then
    touch "$work/stop-feed"
    wait "$feeder" 2>/dev/null
    stop_sync 1
  fi
  rate=$(awk -v n=$((after - before)) -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }')
}

with=() without=()
for ((r = 0; r < rounds; r++)); do
  window without
  without+=("$rate")
  window with
  with+=("$rate")
  echo "  round $((r + 1)): without ${without[-1]} items/s, with ${with[-1]} items/s"
done
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.0f", s / NR }'; }
w=$(mean "${with[@]}")
wo=$(mean "${without[@]}")
echo "ingest with a companion exchanging: $w items/s; without: $wo items/s; ratio $(awk -v a="$w" -v b="$wo" 'BEGIN { printf "%.2f", a / b }') (target >= 0.90)"
pulled=$(sqlite3 "$work/h1/db" "SELECT COUNT(*) FROM known_ips WHERE ip LIKE '2001:db8:%'")
echo "  host 1 pulled $pulled of host 2's addresses"
stop_sync 2
for n in 1 2; do stop_service "$n"; done
