#!/usr/bin/env bash
# Ingest through the whole service against the ceiling measured in the same
# run: distinct addresses POSTed 100 items a request over 16 and then 64
# keep-alive connections (wrk, bounded in time), against the same upsert
# statement on one plain SQLite connection on the same disk (raw_upsert), in
# short windows that alternate with the service's.  Then counts the rows the
# service stored: every item answered 200 must be there.
#
# The service's rate is the rows it committed during each wrk run (counted
# with sqlite3 just before and just after it), divided by the run's length.
# Items answered 200 within the run are printed too; on a slow disk a
# 100-item request waits behind the other connections' items for a good
# part of a window, so fewer of them finish within it.
#   bench/ingest.sh BUILD_DIR [SECONDS] [LOG_LEVEL] [ROUNDS]
# SECONDS per window (default 5); LOG_LEVEL of the service (default warn;
# its standard error goes to a file); ROUNDS service windows per connection
# count (default 3).  The database lives under $TMPDIR (default /tmp): run it
# on the disk the service will use.
set -eu
build=${1:?build directory}
secs=${2:-5}
level=${3:-warn}
rounds=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/faults/common.sh
. "$here/../tests/faults/common.sh"
port=${INGEST_PORT:-28471}
work=$(mktemp -d "${TMPDIR:-/tmp}/ingest.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/db" "$work/out"

# The reference's file grows along with the service's, window by window, so
# that both insert into tables of about the same size.
rawrun=0
raw() { # run number
  "$build/bench/raw_upsert" "$work/raw.db" "$secs" "$1" | sed -n 's/.*rows_per_s=//p'
}

"$build/ferrowick_helper" -listen 127.0.0.1 -port "$port" -db "$work/db/known.db" \
  -output "$work/out/" -log-level "$level" 2>"$work/service.log" &
server=$!
if ! wait_listening "$port" "$server"; then
  echo "service did not start" >&2; cat "$work/service.log" >&2; exit 1
fi

# Rows in the service's database; a reader never waits for the writer (WAL).
count() { sqlite3 "$work/db/known.db" 'SELECT COUNT(*) FROM known_ips'; }

# Waits (at most 60 s) until the requests still in flight after a wrk run
# have been stored, so the next measurement has the disk to itself.
drain() {
  last=-1
  i=0
  while [ "$i" -lt 120 ]; do
    now=$(count)
    [ "$now" = "$last" ] && return 0
    last=$now
    i=$((i + 1))
    sleep 0.5
  done
}

# The disk's flush rate drifts within minutes, so each connection count is
# measured in ROUNDS short windows that alternate with the raw reference:
# raw, service, raw, service, ..., raw.  The reference is the mean of all
# raw windows around the service's.
total=0
run=1
results=
for c in 16 64; do
  rawsum=0
  rawn=0
  rows=0
  took=0
  echo "== $c connections: $rounds rounds of raw SQLite ${secs}s / service ${secs}s (POST 100 distinct items a request, log level $level)"
  w=0
  while :; do
    rawrun=$((rawrun + 1))
    r=$(raw "$rawrun")
    rawsum=$((rawsum + r))
    rawn=$((rawn + 1))
    [ "$w" -ge "$rounds" ] && { echo "  raw $r rows/s"; break; }
    before=$(count)
    line=$(wrk -t2 -c"$c" -d"${secs}s" --timeout 60s -s "$here/ingest.lua" \
      "http://127.0.0.1:$port/v1/known-ips" -- "$run" | grep '^INGEST')
    after=$(count)
    items=$(echo "$line" | sed -n 's/.*items200=\([0-9]*\).*/\1/p')
    secs_run=$(echo "$line" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
    non2xx=$(echo "$line" | sed -n 's/.*non2xx=\([0-9]*\).*/\1/p')
    echo "  raw $r rows/s, then service $((after - before)) items stored in ${secs_run}s, $items answered 200, $non2xx answered otherwise"
    rows=$((rows + after - before))
    took=$(awk -v a="$took" -v b="$secs_run" 'BEGIN { print a + b }')
    total=$((total + items))
    run=$((run + 1))
    w=$((w + 1))
    drain
  done
  results="$results $c:$rows:$took:$rawsum:$rawn"
done

# SIGTERM: requests in flight are finished (within the service's grace
# period) before it exits, so their items are stored too.
kill "$server"
wait "$server" 2>/dev/null || true
server=

rows=$(sqlite3 "$work/db/known.db" 'SELECT COUNT(*) FROM known_ips')
echo "== stored rows: $rows, items answered 200: $total"
[ "$rows" -ge "$total" ] && echo "OK: every item answered 200 is stored" || echo "FAIL: rows < items answered 200"
echo "answers 500 in the service's access lines: $(grep -c '" 500$' "$work/service.log" || true)"
echo "service log lines: $(wc -l <"$work/service.log")"
for r in $results; do
  echo "$r" | awk -F: '{
    c = $1; rows = $2; took = $3; ref = $4 / $5
    printf "ratio at %s connections: stored %.0f items/s / raw %.0f rows/s = %.2f (target >= 0.90)\n", c, rows / took, ref, rows / took / ref }'
done
