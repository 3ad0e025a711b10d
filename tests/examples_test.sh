#!/usr/bin/env bash
# The consumer recipes of examples/ on scope files the real service wrote:
# the map converter (whitelist-map) and the safe reader (read-scope).
#
#   tests/examples_test.sh BUILD_DIR
#
# Exits 77 (skipped) when curl is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../examples" && pwd)
# shellcheck source-path=SCRIPTDIR source=faults/common.sh
. "$here/faults/common.sh"

build=${1:?usage: examples_test.sh BUILD_DIR}
bin=$(cd "$build" && pwd)/ferrowick_helper
[ -x "$bin" ] || fail "no binary at $bin"
for tool in curl sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/ferro-examples-XXXXXX)
svc=""
cleanup() {
  [ -n "$svc" ] && kill -9 "$svc" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# --- scope files from the service --------------------------------------------

# Reported, stopped, started again: the start-up run publishes them.  Then
# one scope's entries are deleted, and the next start-up empties its file.
port=$(free_port) || fail "no free port"
run_service() {
  "$bin" -port "$port" -output out 2>>service.log &
  svc=$!
  wait_listening "$port" "$svc" || fail "the service did not listen: $(cat service.log)"
}
stop_service() {
  kill -TERM "$svc"
  wait_exit "$svc"
  [ "$exit_status" = 0 ] || fail "the service ended with status $exit_status"
  svc=""
}
run_service
post "$port" '[{"ip":"192.0.2.10","scope":"mail"},{"ip":"2001:DB8::1","scope":"mail"},
  {"ip":"::ffff:198.51.100.7","scope":"lab"},{"ip":"192.0.2.10","scope":"lab"},
  {"ip":"203.0.113.5","scope":"gone"},{"ip":"192.0.2.33","scope":".dot"}]'
[ "$CODE" = 200 ] || fail "POST answered $CODE $BODY"
stop_service
run_service
stop_service
[ -s out/gone.json ] || fail "gone.json was not published: $(ls -l out)"
sqlite3 ferrowick_helper.db "DELETE FROM known_ips WHERE scope = 'gone'" || fail "sqlite3 failed"
run_service
stop_service
[ -s out/mail.json ] && [ -s out/lab.json ] && [ -s out/.dot.json ] && [ -e out/gone.json ] &&
  [ ! -s out/gone.json ] ||
  fail "not the expected files: $(ls -lA out)"

map=$work/maps/known.map
mkdir -p maps
expect_map() {
  [ "$(cat "$map")" = "$1" ] || fail "$2: the map holds $(cat "$map" 2>&1)"
}
no_temp_left() {
  [ -z "$(ls -A maps | grep -v '^known\.map$')" ] || fail "$1: left behind: $(ls -A maps)"
}

# --- whitelist-map -----------------------------------------------------------

# Every scope, each address once, sorted; the emptied scope adds nothing;
# a scope whose name begins with a dot is one like the others.
"$examples/whitelist-map" out "$map" 2>err || fail "all scopes: status $?: $(cat err)"
expect_map $'192.0.2.10\n192.0.2.33\n198.51.100.7\n2001:db8::1' "all scopes"
[ "$(stat -c %a "$map")" = 644 ] || fail "the map has mode $(stat -c %a "$map")"
no_temp_left "all scopes"

# Postfix's tables take "key value" lines: -v gives each address a value.
"$examples/whitelist-map" -v OK out "$map" mail .dot 2>err || fail "-v OK: status $?: $(cat err)"
expect_map $'192.0.2.10 OK\n192.0.2.33 OK\n2001:db8::1 OK' "-v OK"

# A new map replaces the old one by rename: a filter still reading the old
# one reads it whole.
exec 3<"$map"
"$examples/whitelist-map" out "$map" lab 2>err || fail "lab: status $?"
expect_map $'192.0.2.10\n198.51.100.7' "lab"
[ "$(cat <&3)" = $'192.0.2.10 OK\n192.0.2.33 OK\n2001:db8::1 OK' ] ||
  fail "the old map changed in place"
exec 3<&-

# An unchanged map is not replaced (a filter reloads it for nothing).
inode=$(stat -c %i "$map")
"$examples/whitelist-map" out "$map" lab 2>err || fail "lab again: status $?"
[ "$(stat -c %i "$map")" = "$inode" ] || fail "an unchanged map was replaced"

# Failures leave the map as it was, and no temporary file: a line that is
# not a whitelist line, a missing directory, a directory without any scope
# file (an empty one, or one with other files only: the wrong path must not
# empty the filter's whitelist), a scope named that was never published, a
# wrong command line.
cp -r out bad
printf '%s\n' '{"pattern":"192.0.2.99","tag":"known","type":"equals"}' 'garbage' >bad/x.json
mkdir empty other
: >other/notes.txt
: >other/123.tmp
while IFS='|' read -r name want args; do
  # shellcheck disable=SC2086  # the table's arguments are split on purpose
  "$examples/whitelist-map" $args 2>err
  status=$?
  [ "$status" = "$want" ] || fail "$name: status $status, not $want: $(cat err)"
  expect_map $'192.0.2.10\n198.51.100.7' "$name"
  no_temp_left "$name"
done <<EOF
bad line|1|bad $map
missing directory|1|nowhere $map
empty directory|1|empty $map
no scope file|1|other $map
scope never published|1|out $map lab never
no map named|2|out
bad settle time|2|-s x out $map
EOF
grep -q 'x.json:2: not a whitelist line' <("$examples/whitelist-map" bad "$map" 2>&1) ||
  fail "the bad line is not named"
grep -q 'never.json: no such scope file' <("$examples/whitelist-map" out "$map" never 2>&1) ||
  fail "the missing scope is not named"

# -s waits for a publishing run in progress (a temporary file is there) to
# end; the run's last file then makes it into the map.
printf '%s\n' '{"pattern":"192.0.2.77","tag":"known","type":"equals"}' >out/123.tmp
"$examples/whitelist-map" -s 1 out "$map" lab &
waiter=$!
sleep 2  # the converter is left waiting for the run; nothing depends on how far it got
kill -0 "$waiter" 2>/dev/null || fail "-s did not wait for the temporary file to go"
mv out/123.tmp out/lab.json
wait "$waiter" || fail "-s: status $?"
expect_map '192.0.2.77' "after the run"

# --- read-scope --------------------------------------------------------------

[ "$("$examples/read-scope" out mail)" = $'192.0.2.10\n2001:db8::1' ] || fail "read-scope mail"
: >out/empty.json
out_empty=$("$examples/read-scope" out empty) || fail "an empty scope file is not an error"
[ -z "$out_empty" ] || fail "an empty scope file gave $out_empty"
[ "$("$examples/read-scope" out .dot)" = 192.0.2.33 ] || fail "read-scope .dot"
# A scope never published (status 1) is not a directory that is not there
# (status 3): that one says nothing about the scope.
"$examples/read-scope" out never >/dev/null 2>err
[ $? = 1 ] || fail "a missing scope file: status not 1"
grep -q 'never published' err || fail "read-scope: $(cat err)"
"$examples/read-scope" nowhere mail >/dev/null 2>err
[ $? = 3 ] || fail "a missing directory: status not 3: $(cat err)"
grep -q 'nowhere: no such directory' err || fail "read-scope nowhere: $(cat err)"

echo "examples: whitelist-map and read-scope work on the service's files"
