#!/usr/bin/env bash
# System-call filter test: runs the real service under strace through a whole
# session and checks that every system call it made (the dynamic loader's
# included) is allowed by the SystemCallFilter= lines of the systemd unit, so
# the sandbox cannot kill or break the service in production.  The allowed set
# is computed by systemd-analyze from the unit's own lines (nested @groups
# expanded), applied in order as systemd does.
#
# The session, on the real one-minute loop of the service (about 65 s):
#   run 1: a fresh database, a POST, SIGTERM;
#   the stored entry is then aged with sqlite3, so that it is expired;
#   run 2 (-ttl 1m): start-up publishing of the aged entry, POSTs (valid,
#     partly invalid, malformed), an unknown path, then the first pass of the
#     expiry loop, which deletes the entry, rewrites the scope files and
#     empties the file of the scope that is gone; then SIGTERM.
# Both runs have NOTIFY_SOCKET set (to a path where nothing listens), so the
# readiness messages are sent as under systemd.
#
# It also checks the trace against the rest of the unit's sandbox: under /proc
# only the process's own entries are opened (ProcSubset=pid), nothing under
# /home or /root (ProtectHome=), in /dev only the devices that PrivateDevices=
# keeps; sockets only of the families AF_INET, AF_INET6 and AF_UNIX
# (RestrictAddressFamilies=); no memory both writable and executable, and no
# memory made executable later (MemoryDenyWriteExecute=).
#
#   tests/syscall_filter.sh BINARY|BUILD_DIR [UNIT_FILE]
#
# The filter protects the binary the package ships: the test command passes
# that one (stripped, built by debian/rules).  The binary is copied into the
# session's own directory, so that the unprivileged user it runs as reaches it
# wherever the checkout is (a clone in a mode-0700 home, for one).
#
# Needs strace, systemd-analyze (package systemd), curl and sqlite3.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=faults/common.sh
. "$here/faults/common.sh"

given=${1:?usage: syscall_filter.sh BINARY|BUILD_DIR [UNIT_FILE]}
unit=${2:-$here/../packaging/ferrowick_helper.service}
[ -d "$given" ] && given=$given/ferrowick_helper
[ -x "$given" ] || fail "no binary at $given"
[ -f "$unit" ] || fail "no unit file at $unit"
for tool in strace systemd-analyze curl sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/setup.sh installs it)"
done

work=$(mktemp -d /tmp/ferro-syscalls-XXXXXX)
tracer=""
cleanup() {
  [ -n "$tracer" ] && kill -9 "$tracer" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- the allowed set -------------------------------------------------------

declare -A expanded=()  # groups already expanded
declare -A allowed=()

# group_members @GROUP: the system calls of GROUP, nested groups expanded.
group_members() {
  local g=$1 line
  [ -n "${expanded[$g]:-}" ] && return 0
  expanded[$g]=1
  while read -r line; do
    case $line in
      "" | "#"* | "$g") ;;
      @*) group_members "$line" ;;
      *) echo "$line" ;;
    esac
  done < <(systemd-analyze syscall-filter "$g")
}

