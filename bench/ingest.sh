#!/bin/sh
# Ingest through the whole service against the ceiling measured in the same
# run: distinct addresses POSTed 100 items a request over 16 and then 64
# keep-alive connections (wrk, bounded in time), against the same upsert
# statement on one plain SQLite connection on the same disk (raw_upsert, run
# right before and right after each service run).  Then counts the rows the service stored:
# every item answered 200 must be there.
#
# The service's rate is the rows it committed during each wrk run (counted
# with sqlite3 just before and just after it), divided by the run's length.
# Items answered 200 within the run are printed too, but on a disk that
# commits a few hundred transactions a second a 100-item request waits behind
# the other connections' items for longer than a run lasts (64 x 100 items at
# ~260/s is ~25 s), so wrk sees few or none of them finish.
#   bench/ingest.sh BUILD_DIR [SECONDS] [LOG_LEVEL]
# SECONDS per wrk run (default 10); LOG_LEVEL of the service (default warn;
# its standard error goes to a file).  The database lives under $TMPDIR
# (default /tmp): run it on the disk the service will use.
set -eu
build=${1:?build directory}
secs=${2:-10}
level=${3:-warn}
here=$(cd "$(dirname "$0")" && pwd)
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

raw() {
  rm -f "$work/raw.db"*
  "$build/bench/raw_upsert" "$work/raw.db" "$secs" | sed -n 's/.*rows_per_s=//p'
}

"$build/ferrowick_helper" -listen 127.0.0.1 -port "$port" -db "$work/db/known.db" \
  -output "$work/out/" -log-level "$level" 2>"$work/service.log" &
server=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then echo "service did not start" >&2; cat "$work/service.log" >&2; exit 1; fi
  sleep 0.1
done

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

total=0
run=1
results=
for c in 16 64; do
  echo "== raw SQLite ceiling, ${secs}s"
  rawA=$(raw)
  echo "raw upserts/s: $rawA"
  echo "== service, POST 100 distinct items a request, $c connections, ${secs}s, log level $level"
  before=$(count)
  line=$(wrk -t2 -c"$c" -d"${secs}s" --timeout 60s -s "$here/ingest.lua" \
    "http://127.0.0.1:$port/v1/known-ips" -- "$run" | grep '^INGEST')
  after=$(count)
  echo "$line"
  items=$(echo "$line" | sed -n 's/.*items200=\([0-9]*\).*/\1/p')
  took=$(echo "$line" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  stored=$(awk -v a="$before" -v b="$after" -v t="$took" 'BEGIN { printf "%.0f", (b - a) / t }')
  echo "items stored by the service during the run: $((after - before)) ($stored/s)"
  drain
  echo "== raw SQLite ceiling again, ${secs}s"
  rawB=$(raw)
  echo "raw upserts/s: $rawB"
  total=$((total + items))
  results="$results $c:$stored:$rawA:$rawB"
  run=$((run + 1))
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
    c = $1; s = $2; a = $3; b = $4
    ref = (a + b) / 2
    printf "ratio at %s connections: stored %.0f items/s / raw %.0f rows/s = %.2f (target >= 0.90; raw before %d, after %d)\n", c, s, ref, s / ref, a, b
    # The disk changed pace during the run: the ratio says little then.
    if (a > 1.25 * b || b > 1.25 * a) print "  (reference unstable: before and after differ by more than 25%; run again)" }'
done
