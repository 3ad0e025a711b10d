#!/usr/bin/env bash
# Two hosts, each a service and its companion on a database and an output
# directory of its own, one throwaway PostgreSQL cluster:
#   - reports to each host, one of them to both, appear in both hosts' files
#     within one interval plus one pass (with slack for a busy machine), and
#     both hosts' files and tables hold the same union;
#   - a revocation on host 1 (every scope, and one scope for a while) leaves
#     both hosts' files; re-reports on either host are skipped and stay out;
#     its lifting on host 2 lets a new report back in on both;
#   - a third service with another TTL: its companion is refused.
#
#   tests/sync/two_hosts_test.sh BUILD_DIR
#
# Exits 77 (skipped) when PostgreSQL's server is not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../faults/common.sh
. "$here/../faults/common.sh"
# shellcheck source=common.sh
. "$here/common.sh"

sync_test_setup two-hosts "${1:-}"
interval=2           # the companions' -interval, in seconds
bound=$((interval + 1 + 20))  # one interval plus one pass, and room for a loaded machine

pg_start
start_host 1 -- -interval "${interval}s"
start_host 2 -- -interval "${interval}s"

# --- convergence ---------------------------------------------------------------

report 1 192.0.2.1 mail 192.0.2.2 web 2001:db8::1 mail
report 2 198.51.100.1 mail 198.51.100.2 lab 192.0.2.2 web
expected=$work/expected
printf '%s\n' "192.0.2.1 mail" "192.0.2.2 web" "2001:db8::1 mail" \
  "198.51.100.1 mail" "198.51.100.2 lab" >"$expected"
converged "$bound" "$expected" 1 2 || fail "the hosts did not converge to the union"
diff <(rows_of 1) <(rows_of 2) >/dev/null || fail "the hosts' tables differ: $(diff <(rows_of 1) <(rows_of 2))"
note "converged: $(wc -l <"$expected") entries on both hosts"

# A pulled entry keeps the reporting host's first report when that is earlier
# than the puller's clock: both tables agree on first_seen for a row reported
# on one host only.
first() { sqlite3 "$work/h$1/db" "select first_seen from known_ips where ip = '$2'"; }
[ "$(first 1 192.0.2.1)" = "$(first 2 192.0.2.1)" ] ||
  fail "first_seen differs: host 1 $(first 1 192.0.2.1), host 2 $(first 2 192.0.2.1)"

# --- revocation ----------------------------------------------------------------

"$admin_bin" -db "$work/h1/db" revoke 192.0.2.2 >/dev/null || fail "revoke 192.0.2.2 failed"
"$admin_bin" -db "$work/h1/db" revoke 198.51.100.1 mail -for 1h >/dev/null ||
  fail "revoke 198.51.100.1 mail -for 1h failed"
grep -v -e '^192\.0\.2\.2 ' -e '^198\.51\.100\.1 mail$' "$expected" >"$work/after-revoke"
converged "$bound" "$work/after-revoke" 1 2 || fail "the revoked entries did not leave both hosts"
note "revocations left both hosts' files"

# Re-reports on both hosts are answered 200 and skipped; they stay out for
# several exchanges and passes.
report 1 192.0.2.2 web 192.0.2.2 other 198.51.100.1 mail
report 2 192.0.2.2 web 198.51.100.1 mail
sleep $((2 * interval + 2))
for n in 1 2; do
  same_files "$n" "$work/after-revoke" || fail "a revoked address came back on host $n: $(files_of "$n")"
  rows_of "$n" | grep -qE '^(192\.0\.2\.2 |198\.51\.100\.1 mail$)' &&
    fail "a revoked address is stored again on host $n"
done
note "re-reports skipped on both hosts"

# The lifting travels too: lifted on host 2, a new report on host 1 reaches both.
"$admin_bin" -db "$work/h2/db" unrevoke 198.51.100.1 mail >/dev/null ||
  fail "unrevoke 198.51.100.1 mail on host 2 failed"
lifted_on_1() {
  [ "$(sqlite3 "$work/h1/db" "SELECT lifted IS NOT NULL FROM ferro_revocations WHERE ip = '198.51.100.1' AND scope = 'mail'")" = 1 ]
}
eventually "$bound" lifted_on_1 || fail "the lifting did not reach host 1: $("$admin_bin" -db "$work/h1/db" list -revoked)"
report 1 198.51.100.1 mail
echo "198.51.100.1 mail" >>"$work/after-revoke"
converged "$bound" "$work/after-revoke" 1 2 || fail "a lifted address did not come back on both hosts"
note "lifting reached both hosts"

# --- rows of the shared table that no endpoint would take ---------------------

# Written there by hand (or by a host of another kind): an empty scope and an
# address that is not one are skipped by the pull, with a line, and the
# companions go on.
shared "INSERT INTO $SHARED_ENTRIES (ip, scope, first_seen, last_seen, xact)
        VALUES ('192.0.2.77', '', extract(epoch FROM now())::bigint, extract(epoch FROM now())::bigint, pg_current_xact_id()),
               ('not-an-address', 'mail', extract(epoch FROM now())::bigint, extract(epoch FROM now())::bigint, pg_current_xact_id())" \
  >/dev/null || fail "cannot write the odd rows"
report 2 192.0.2.78 mail
echo "192.0.2.78 mail" >>"$work/after-revoke"
converged "$bound" "$work/after-revoke" 1 2 || fail "the hosts stopped converging after odd shared rows"
for n in 1 2; do
  rows_of "$n" | grep -qE '^(192\.0\.2\.77 |not-an-address )' && fail "host $n stored an odd shared row"
  grep -qE 'not-an-address' "$work/h$n/sync.log" || fail "companion $n did not log the invalid address"
done
note "a row with an empty scope and one with an invalid address skipped, with a line"

# --- another TTL ---------------------------------------------------------------

start_service 3 -ttl 1d
start_sync 3
wait_exit "${sync_pid[3]}" 300
sync_pid[3]=""
[ "$exit_status" = 1 ] || fail "a companion whose service has another TTL ended with $exit_status"
grep -qi 'ttl' "$work/h3/sync.log" || fail "the refusal does not name the TTL: $(cat "$work/h3/sync.log")"
note "another TTL refused: $(grep -i ttl "$work/h3/sync.log" | tail -1)"
stop_service 3

for n in 1 2; do stop_sync "$n"; stop_service "$n"; done
echo "two hosts: converged, revocation and lifting on both, another TTL refused"