# The unit's SystemCallFilter= lines in order: the first must be an allow
# list; later allow lists add to it, "~" lists take away from it.
filters=$(sed -nE 's/^[[:space:]]*SystemCallFilter=[[:space:]]*//p' "$unit")
[ -n "$filters" ] || fail "$unit has no SystemCallFilter= line"
case $filters in "~"*) fail "the first SystemCallFilter= of $unit is a deny list" ;; esac
while read -r filter; do
  deny=""
  case $filter in "~"*) deny=1 filter=${filter#"~"} ;; esac
  for item in $filter; do
    item=${item%%:*}  # a ":errno" suffix names the error only
    if [[ $item == @* ]]; then
      expanded=()
      members=$(group_members "$item")
      [ -n "$members" ] || fail "systemd-analyze knows no group $item"
    else
      members=$item
    fi
    for s in $members; do
      if [ -n "$deny" ]; then unset "allowed[$s]"; else allowed[$s]=1; fi
    done
  done
done <<<"$filters"
note "the unit allows ${#allowed[@]} system calls ($(echo "$filters" | paste -sd ';'))"

# --- the session -------------------------------------------------------------

# The unit runs the service as an unprivileged user, and some calls depend on
# that (SQLite, for one, gives new files the database's owner only when run
# as root): as root, the session runs as nobody.
as_user=()
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
  chown "$(id -u nobody):$(id -g nobody)" "$work"
fi
bin=$work/bin/ferrowick_helper
mkdir -p "$work/bin"
cp "$given" "$bin"
chmod 0755 "$work/bin" "$bin"

port=$(free_port) || fail "no free port"
db=$work/state/ferrowick_helper.db
out=$work/state/whitelist
"${as_user[@]}" mkdir -p "$work/state"
export NOTIFY_SOCKET=$work/no-manager.sock

# run_traced TRACE ARGS...: starts the service under strace in the
# background; sets svc to the service's own PID (signals go to it, not to
# strace) and tracer to strace's.
run_traced() {
  local trace=$1
  shift
  "${as_user[@]}" strace -f -qq -o "$trace" -- "$bin" -port "$port" -db "$db" -output "$out" "$@" \
    2>>"$work/stderr.log" &
  tracer=$!
  svc=""
  for _ in $(seq 1 100); do
    svc=$(head -1 "$trace" 2>/dev/null | awk '{print $1}')
    [ -n "$svc" ] && break
    sleep 0.1
  done
  [ -n "$svc" ] || fail "strace did not start the service"
  wait_listening "$port" "$svc" 300 || fail "the service did not listen: $(cat "$work/stderr.log")"
}

# stop_traced: SIGTERM to the service, then its exit status through strace.
stop_traced() {
  kill -TERM "$svc"
  wait_exit "$tracer" 300
  [ "$exit_status" = 0 ] || fail "the service ended with status $exit_status: $(tail -5 "$work/stderr.log")"
  tracer=""
}

# expect_post BODY CODE
expect_post() {
  post "$port" "$1"
  [ "$CODE" = "$2" ] || fail "POST $1 answered $CODE, expected $2"
}

note "run 1: a fresh database, one report, SIGTERM"
run_traced "$work/trace1" -log-level debug
expect_post '[{"ip":"192.0.2.99","scope":"gone"}]' 200
stop_traced

# An entry last reported an hour ago has expired under a one-minute TTL.
"${as_user[@]}" sqlite3 "$db" "update known_ips set last_seen = last_seen - 3600, first_seen = first_seen - 3600" ||
  fail "cannot age the stored entry"

note "run 2: start-up publishing, reports, one pass of the expiry loop (about 60 s), SIGTERM"
run_traced "$work/trace2" -log-level debug -ttl 1m
[ "$(cat "$out/gone.json")" = '{"pattern":"192.0.2.99","tag":"known","type":"equals"}' ] ||
  fail "start-up did not publish the stored entry"
expect_post '[{"ip":"2001:DB8::1","scope":"office"},{"ip":"bad","scope":"office"},{"ip":"192.0.2.1","scope":""}]' 200
expect_post '[{"ip":' 400
expect_post '[]' 400
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$port/nowhere")
[ "$code" = 404 ] || fail "GET /nowhere answered $code"
wait_log "$work/stderr.log" 'evicted 1 expired IP' 100 || fail "no pass of the expiry loop: $(tail -5 "$work/stderr.log")"
wait_log "$work/stderr.log" 'cleaned stale output file gone.json' 20 ||
  fail "the pass did not empty the stale scope file: $(tail -5 "$work/stderr.log")"
[ -s "$out/gone.json" ] && fail "gone.json was not emptied"
[ "$(cat "$out/office.json")" = '{"pattern":"2001:db8::1","tag":"known","type":"equals"}' ] ||
  fail "the pass did not publish office.json"
stop_traced

# --- the checks --------------------------------------------------------------

# Every line of a trace starts with the thread's ID and the call's name
# ("<... name resumed>" for the second half of an interrupted call).
calls=$(cat "$work/trace1" "$work/trace2" |
  sed -nE 's/^[0-9]+ +(<\.\.\. )?([a-z_][a-z0-9_]*)(\(| resumed>).*/\2/p' | LC_ALL=C sort -u)
[ -n "$calls" ] || fail "the traces hold no system calls"
denied=()
for s in $calls; do
  [ -n "${allowed[$s]:-}" ] || denied+=("$s")
done
note "the service made $(echo "$calls" | wc -l) distinct system calls: $(echo "$calls" | paste -sd ' ')"
[ ${#denied[@]} -eq 0 ] || fail "system calls outside the unit's filter: ${denied[*]}"

# Paths opened (or looked at) by the service, one per line.
paths=$(cat "$work/trace1" "$work/trace2" |
  grep -oE '^[0-9]+ +(open|openat|openat2|stat|lstat|newfstatat|statx|access|faccessat|faccessat2|readlink|readlinkat|execve)\((AT_FDCWD, )?"[^"]*"' |
  sed -E 's/.*"([^"]*)"$/\1/' | LC_ALL=C sort -u)
echo "$paths" | grep -q '/ferrowick_helper\.db$' || fail "the traces show no opening of the database"
note "$(echo "$paths" | wc -l) paths opened or looked at"
bad_paths=$(echo "$paths" | grep -E '^/(proc|home|root|dev)(/|$)' |
  grep -vE '^/proc/(self|thread-self|[0-9]+)(/|$)' |
  grep -vE '^/dev/(null|zero|full|random|urandom|tty|pts(/ptmx)?|ptmx|shm(/.*)?|mqueue(/.*)?|hugepages(/.*)?|log|stdin|stdout|stderr|fd(/.*)?)$' || true)
[ -z "$bad_paths" ] || fail "paths outside the unit's file-system sandbox: $(echo "$bad_paths" | paste -sd ' ')"

traces=$(cat "$work/trace1" "$work/trace2")
families=$(echo "$traces" | sed -nE 's/^[0-9]+ +socket\(([A-Z0-9_]+),.*/\1/p' | LC_ALL=C sort -u)
odd_families=$(echo "$families" | grep -vxE 'AF_INET|AF_INET6|AF_UNIX' || true)
[ -z "$odd_families" ] || fail "sockets of families the unit does not allow: $odd_families"
wx=$(echo "$traces" | grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(' |
  grep -E 'PROT_WRITE\|PROT_EXEC|^[0-9]+ +(mprotect|pkey_mprotect)\([^)]*PROT_EXEC' | head -3 || true)
[ -z "$wx" ] || fail "memory made writable and executable, or executable later: $wx"

echo "syscall filter: every system call of the session is allowed by $(basename "$unit")"
