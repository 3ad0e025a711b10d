#!/usr/bin/env bash
# The password of the shared database reaches libpq from a password file
# (PGPASSFILE) and nowhere else: each host logs in as a role of its own that
# must give a password (scram-sha-256) and holds only the rights the README
# gives a host; the companions exchange; then a wrong password in the file
# is refused.  (The test cluster asks for a password over TCP.)  Neither password appears in any log line, in `ps` output or in
# the command line or environment of the companion's process as /proc shows
# them to other users (the environment names the file only).
#
#   tests/sync/password_test.sh BUILD_DIR
#
# Exits 77 (skipped) when PostgreSQL's server is not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../faults/common.sh
. "$here/../faults/common.sh"
# shellcheck source=common.sh
. "$here/common.sh"

sync_test_setup password "${1:-}"
bound=30
: >"$work/acked"
pg_start

secret1="pw1-$RANDOM$RANDOM-Quokka"
secret2="pw2-$RANDOM$RANDOM-Wombat"
wrong="pw-wrong-$RANDOM$RANDOM-Numbat"
# The roles and rights of the README's section on several hosts.
pg_admin -q -d ferrowick -v ON_ERROR_STOP=1 \
  -c "CREATE ROLE mx1 LOGIN PASSWORD '$secret1'" -c "CREATE ROLE mx2 LOGIN PASSWORD '$secret2'" ||
  fail "cannot create the roles"
if [ -n "${GRANTS_SQL:-}" ]; then
  pg_admin -q -d ferrowick -v ON_ERROR_STOP=1 -c "$GRANTS_SQL" || fail "the README's grants failed"
fi
for n in 1 2; do
  secret=$secret1
  [ "$n" = 2 ] && secret=$secret2
  install -m 0600 /dev/null "$work/pgpass$n"
  echo "*:*:ferrowick:mx$n:$secret" >"$work/pgpass$n"
  SYNC_CONNINFO[$n]=$(conninfo "mx$n" 127.0.0.1)   # TCP, where the cluster asks for a password
  start_service "$n"
  start_sync "$n" "PGPASSFILE=$work/pgpass$n" -- -interval 1s
done
report_range 1 1 5 2
report_range 2 10 5 2
converged "$bound" "$work/acked" 1 2 || fail "the companions did not exchange with their passwords"
ps -eo pid,args >"$work/ps"
for n in 1 2; do
  tr '\0' ' ' <"/proc/${sync_pid[$n]}/cmdline" >>"$work/ps"
  tr '\0' '\n' <"/proc/${sync_pid[$n]}/environ" >>"$work/ps"
done
note "exchanged as mx1 and mx2 with passwords from PGPASSFILE"

# A wrong password: refused, and not shown either.
stop_sync 1
echo "*:*:ferrowick:mx1:$wrong" >"$work/pgpass1"
start_sync 1 "PGPASSFILE=$work/pgpass1" -- -interval 1s
wait_log "$work/h1/sync.log" 'password|authentication' 30 ||
  fail "a wrong password left no line: $(tail -5 "$work/h1/sync.log")"
ps -eo pid,args >>"$work/ps"

for n in 1 2; do
  for s in "$secret1" "$secret2" "$wrong"; do
    grep -qF -- "$s" "$work/h$n/sync.log" "$work/h$n/service.log" && fail "a password is in host $n's log"
  done
done
for s in "$secret1" "$secret2" "$wrong"; do
  grep -qF -- "$s" "$work/ps" && fail "a password is in ps output or a process's command line"
done
note "no password in any log line or process listing ($(grep -ciE 'password|authentication' "$work/h1/sync.log") line(s) about it)"

for n in 1 2; do kill_sync "$n"; stop_service "$n"; done
echo "password: read from the password file only, shown nowhere"
