#!/usr/bin/env bash
# Crash test: the real service under continuous ingest is killed with SIGKILL
# and restarted CYCLES times (default 50) at random moments, some of them
# during the start-up write of the scope files.  After every kill:
#   - the database passes "pragma integrity_check";
#   - every item that was answered 200 is stored;
#   - every scope file holds only complete lines, each ending in a line feed;
# and after every restart the scope files hold every item answered 200 before
# the kill (the start-up write publishes all that is stored).  Each time the
# service comes up, the client must get at least one more item answered 200
# before the kill: a service that is up but answers nothing fails, it is not
# taken for one that is down.  The checks after a kill read a copy of the
# database and its write-ahead log, so the restarted service is the first to
# recover the original.
#
#   tests/faults/crash_test.sh BUILD_DIR [CYCLES]
#
# Needs bash, curl and sqlite3.  Exits 0 when every check held.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

fault_test_setup crash "${1:-}"
cycles=${2:-50}
svc=""
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null
  [ -n "$svc" ] && kill -9 "$svc" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port) || fail "no free port"
db=$work/db
out=$work/out
acked=$work/acked      # "ip scope" of every item answered 200
touch "$acked"
copy=$work/copy        # the crashed database, copied for the checks

start_service() {
  "$bin" -port "$port" -db "$db" -output "$out" -log-level warn 2>>"$work/stderr.log" &
  svc=$!
}

# The client: one request at a time, each with four new addresses spread over
# ten scopes, until told to stop (bounded by count and time anyway).
client_loop() {
  local n=1 deadline=$((SECONDS + 600)) k body items code
  while [ ! -e "$work/stop" ] && [ "$n" -lt 1000000 ] && [ "$SECONDS" -lt "$deadline" ]; do
    body="" items=""
    for k in 0 1 2 3; do
      addr $((n + k))
      body+="${body:+,}{\"ip\":\"$A\",\"scope\":\"s$(((n + k) % 10))\"}"
      items+="$A s$(((n + k) % 10))"$'\n'
    done
    code=$(post_code "$port" "[$body]" 5)
    if [ "$code" = 200 ]; then
      printf '%s' "$items" >>"$acked"
    elif [ "$code" != 000 ]; then
      echo "unexpected answer $code" >>"$work/client_errors"
    fi
    n=$((n + 4))
    [ "$code" = 000 ] && sleep 0.02
  done
}

began=$SECONDS
client_loop &
client=$!

kills_in_startup=0
for c in $(seq 1 "$cycles"); do
  start_service
  if [ $((c % 3)) = 0 ]; then
    # Kill early: often during the opening of the database or the start-up
    # write of the scope files.
    sleep "0.0$((RANDOM % 10))"
    kills_in_startup=$((kills_in_startup + 1))
  else
    wait_listening "$port" "$svc" || { tail -5 "$work/stderr.log"; fail "cycle $c: service did not come up"; }
    # Everything answered 200 before the previous kill must be published now.
    if [ -s "$work/expect_published" ]; then
      missing=$(LC_ALL=C comm -23 "$work/expect_published" <(published "$out") | head -3)
      [ -z "$missing" ] || fail "cycle $c: answered 200 before the last kill but not published at start-up: $missing"
    fi
    # The client is told nothing of restarts: it retries every 20 ms
    # until a request is answered 200 again.
    answered=$(wc -l <"$acked")
    for _ in $(seq 1 300); do
      [ "$(wc -l <"$acked")" -gt "$answered" ] && break
      sleep 0.1
    done
    [ "$(wc -l <"$acked")" -gt "$answered" ] ||
      fail "cycle $c: the service is up but answered no item 200 in 30 s"
    sleep "0.$((RANDOM % 4))$((RANDOM % 10))"
  fi
  sleep 0.0$((RANDOM % 10))
  LC_ALL=C sort -u "$acked" >"$work/acked_before_kill"
  kill -9 "$svc" 2>/dev/null
  wait "$svc" 2>/dev/null
  svc=""

  [ -e "$db" ] || continue  # killed before the database was created
  # The database and its log as the kill left them; the shared-memory index
  # is left behind, SQLite rebuilds it from the log.
  rm -f "$copy" "$copy-wal"
  cp "$db" "$copy"
  [ ! -e "$db-wal" ] || cp "$db-wal" "$copy-wal"
  integrity=$(sqlite3 "$copy" "pragma integrity_check" 2>&1)
  [ "$integrity" = ok ] || fail "cycle $c: integrity_check: $integrity"
  missing=$(LC_ALL=C comm -23 "$work/acked_before_kill" <(stored "$copy") | head -3)
  [ -z "$missing" ] || fail "cycle $c: answered 200 but not stored: $missing"
  lines=$(check_scope_files "$out") || exit 1
  cp "$work/acked_before_kill" "$work/expect_published"
done

touch "$work/stop"
wait "$client"
client=""

# A last clean run: everything answered 200 is stored and published, and
# SIGTERM stops the service with status 0.
LC_ALL=C sort -u "$acked" >"$work/acked_final"
start_service
wait_listening "$port" "$svc" || fail "final start: service did not come up"
missing=$(LC_ALL=C comm -23 "$work/acked_final" <(published "$out") | head -3)
[ -z "$missing" ] || fail "final start: answered 200 but not published: $missing"
kill -TERM "$svc"
wait_exit "$svc"
svc=""
[ "$exit_status" = 0 ] || fail "final stop: exit status $exit_status"
[ "$(sqlite3 "$db" "pragma integrity_check")" = ok ] || fail "final integrity_check"
missing=$(LC_ALL=C comm -23 "$work/acked_final" <(stored "$db") | head -3)
[ -z "$missing" ] || fail "final: answered 200 but not stored: $missing"
lines=$(check_scope_files "$out") || exit 1
[ ! -e "$work/client_errors" ] || fail "client saw answers other than 200: $(sort "$work/client_errors" | uniq -c)"
unexpected=$(grep -v -e '^$' "$work/stderr.log" | head -3)
[ -z "$unexpected" ] || fail "unexpected log lines at WARN or above: $unexpected"

items=$(wc -l <"$work/acked_final")
[ "$items" -gt 0 ] || fail "no item was answered 200"
tmps=$(find "$out" -name '*.tmp' | wc -l)
echo "crash test: PASS: $cycles SIGKILL cycles ($kills_in_startup during start-up), $items items answered 200," \
  "all stored and published, $lines published lines complete, integrity ok after every kill," \
  "$tmps leftover .tmp file(s), $((SECONDS - began)) s"
