#!/usr/bin/env bash
# Disk-full test: the output directory, then the database, on a small tmpfs
# that is filled to the last block.
#
#   tests/faults/disk_full.sh BUILD_DIR
#
# Output directory full:
#   - a publishing run of the running service fails, logged as
#     "output write failed: ... no space left on device"; the previous scope
#     files stay byte for byte as they were and no temporary file is left;
#   - the service keeps serving (POST answered 200);
#   - a second instance started on the full directory fails at start-up with
#     "cannot write output: ...no space left on device" and exit status 1;
#   - once space is freed, the next pass publishes everything posted meanwhile,
#     although it finds nothing new (the failed rewrite is owed), and no
#     further run fails.
# Database full:
#   - an upsert fails with 500 "internal error" and the ERROR line
#     "upsert failed for ...", and the service stays up;
#   - once space is freed, POST is answered 200 again; after a restart every
#     item answered 200 is stored and the database passes integrity_check.
#
# Runs on the service's real one-minute loop: about two and a half minutes.
# Needs root (or another way to mount a tmpfs); skipped with the reason when
# the mount is not permitted.  Needs bash, curl and sqlite3.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

fault_test_setup diskfull "${1:-}"
pids=()
mounts=()
cleanup() {
  local p m
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

mount_small() {  # mount_small DIR SIZE
  mkdir -p "$1"
  if ! mount -t tmpfs -o "size=$2,mode=0755" tmpfs "$1" 2>"$work/mount.err"; then
    echo "SKIP: cannot mount a tmpfs here ($(tr "\n" " " <"$work/mount.err")); run as root"
    exit 0
  fi
  mounts+=("$1")
}

start() {  # start NAME ARGS...: sets PID; the log goes to $work/NAME.log
  local name=$1
  shift
  "$bin" "$@" 2>>"$work/$name.log" &
  PID=$!
  pids+=("$PID")
}

began=$SECONDS

# ---- the output directory runs full ------------------------------------------
out=$work/out
mount_small "$out" 256k
port=$(free_port) || fail "no free port"
args=(-port "$port" -db "$work/out.db" -output "$out")

start first "${args[@]}"
wait_listening "$port" "$PID" || fail "service did not come up: $(cat "$work/first.log")"
post "$port" '[{"ip":"192.0.2.1","scope":"office"},{"ip":"192.0.2.2","scope":"office"},{"ip":"192.0.2.3","scope":"lab"}]'
[ "$CODE" = 200 ] || fail "first POST answered $CODE"
kill -TERM "$PID"; wait_exit "$PID"
[ "$exit_status" = 0 ] || fail "first run: exit status $exit_status"

# The restart publishes the three addresses: these are the files that must
# survive the failed runs.
start second "${args[@]}"
svc=$PID
wait_listening "$port" "$svc" || fail "service did not come up: $(cat "$work/second.log")"
cp "$out/office.json" "$out/lab.json" "$work/"
[ "$(wc -l <"$work/office.json")" = 2 ] || fail "office.json was not published at start-up"

fill "$out"
note "output tmpfs: $(df -k --output=avail "$out" | tail -1 | tr -d ' ') KiB free after filling"
post "$port" '[{"ip":"192.0.2.4","scope":"office"}]'
[ "$CODE" = 200 ] || fail "POST on a full output directory answered $CODE"

# A second instance on the same database and the full directory cannot write
# its start-up files and ends with status 1.
port2=$(free_port) || fail "no free port"
start third -port "$port2" -db "$work/out.db" -output "$out"
wait_exit "$PID" 100
[ "$exit_status" = 1 ] || fail "start-up on a full output directory: exit status $exit_status, want 1"
grep -qE '^[0-9/]+ [0-9:]+ cannot write output: .*: no space left on device$' "$work/third.log" ||
  fail "start-up on a full output directory logged: $(cat "$work/third.log")"
note "start-up on the full directory: $(grep 'cannot write output' "$work/third.log"), exit 1"

wait_log "$work/second.log" '\[ERROR\] output write failed: ' 75 ||
  fail "no failed publishing run within 75 s: $(tail -3 "$work/second.log")"
grep -qE '\[ERROR\] output write failed: .*: no space left on device$' "$work/second.log" ||
  fail "unexpected failure text: $(grep 'output write failed' "$work/second.log")"
note "pass on the full directory: $(grep -o 'output write failed: .*' "$work/second.log" | head -1)"
cmp -s "$out/office.json" "$work/office.json" || fail "office.json changed by a failed run"
cmp -s "$out/lab.json" "$work/lab.json" || fail "lab.json changed by a failed run"
[ -z "$(find "$out" -name '*.tmp')" ] || fail "temporary files left: $(ls "$out")"
kill -0 "$svc" 2>/dev/null || fail "service died"

rm -f "$out/filler" "$out/filler2"
# Nothing new is posted: the next pass finds nothing new and deletes nothing,
# but it owes the failed rewrite and publishes 192.0.2.4.
for _ in $(seq 1 750); do
  grep -q '"192.0.2.4"' "$out/office.json" && break
  sleep 0.1
done
grep -q '"192.0.2.4"' "$out/office.json" || fail "office.json not republished after space was freed"
lines=$(check_scope_files "$out") || exit 1
[ "$lines" = 4 ] || fail "published $lines lines, want 4"
failures=$(grep -c 'output write failed' "$work/second.log")
[ "$failures" = 1 ] || fail "$failures failed runs, want 1: the retry must stop once it succeeded"
kill -TERM "$svc"; wait_exit "$svc"
[ "$exit_status" = 0 ] || fail "SIGTERM: exit status $exit_status"
note "output directory full: PASS ($failures failed run, files intact, recovered after freeing space)"

# ---- the database runs full ----------------------------------------------------
dbdir=$work/dbfs
mount_small "$dbdir" 1m
port=$(free_port) || fail "no free port"
args=(-port "$port" -db "$dbdir/db" -output "$work/out2")
acked=$work/acked
: >"$acked"
batch() {  # batch N: a request with 20 new addresses 198.51.100.x / 203.0.113.x
  local i body=""
  BATCH_ITEMS=""
  for i in $(seq 0 19); do
    addr $(($1 * 20 + i + 1))
    body+="${body:+,}{\"ip\":\"$A\",\"scope\":\"db\"}"
    BATCH_ITEMS+="$A"$'\n'
  done
  BATCH="[$body]"
}

start fourth "${args[@]}"
svc=$PID
wait_listening "$port" "$svc" || fail "service did not come up: $(cat "$work/fourth.log")"
batch 0
post "$port" "$BATCH"
[ "$CODE" = 200 ] || fail "POST before the database tmpfs is full answered $CODE"
printf '%s' "$BATCH_ITEMS" >>"$acked"

fill "$dbdir"
note "database tmpfs: $(df -k --output=avail "$dbdir" | tail -1 | tr -d ' ') KiB free after filling"
# Pages already in the WAL can be reused, so keep posting new addresses
# until the database has to grow.
n=1
CODE=200
while [ "$CODE" = 200 ] && [ "$n" -lt 300 ]; do
  batch "$n"
  post "$port" "$BATCH"
  [ "$CODE" = 200 ] && printf '%s' "$BATCH_ITEMS" >>"$acked"
  n=$((n + 1))
done
[ "$CODE" = 500 ] || fail "full database: answered $CODE after $n requests, want 500"
[ "$BODY" = $'internal error\n' ] || [ "$BODY" = 'internal error' ] || fail "full database: body $(printf %q "$BODY")"
grep -qE '\[ERROR\] upsert failed for 2001:db8::[0-9a-f:]+ db: .*full' "$work/fourth.log" ||
  fail "no ERROR line for the failed upsert: $(tail -3 "$work/fourth.log")"
note "full database: 500 after $((n - 1)) requests; $(grep -o 'upsert failed for .*' "$work/fourth.log" | head -1)"
post "$port" "$BATCH"
[ "$CODE" = 500 ] || fail "full database, second try: answered $CODE, want 500"
kill -0 "$svc" 2>/dev/null || fail "service died on a full database"

rm -f "$dbdir/filler" "$dbdir/filler2"
batch 1000
post "$port" "$BATCH"
[ "$CODE" = 200 ] || fail "POST after freeing space answered $CODE"
printf '%s' "$BATCH_ITEMS" >>"$acked"
kill -TERM "$svc"; wait_exit "$svc"
[ "$exit_status" = 0 ] || fail "SIGTERM: exit status $exit_status"

start fifth "${args[@]}"
svc=$PID
wait_listening "$port" "$svc" || fail "restart did not come up: $(cat "$work/fifth.log")"
kill -TERM "$svc"; wait_exit "$svc"
[ "$exit_status" = 0 ] || fail "SIGTERM after restart: exit status $exit_status"
[ "$(sqlite3 "$dbdir/db" 'pragma integrity_check')" = ok ] || fail "integrity_check"
missing=$(LC_ALL=C comm -23 <(LC_ALL=C sort -u "$acked") <(sqlite3 "$dbdir/db" "select ip from known_ips" | LC_ALL=C sort) | head -3)
[ -z "$missing" ] || fail "answered 200 but lost: $missing"
note "database full: PASS ($(sort -u "$acked" | wc -l) items answered 200, all stored after restart, integrity ok)"

echo "disk full test: PASS, $((SECONDS - began)) s"
