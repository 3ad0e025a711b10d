#!/usr/bin/env bash
# Database-locked test: another process holds the database's write lock
# until the test lets it go, which is after the service's 5 s busy timeout
# has run out.
#   - a POST during the lock is answered 500 "internal error" after about 5 s
#     (no sooner; later only by what a loaded machine adds), with the ERROR line
#     "upsert failed for <ip> <scope>: database is locked (5) (SQLITE_BUSY)";
#   - the service stays up, and a POST after the lock is released is answered
#     200 and stored, as is what the other process wrote;
#   - SIGTERM then stops the service with status 0.
#
#   tests/faults/db_locked.sh BUILD_DIR
#
# Needs bash, curl and sqlite3.  About 6 s.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

fault_test_setup locked "${1:-}"
svc=""
holder=""
cleanup() {
  exec 4>&- 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$svc" ] && kill -9 "$svc" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

began=$SECONDS
port=$(free_port) || fail "no free port"
db=$work/db
"$bin" -port "$port" -db "$db" -output "$work/out" 2>"$work/stderr.log" &
svc=$!
wait_listening "$port" "$svc" || fail "service did not come up: $(cat "$work/stderr.log")"
post "$port" '[{"ip":"192.0.2.1","scope":"locked"}]'
[ "$CODE" = 200 ] || fail "first POST answered $CODE"

# The other process: takes the write lock, writes a row of its own, says so,
# and keeps the lock until the test sends the commit down its input.
mkfifo "$work/holder.in"
sqlite3 "$db" <"$work/holder.in" >"$work/holder.out" 2>&1 &
holder=$!
exec 4>"$work/holder.in"
printf '%s\n' "BEGIN IMMEDIATE;" "INSERT INTO known_ips VALUES ('192.0.2.99', 'other', 1, 1);" \
  "SELECT 'holding';" >&4
wait_log "$work/holder.out" '^holding$' 20 || fail "the other process did not get the lock: $(cat "$work/holder.out")"

t0=$EPOCHREALTIME
post "$port" '[{"ip":"192.0.2.2","scope":"locked"}]' 30
t1=$EPOCHREALTIME
took_ms=$(( (${t1/./} - ${t0/./}) / 1000 ))
[ "$CODE" = 500 ] || fail "POST during the lock answered $CODE, want 500"
[ "$BODY" = $'internal error\n' ] || [ "$BODY" = 'internal error' ] || fail "POST during the lock: body $(printf %q "$BODY")"
# No sooner than the busy timeout (a wait only grows under load); the upper
# bound tells that timeout from one of twice its length, with room for a
# loaded machine.
[ "$took_ms" -ge 4800 ] && [ "$took_ms" -le 9500 ] || fail "POST during the lock took $took_ms ms, want about 5000"
grep -qF '[ERROR] upsert failed for 192.0.2.2 locked: database is locked (5) (SQLITE_BUSY)' "$work/stderr.log" ||
  fail "no ERROR line for the locked upsert: $(grep -v INFO "$work/stderr.log")"
kill -0 "$svc" 2>/dev/null || fail "service died"
note "POST during the lock: 500 \"internal error\" after $took_ms ms; $(grep -o 'upsert failed.*' "$work/stderr.log")"

printf '%s\n' "COMMIT;" >&4
exec 4>&-
wait "$holder"
holder_status=$?
holder=""
[ "$holder_status" = 0 ] || fail "the other process failed: $(cat "$work/holder.out")"
post "$port" '[{"ip":"192.0.2.3","scope":"locked"}]'
[ "$CODE" = 200 ] || fail "POST after the lock was released answered $CODE, want 200"

kill -TERM "$svc"; wait_exit "$svc"
svc=""
[ "$exit_status" = 0 ] || fail "SIGTERM: exit status $exit_status"
rows=$(sqlite3 "$db" "select ip || ' ' || scope from known_ips order by ip")
want=$'192.0.2.1 locked\n192.0.2.3 locked\n192.0.2.99 other'
[ "$rows" = "$want" ] || fail "stored rows: $rows"
errors=$(grep -c '\[ERROR\]' "$work/stderr.log")
[ "$errors" = 1 ] || fail "$errors ERROR lines, want 1: $(grep ERROR "$work/stderr.log")"
echo "database locked test: PASS: 500 after $took_ms ms during the lock, 200 after it, service up, rows intact, $((SECONDS - began)) s"
