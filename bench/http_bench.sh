#!/bin/sh
# Load figures for the HTTP layer on the loopback interface, each run bounded
# in time: idle-connection memory (after a 404, then after a POST stored
# through the endpoint), fresh-connection latency beside 0, 200 and 1,000
# stalled connections, then wrk at 16 and 64 connections for a 404 and for a
# POST whose one item is skipped.
#   bench/http_bench.sh BUILD_DIR [SECONDS]
set -eu
build=${1:?build directory}
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
port=18093
dbdir=$(mktemp -d)
trap 'rm -rf "$dbdir"' EXIT

"$build/bench/conn_memory" 1000 5000
"$build/bench/conn_memory" --endpoint "$dbdir" 1000 5000
"$build/bench/stalled_latency" 500 0 200 1000

"$build/bench/http_bench_server" "$port" $((4 * (secs + 1) + 4)) "$dbdir" &
server=$!
sleep 1
for c in 16 64; do
  echo "== GET /missing (404), $c connections"
  wrk -t2 -c"$c" -d"${secs}s" "http://127.0.0.1:$port/missing" | grep -E 'Requests/sec|Latency|Non-2xx'
  echo "== POST /v1/known-ips, every item skipped, $c connections"
  wrk -t2 -c"$c" -d"${secs}s" -s "$here/post_skipped.lua" "http://127.0.0.1:$port/v1/known-ips" |
    grep -E 'Requests/sec|Latency|Non-2xx'
done
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
