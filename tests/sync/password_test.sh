#!/usr/bin/env bash
# The password of the shared database reaches libpq from a password file
# (PGPASSFILE) and nowhere else: each host logs in as a role of its own that
# must give a password (scram-sha-256); the companions exchange and a
# revocation travels; then a wrong password in the file is refused.  (The
# test cluster asks for a password over TCP.)  Neither password appears in
# any log line, in `ps` output or in the command line or environment of the
# companion's process (the environment names the file only).
#
#   tests/sync/password_test.sh BUILD_DIR [owner|grants]
#
# The owner's companion creates the tables first; then with "owner" (the
# default) each host's role is a member of the owner role, with "grants" it
# has only the README's grants.
# Exits 77 (skipped) when PostgreSQL's server is not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../faults/common.sh
. "$here/../faults/common.sh"
# shellcheck source=common.sh
. "$here/common.sh"

root=$(cd "$here/../.." && pwd)
sync_test_setup password "${1:-}"
mode=${2:-owner}
case $mode in owner | grants) ;; *) fail "unknown mode $mode (owner or grants)" ;; esac
bound=30
: >"$work/acked"
pg_start

secret1="pw1-$RANDOM$RANDOM-Quokka"
secret2="pw2-$RANDOM$RANDOM-Wombat"
wrong="pw-wrong-$RANDOM$RANDOM-Numbat"

# The owner's companion creates the tables and records the TTL once (over
# the trusted socket), as the README says.
start_service 1
start_sync 1
eventually 60 bash -c "psql -X -At -h '$PGHOST' -p '$PGPORT' -U '$PGUSER' -d ferrowick \
  -c 'SELECT ttl_seconds FROM ferro_sync_meta' 2>/dev/null | grep -q ." ||
  fail "the owner's companion did not create the tables: $(tail -5 "$work/h1/sync.log")"
stop_sync 1
if [ "$mode" = grants ]; then
  # The README's group role and grants, word for word, then a role per host.
  grants=$(sed -n '/^CREATE ROLE ferrowick_host /p; /^GRANT .* TO ferrowick_host;$/p' "$root/README.md")
  [ "$(grep -c '' <<<"$grants")" -ge 4 ] || fail "the README's grants were not found: $grants"
  pg_admin -q -d ferrowick -c "$grants" || fail "the README's grants failed: $grants"
  group=ferrowick_host
else
  # Each host's role acts as the owner of the database and its tables.
  group=ferrowick
fi
pg_admin -q -d ferrowick \
  -c "CREATE ROLE mx1 LOGIN PASSWORD '$secret1' IN ROLE $group" \
  -c "CREATE ROLE mx2 LOGIN PASSWORD '$secret2' IN ROLE $group" || fail "cannot create the roles"

for n in 1 2; do
  secret=$secret1
  [ "$n" = 2 ] && secret=$secret2
  install -m 0600 /dev/null "$work/pgpass$n"
  echo "*:*:ferrowick:mx$n:$secret" >"$work/pgpass$n"
  SYNC_CONNINFO[$n]=$(conninfo "mx$n" 127.0.0.1)   # TCP, where the cluster asks for a password
  [ "$n" = 2 ] && start_service "$n"
  start_sync "$n" "PGPASSFILE=$work/pgpass$n" -- -interval 1s
done
report_range 1 1 5 2
report_range 2 10 5 2
converged "$bound" "$work/acked" 1 2 || fail "the companions did not exchange with their passwords"
addr 1
"$admin_bin" -db "$work/h2/db" revoke "$A" >/dev/null || fail "revoke $A failed"
grep -v "^$A " "$work/acked" >"$work/acked.new" && mv "$work/acked.new" "$work/acked"
converged "$bound" "$work/acked" 1 2 || fail "a revocation did not travel with the hosts' roles"
ps -eo pid,args >"$work/ps"
for n in 1 2; do
  tr '\0' ' ' <"/proc/${sync_pid[$n]}/cmdline" >>"$work/ps"
  tr '\0' '\n' <"/proc/${sync_pid[$n]}/environ" >>"$work/ps"
done
note "exchanged and revoked as mx1 and mx2 ($mode) with passwords from PGPASSFILE"

# A wrong password: refused, and not shown either.
stop_sync 1
mark=$(grep -c '' "$work/h1/sync.log")
echo "*:*:ferrowick:mx1:$wrong" >"$work/pgpass1"
start_sync 1 "PGPASSFILE=$work/pgpass1" -- -interval 1s
refused() { tail -n +"$((mark + 1))" "$work/h1/sync.log" | grep -qE 'password|authentication'; }
eventually 30 refused || fail "a wrong password left no line: $(tail -5 "$work/h1/sync.log")"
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
echo "password ($mode): read from the password file only, shown nowhere"
