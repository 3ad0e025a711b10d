#!/usr/bin/env bash
# Soak: the real binary under mixed load for SECONDS (default 600) with a
# short TTL, sampling its resident memory, open descriptors and threads
# every INTERVAL seconds (default 10).
#
#   bench/soak.sh BUILD_DIR [SECONDS] [INTERVAL] [TTL]
#
# Load, all of it bounded in time and stopped by PID:
#   - ingest: POSTs of 50 items over 8 scopes, three quarters new addresses
#     and a quarter refreshes of recent ones, about ten a second;
#   - 404s: batches of 200 GETs of unknown paths over one keep-alive
#     connection, a few batches a second;
#   - bad requests: a malformed JSON body now and then (400);
#   - slow clients: 4 connections that send a request head one byte every
#     2 s, reopened whenever the server drops them;
#   - expiry: the service's own one-minute loop with TTL (default 90s), so
#     that from the third minute on every pass deletes entries and rewrites
#     the scope files.
# Prints every sample, then the least-squares slope of each series over the
# samples after the warm-up (the first 180 s, by when the table has reached
# its steady size), and checks that SIGTERM still stops the service with
# status 0.  Target: flat within noise.  Needs bash, curl and sqlite3.
set -u
build=${1:?usage: soak.sh BUILD_DIR [SECONDS] [INTERVAL] [TTL]}
duration=${2:-600}
interval=${3:-10}
ttl=${4:-90s}
warmup=${SOAK_WARMUP:-180}
# shellcheck source=../tests/faults/common.sh
. "$(cd "$(dirname "$0")" && pwd)/../tests/faults/common.sh"
bin=$(cd "$build" && pwd)/ferrowick_helper
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
need curl sqlite3

work=$(mktemp -d "${TMPDIR:-/tmp}/ferro-soak-XXXXXX")
svc=""
loads=()
cleanup() {
  local p
  touch "$work/stop"
  for p in "${loads[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$svc" ] && kill -9 "$svc" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$((20000 + RANDOM % 12000))
url=http://127.0.0.1:$port
# Only ERROR lines and the expiry's "evicted" lines are kept (the 404s and
# 400s give WARN access lines by design).
: >"$work/ingest_errors"
"$bin" -port "$port" -db "$work/known.db" -output "$work/out" -ttl "$ttl" -log-level info \
  2> >(grep --line-buffered -E '\[ERROR\]|evicted' >"$work/service.log") &
svc=$!
wait_listening "$port" "$svc" || { echo "service did not start" >&2; exit 1; }
began=$SECONDS
deadline=$((began + duration))
running() { [ "$SECONDS" -lt "$deadline" ] && [ -d "$work" ] && [ ! -e "$work/stop" ]; }

ingest() {
  local n=1 k body ip addr code
  while running; do
    body=""
    for k in $(seq 0 49); do
      if [ $((k % 4)) = 3 ] && [ "$n" -gt 1000 ]; then
        ip=$((n - 1 - RANDOM % 1000))  # a refresh of a recent address
      else
        ip=$n
        n=$((n + 1))
      fi
      printf -v addr '2001:db8::%x:%x' $((ip >> 16 & 0xffff)) $((ip & 0xffff))
      body+="${body:+,}{\"ip\":\"$addr\",\"scope\":\"s$((ip % 8))\"}"
    done
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X POST --data-binary "[$body]" \
      "$url/v1/known-ips")
    [ "$code" = 200 ] || echo "$code" >>"$work/ingest_errors"
    sleep 0.1
  done
}

not_found() {
  while running; do
    curl -s -o /dev/null --max-time 20 "$url/soak/[1-200]"
    sleep 0.2
  done
}

bad_requests() {
  while running; do
    curl -s -o /dev/null --max-time 20 -X POST --data-binary '[{"ip":' "$url/v1/known-ips"
    sleep 1
  done
}

slow_client() {
  local head="POST /v1/known-ips HTTP/1.1"$'\r\n'"Host: soak"$'\r\n'"Content-Length: 2"$'\r\n'$'\r\n'"[]"
  while running; do
    (
      exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 0
      for ((i = 0; i < ${#head}; i++)); do
        running || exit 0
        printf '%s' "${head:i:1}" >&3 2>/dev/null || exit 0
        sleep 2
      done
      read -r -t 5 _ <&3
    ) 2>/dev/null
  done
}

ingest & loads+=($!)
not_found & loads+=($!)
bad_requests & loads+=($!)
for _ in 1 2 3 4; do slow_client & loads+=($!); done

sample() {  # t rss_kib fds threads rows evicting_passes
  local rss threads fds rows passes
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$svc/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$svc/status")
  fds=$(find "/proc/$svc/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  rows=$(sqlite3 "$work/known.db" 'select count(*) from known_ips' 2>/dev/null || echo '?')
  passes=$(grep -c evicted "$work/service.log")
  echo "$((SECONDS - began)) $rss $fds $threads $rows $passes"
}

echo "t_s rss_kib fds threads rows evicting_passes"
next=$began
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$svc" 2>/dev/null || { echo "the service died" >&2; exit 1; }
  sample | tee -a "$work/samples"
  next=$((next + interval))
  while [ "$SECONDS" -lt "$next" ]; do sleep 0.5; done
done
sample | tee -a "$work/samples"

touch "$work/stop"
for p in "${loads[@]}"; do wait "$p" 2>/dev/null; done
loads=()

# Least-squares slope per minute of each series after the warm-up, with its
# mean and its range, and the slope as a share of the mean over ten minutes.
awk -v w="$warmup" '
  $1 >= w { n++; t[n] = $1; for (c = 2; c <= 4; c++) v[c, n] = $c }
  END {
    if (n < 3) { print "too few samples after the warm-up"; exit }
    split("rss_kib fds threads", name, " ")
    for (c = 2; c <= 4; c++) {
      st = sv = stt = stv = 0; lo = hi = v[c, 1]
      for (i = 1; i <= n; i++) {
        st += t[i]; sv += v[c, i]; stt += t[i] * t[i]; stv += t[i] * v[c, i]
        if (v[c, i] < lo) lo = v[c, i]; if (v[c, i] > hi) hi = v[c, i]
      }
      slope = (n * stv - st * sv) / (n * stt - st * st) * 60
      mean = sv / n
      printf "%-8s after %ds: mean %.1f, range %d-%d, slope %+.2f per minute (%+.2f%% of the mean per 10 min), %d samples\n",
        name[c - 1], w, mean, lo, hi, slope, mean ? slope * 10 / mean * 100 : 0, n
    }
  }' "$work/samples"

kill -TERM "$svc"
wait_exit "$svc" 150
status=$exit_status
svc=""
passes=$(grep -c evicted "$work/service.log")
errors=$(grep -c '\[ERROR\]' "$work/service.log")
echo "expiry passes that deleted: $passes; ERROR lines: $errors; ingest answers other than 200: $(wc -l <"$work/ingest_errors")"
echo "SIGTERM: exit status $status"
[ "$status" = 0 ] && [ "$errors" = 0 ] && [ ! -s "$work/ingest_errors" ]
