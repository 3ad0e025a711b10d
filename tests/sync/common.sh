# shellcheck shell=bash disable=SC2034  # the helpers set globals for their callers
# Shared helpers of the end-to-end tests of several hosts: real services
# (the test build with a one-second pass), real companions, one throwaway
# PostgreSQL cluster per test.  Sourced after tests/faults/common.sh.
#
# A host N (1, 2, ...) has its own directory $work/hN with its database
# (hN/db), its scope files (hN/out), its service's log (hN/service.log) and
# its companion's (hN/sync.log); svc_pid[N], sync_pid[N] and port[N] name
# its processes and HTTP port.  Every process is stopped by its PID.

declare -A svc_pid sync_pid port

# The companion's shared table of entries, and its test-only stop points: with
# FERRO_SYNC_STOP_AT=STEP it kills itself (SIGKILL) when it reaches STEP, in
# this order within an exchange.
SHARED_ENTRIES=ferro_known_ips
STOP_ENV=FERRO_SYNC_STOP_AT
STOP_POINTS=(connected listening pull-snapshot pull-read pull-batch pull-done push-read push-sent
  push-committed push-recorded revoke-sent revoke-committed expiry-deleted)

# sync_test_setup NAME BUILD_DIR: the preamble of every test here.  Sets the
# binaries, work (a fresh directory that the cluster's user may enter) and
# the cleanup trap; skips when PostgreSQL's server is not installed.
sync_test_setup() {
  local name=$1 build=$2
  [ -n "$build" ] || fail "usage: $(basename "$0") BUILD_DIR"
  build=$(cd "$build" && pwd)
  svc_bin=$build/ferrowick_helper_short_pass
  sync_bin=$build/ferrowick_sync
  admin_bin=$build/ferrowick_admin
  for b in "$svc_bin" "$sync_bin" "$admin_bin"; do [ -x "$b" ] || fail "no binary at $b"; done
  need curl sqlite3 psql
  pg_bindir=${FERRO_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
  [ -x "$pg_bindir/initdb" ] ||
    { echo "SKIP: PostgreSQL's server is not installed (scripts/setup.sh installs it)"; exit 77; }
  work=$(mktemp -d "/tmp/ferro-sync-$name-XXXXXX")
  chmod 0755 "$work"
  trap sync_cleanup EXIT
}

sync_cleanup() {
  local n
  for n in "${!sync_pid[@]}"; do [ -n "${sync_pid[$n]}" ] && kill -9 "${sync_pid[$n]}" 2>/dev/null; done
  for n in "${!svc_pid[@]}"; do [ -n "${svc_pid[$n]}" ] && kill -9 "${svc_pid[$n]}" 2>/dev/null; done
  # Whatever else this shell started and left running (a process given up
  # on after a time-out), so that the wait below ends.
  local p
  for p in $(jobs -p); do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${pg_dir:-}" ] && "$here/../pg/pg_cluster.sh" stop "$pg_dir" >/dev/null 2>&1
  if [ "${FERRO_KEEP_WORK:-0}" = 1 ]; then echo "  kept $work"; else rm -rf "$work"; fi
}

# pg_start [DIR]: a fresh cluster in DIR (default $work/pg), PGHOST, PGPORT
# and PGUSER (the cluster's superuser) exported; a database "ferrowick"
# owned by the role "ferrowick", which the companions log in as over the
# cluster's socket (trusted there; TCP asks for a password).
pg_start() {
  pg_dir=${1:-$work/pg}
  local out
  out=$("$here/../pg/pg_cluster.sh" start "$pg_dir") || fail "pg_cluster.sh start failed: $out"
  if grep -q '^SKIP: ' <<<"$out"; then grep '^SKIP: ' <<<"$out"; exit 77; fi
  eval "$(grep -E '^PG(HOST|PORT|USER)=' <<<"$out" | sed 's/^/export /')"
  [ -n "${PGPORT:-}" ] || fail "pg_cluster.sh printed no port: $out"
  pg_admin -q -c "CREATE ROLE ferrowick LOGIN" -c "CREATE DATABASE ferrowick OWNER ferrowick" ||
    fail "cannot create the shared database"
}

# pg_admin PSQL_ARGS...: psql as the cluster's superuser, on database postgres
# unless the arguments name another.
pg_admin() { psql -X -v ON_ERROR_STOP=1 -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" -d postgres "$@"; }

# shared SQL: one query on the shared database as the superuser, unaligned,
# without headers.
shared() { pg_admin -At -d ferrowick -c "$1"; }

# pg_stop_cluster / pg_start_again: the same cluster (same data, same port)
# down and up again; pg_cluster.sh start would make a new one.
pg_stop_cluster() { "$here/../pg/pg_cluster.sh" stop "$pg_dir" >/dev/null || fail "cannot stop the cluster"; }
pg_start_again() {
  local as=()
  [ "$(id -u)" = 0 ] && as=(runuser -u postgres --)
  "${as[@]}" "$pg_bindir/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 \
    -o "-p $PGPORT -k $pg_dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null ||
    fail "cannot start the cluster again: $(tail -5 "$pg_dir/server.log")"
}

# conninfo [ROLE [HOST]]: the companions' connection string; over the socket
# by default, HOST 127.0.0.1 for TCP (where a password is asked).
conninfo() { echo "host=${2:-$PGHOST} port=$PGPORT dbname=ferrowick user=${1:-ferrowick}"; }

# start_service N [OPTIONS...]: host N's service, listening once this returns.
start_service() {
  local n=$1
  shift
  mkdir -p "$work/h$n"
  [ -n "${port[$n]:-}" ] || port[$n]=$(free_port) || fail "no free port"
  "$svc_bin" -port "${port[$n]}" -db "$work/h$n/db" -output "$work/h$n/out" -log-level debug "$@" \
    2>>"$work/h$n/service.log" &
  svc_pid[$n]=$!
  wait_listening "${port[$n]}" "${svc_pid[$n]}" 300 ||
    fail "service $n did not listen: $(tail -5 "$work/h$n/service.log")"
  # The companion works only on a file the service has brought to the
  # layout with the companion's tables.
  [ "$(sqlite3 "$work/h$n/db" "SELECT count(*) FROM sqlite_master WHERE name = 'ferro_sync_rows'")" = 1 ] || {
    echo "SKIP: this build's service does not give its database the companion's tables"
    exit 77
  }
}

# start_sync N [ENV=VALUE...] [-- OPTIONS...]: host N's companion, exchanging
# every second unless OPTIONS say otherwise.
start_sync() {
  local n=$1 envs=() opts=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  opts=("$@")
  [ ${#opts[@]} -gt 0 ] || opts=(-interval 1s)
  env "${envs[@]}" "$sync_bin" -db "$work/h$n/db" -postgres "${SYNC_CONNINFO[$n]:-$(conninfo)}" \
    -log-level debug "${opts[@]}" 2>>"$work/h$n/sync.log" &
  sync_pid[$n]=$!
}
declare -A SYNC_CONNINFO

# start_host N: service, then companion (it refuses a file the service has
# not prepared).
start_host() { start_service "$1"; start_sync "$1"; }

stop_pid() {  # stop_pid PID NAME: SIGTERM, exit status 0 expected
  kill -TERM "$1" 2>/dev/null
  wait_exit "$1" 300
  [ "$exit_status" = 0 ] || fail "$2 ended with status $exit_status"
}
stop_sync() { stop_pid "${sync_pid[$1]}" "companion $1"; sync_pid[$1]=""; }
kill_sync() { kill -9 "${sync_pid[$1]}" 2>/dev/null; wait "${sync_pid[$1]}" 2>/dev/null; sync_pid[$1]=""; }
stop_service() { stop_pid "${svc_pid[$1]}" "service $1"; svc_pid[$1]=""; }

# report N IP SCOPE...: posts the pairs to host N; fails on any answer but 200.
report() {
  local n=$1 body=""
  shift
  while [ $# -ge 2 ]; do body+="${body:+,}{\"ip\":\"$1\",\"scope\":\"$2\"}"; shift 2; done
  post "${port[$n]}" "[$body]"
  [ "$CODE" = 200 ] || fail "host $n answered $CODE $BODY"
}

# report_range N FIRST COUNT SCOPES: COUNT new addresses (addr FIRST...)
# spread over SCOPES scopes s0..., in requests of up to 50 items; appends
# "ip scope" lines to $work/acked.
report_range() {
  local n=$1 i=$2 last=$(($2 + $3)) scopes=$4 body items
  while [ "$i" -lt "$last" ]; do
    body="" items=""
    local k
    for ((k = 0; k < 50 && i < last; k++, i++)); do
      addr "$i"
      body+="${body:+,}{\"ip\":\"$A\",\"scope\":\"s$((i % scopes))\"}"
      items+="$A s$((i % scopes))"$'\n'
    done
    post "${port[$n]}" "[$body]"
    [ "$CODE" = 200 ] || fail "host $n answered $CODE $BODY"
    printf '%s' "$items" >>"$work/acked"
  done
}

# eventually SECONDS COMMAND...: true once COMMAND succeeds, tried every
# tenth of a second.
eventually() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Host N's published and stored entries as sorted "ip scope" lines.
files_of() { published "$work/h$1/out"; }
rows_of() { stored "$work/h$1/db"; }

# same_files N EXPECTED_FILE: host N's scope files hold exactly those entries.
same_files() { diff -q <(files_of "$1") <(LC_ALL=C sort -u "$2") >/dev/null; }

# converged SECONDS EXPECTED_FILE HOSTS...: every host's files hold exactly
# the expected entries within SECONDS; on a time-out the difference is shown.
converged() {
  local seconds=$1 expected=$2 n
  shift 2
  for n in "$@"; do
    if ! eventually "$seconds" same_files "$n" "$expected"; then
      echo "host $n differs from the expected entries (< files, > expected):" >&2
      diff <(files_of "$n") <(LC_ALL=C sort -u "$expected") | head -20 >&2
      echo "--- companion $n:" >&2
      tail -20 "$work/h$n/sync.log" >&2
      return 1
    fi
  done
}

# stopped_at PID: true once the process is stopped (state T) at a stop point.
stopped_at() { [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = T ]; }
