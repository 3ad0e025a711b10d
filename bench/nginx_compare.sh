#!/usr/bin/env bash
# Requests/s without database work, the service against nginx in the same
# run: a GET answered 404 and a POST whose one item is skipped (answered 200),
# wrk at 16 and 64 keep-alive connections, each run bounded in time (16 runs
# of SECONDS each), the two servers measured back to back for each case.  Both keep an access log in a
# file: nginx its access_log, the service its standard error at -log-level
# info.  Needs root (nginx) and the nginx binary (Debian nginx-light).
#   bench/nginx_compare.sh BUILD_DIR [SECONDS]
set -eu
build=${1:?build directory}
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/faults/common.sh
. "$here/../tests/faults/common.sh"
nport=${NGINX_PORT:-28481}
sport=${SERVICE_PORT:-28482}
work=$(mktemp -d "${TMPDIR:-/tmp}/nginx_compare.XXXXXX")
nginx_pid=
server=
cleanup() {
  for p in $nginx_pid $server; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/db" "$work/out"

sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nport|g" "$here/nginx_compare.conf.in" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
"$build/ferrowick_helper" -listen 127.0.0.1 -port "$sport" -db "$work/db/known.db" \
  -output "$work/out/" -log-level info 2>"$work/service.log" &
server=$!

for pp in "$nport:$nginx_pid" "$sport:$server"; do
  if ! wait_listening "${pp%%:*}" "${pp##*:}"; then
    echo "server on port ${pp%%:*} did not start" >&2; cat "$work/error.log" >&2; exit 1
  fi
done

# wrk's requests/s, and its Non-2xx count (0 when absent).
measure() { # port path [script]
  if [ -n "${3:-}" ]; then
    out=$(wrk -t2 -c"$c" -d"${secs}s" -s "$3" "http://127.0.0.1:$1$2")
  else
    out=$(wrk -t2 -c"$c" -d"${secs}s" "http://127.0.0.1:$1$2")
  fi
  rps=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
  non=$(echo "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
  lat=$(echo "$out" | awk '$1 == "Latency" { print $2 }')
  echo "$rps ${non:-0} $lat"
}

report() { # label nginx-result nginx-result service-result service-result
  set -- "$1" $2 $3 $4 $5
  # fields: rps non2xx latency, four times (nginx, nginx, service, service)
  awk -v l="$1" -v n1="$2" -v n2="$5" -v s1="$8" -v s2="${11}" -v nn="$3" -v sn="$9" 'BEGIN {
    n = (n1 + n2) / 2; s = (s1 + s2) / 2
    printf "%-34s nginx %7.0f req/s (%.0f, %.0f)  service %7.0f req/s (%.0f, %.0f)  ratio %.2f (target >= 0.70)\n",
      l, n, n1, n2, s, s1, s2, s / n }'
}

# Each case runs nginx, the service, the service again, then nginx again, so
# a drift in what else the machine is doing weighs on both alike.
for c in 16 64; do
  n1=$(measure "$nport" /missing); s1=$(measure "$sport" /missing)
  s2=$(measure "$sport" /missing); n2=$(measure "$nport" /missing)
  report "GET /missing (404), $c conns" "$n1" "$n2" "$s1" "$s2"
  n1=$(measure "$nport" /v1/known-ips "$here/post_skipped.lua"); s1=$(measure "$sport" /v1/known-ips "$here/post_skipped.lua")
  s2=$(measure "$sport" /v1/known-ips "$here/post_skipped.lua"); n2=$(measure "$nport" /v1/known-ips "$here/post_skipped.lua")
  report "POST skipped item (200), $c conns" "$n1" "$n2" "$s1" "$s2"
done
echo "log lines: nginx access.log $(wc -l <"$work/access.log"), service stderr $(wc -l <"$work/service.log")"
