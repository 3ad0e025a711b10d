#!/usr/bin/env bash
# Convergence lag across two hosts: from the 200 answer of a report to host 1
# until the address is in host 2's scope file.  Two services and two
# companions on one machine (loopback), one throwaway PostgreSQL cluster;
# REPORTS reports (default 1,000) of one new address each, sent at a steady
# RATE per second (default 20); host 2's output directory is read every
# 20 ms.  Prints p50, p90, p99 and max in milliseconds.
#
#   bench/sync_lag.sh BUILD_DIR [REPORTS] [RATE] [SERVICE_BINARY] [INTERVAL]
#
# SERVICE_BINARY defaults to the test build with a one-second pass
# (ferrowick_helper_short_pass); give BUILD_DIR/ferrowick_helper for the
# real one-minute pass (then a few hundred reports at a rate of 2 are
# enough).  INTERVAL is the companions' -interval (default 30s, the
# default: notifications wake them).
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/faults/common.sh
. "$here/../tests/faults/common.sh"
# shellcheck source=../tests/sync/common.sh
. "$here/../tests/sync/common.sh"
here=$here/../tests/sync   # where common.sh finds ../pg/pg_cluster.sh

sync_test_setup lag "${1:-}"
reports=${2:-1000}
rate=${3:-20}
[ -n "${4:-}" ] && svc_bin=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
interval=${5:-30s}

pg_start
start_host 1 -- -interval "$interval"
start_host 2 -- -interval "$interval"

# The watcher: every 20 ms, the addresses newly in host 2's files with the
# time they were first seen there.
watch_files() {
  local seen=$work/seen cur=$work/cur now
  : >"$seen"
  while [ ! -e "$work/stop" ]; do
    now=$(date +%s%N)
    cat "$work/h2/out"/*.json 2>/dev/null | sed -nE 's/^\{"pattern":"([^"]*)".*/\1/p' | LC_ALL=C sort -u >"$cur"
    LC_ALL=C comm -13 "$seen" "$cur" | sed "s/\$/ $now/" >>"$work/appeared"
    mv "$cur" "$seen"
    sleep 0.02
  done
}
: >"$work/appeared"
watch_files &
watcher=$!

# The sender: one report a 1/RATE s, each timed at its answer.
step_ns=$((1000000000 / rate))
start_ns=$(date +%s%N)
for ((i = 1; i <= reports; i++)); do
  addr $((100000 + i))
  post "${port[1]}" "[{\"ip\":\"$A\",\"scope\":\"s$((i % 10))\"}]" 10
  [ "$CODE" = 200 ] || fail "host 1 answered $CODE"
  echo "$A $(date +%s%N)" >>"$work/sent"
  due=$((start_ns + i * step_ns))
  now=$(date +%s%N)
  [ "$now" -lt "$due" ] && sleep "$(awk -v d=$((due - now)) 'BEGIN { printf "%.3f", d / 1e9 }')"
done
all_there() { [ "$(wc -l <"$work/appeared")" -ge "$reports" ]; }
eventually 300 all_there || fail "only $(wc -l <"$work/appeared") of $reports reports reached host 2"
touch "$work/stop"
wait "$watcher" 2>/dev/null

LC_ALL=C join <(LC_ALL=C sort "$work/sent") <(LC_ALL=C sort "$work/appeared") |
  awk '{ print ($3 - $2) / 1e6 }' | sort -n >"$work/lags"
awk -v r="$reports" -v rate="$rate" -v svc="$(basename "$svc_bin")" -v iv="$interval" '
  { v[NR] = $1 }
  END {
    printf "sync lag (%s, -interval %s): %d reports at %s/s: p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms\n",
      svc, iv, NR, rate, v[int(NR * 0.50) + (NR * 0.50 > int(NR * 0.50))],
      v[int(NR * 0.90) + (NR * 0.90 > int(NR * 0.90))], v[int(NR * 0.99) + (NR * 0.99 > int(NR * 0.99))], v[NR]
  }' "$work/lags"
for n in 1 2; do stop_sync "$n"; stop_service "$n"; done
