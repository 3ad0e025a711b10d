#!/usr/bin/env bash
# A standard error that nobody reads does not stop the stop: the service's
# stderr goes into a pipe that is held open and never read.  A report of
# many invalid items (one WARN line each) fills the pipe, so the request
# hangs behind its log line and every later line would too.  SIGTERM must
# still end the service, with status 0, about ten seconds (the graceful
# shutdown's deadline) after the signal.
#
#   tests/faults/stalled_stderr.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"
fault_test_setup stalled-stderr "${1:-}"
svc=""
holder=""
cleanup() {
  [ -n "$svc" ] && kill -9 "$svc" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

port=$(free_port) || fail "no free port"
mkfifo log.fifo
# The reader's end is opened and then never read: the pipe fills, and
# writes block instead of failing (as they would with no reader at all).
# shellcheck disable=SC2217  # the redirection is the point: it holds the read end
sleep 3600 <log.fifo &
holder=$!
"$bin" -port "$port" -output out -db known.db 2>log.fifo &
svc=$!
wait_listening "$port" "$svc" || fail "the service did not listen"

# 4000 invalid items: about 400 KB of WARN lines, far beyond the pipe's
# 64 KiB.  The answer never comes; curl gives up on its own.
body=$(printf '{"ip":"not-an-address-%d","scope":"s"},' $(seq 1 4000))
printf '[%s]' "${body%,}" >body.json
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 -X POST --data-binary @body.json \
  "http://127.0.0.1:$port/v1/known-ips")
[ "$code" = 000 ] || fail "the request was answered ($code) although its lines could not be written"
# A valid report is stored but hangs behind its access line too.
post "$port" '[{"ip":"192.0.2.1","scope":"s"}]' 2

start=$(date +%s)
kill -TERM "$svc"
wait_exit "$svc" 400  # 40 s: the deadline is 10 s, the guard looks once a second after it
took=$(($(date +%s) - start))
[ "$exit_status" != timeout ] || fail "the service did not stop within 40 s of SIGTERM"
svc=""
[ "$exit_status" = 0 ] || fail "the stop ended with status $exit_status, not 0"
[ "$took" -ge 9 ] || fail "the stop ended after $took s, before the graceful deadline"
[ "$(sqlite3 known.db "SELECT ip FROM known_ips")" = 192.0.2.1 ] ||
  fail "the stored report is not in the database"
echo "stalled stderr: SIGTERM ended the service with status 0 after $took s"
