#!/usr/bin/env bash
# A companion killed with SIGKILL at every step of an exchange, then
# restarted: for each stop point of the companion, in turn, host 1's
# companion is started so that it kills itself there, with something to do
# at that step (new entries on both hosts; for the pull's batches more than
# one batch; for revocations a new one on host 1; for the shared expiry rows
# long expired).  Started again without the stop, both hosts converge to the
# union (nothing lost, the revoked address gone from both), and every row
# that was in the shared table at the kill is still there unchanged: the
# same times and the same row version, so a change sent twice (killed after
# the shared commit, before the local record) wrote nothing the second time.
#
#   tests/sync/kill_test.sh BUILD_DIR [STEP...]
#
# Exits 77 (skipped) when PostgreSQL's server is not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../faults/common.sh
. "$here/../faults/common.sh"
# shellcheck source=common.sh
. "$here/common.sh"

sync_test_setup kill "${1:-}"
shift
[ $# -gt 0 ] && STOP_POINTS=("$@")
interval=1
bound=$((interval + 1 + 30))

pg_start
start_host 1 -- -interval "${interval}s"
start_host 2 -- -interval "${interval}s"
: >"$work/acked"
report_range 1 1 20 3
converged "$bound" "$work/acked" 1 2 || fail "no convergence at the start"
stop_sync 1

# The shared rows as "ip scope first last version" lines, but for those
# expired on purpose (203.0.113.0/24), which the companions delete.
shared_rows() {
  shared "SELECT ip || ' ' || scope || ' ' || first_seen || ' ' || last_seen || ' ' || xmin
          FROM $SHARED_ENTRIES WHERE ip NOT LIKE '203.0.113.%' ORDER BY ip, scope" | LC_ALL=C sort
}

next=1000
victim=1
for point in "${STOP_POINTS[@]}"; do
  # Something new on both sides: host 1's to push, host 2's (pushed by its
  # own companion) to pull; more than a batch of it for pull-batch.
  pulls=10
  [ "$point" = pull-batch ] && pulls=1200
  report_range 1 "$next" 10 3
  report_range 2 $((next + 10)) "$pulls" 3
  next=$((next + 10 + pulls))
  case $point in
    revoke-*)
      # One of host 1's earlier entries, revoked there.
      addr "$victim"
      "$admin_bin" -db "$work/h1/db" revoke "$A" >/dev/null || fail "revoke $A failed"
      grep -v "^$A " "$work/acked" >"$work/acked.new"
      mv "$work/acked.new" "$work/acked"
      victim=$((victim + 1))
      ;;
    expiry-deleted)
      shared "INSERT INTO $SHARED_ENTRIES (ip, scope, first_seen, last_seen, xact)
              SELECT '203.0.113.' || i, 'old', 1000, 1000, pg_current_xact_id()
              FROM generate_series(1, 20) AS i" >/dev/null || fail "cannot add expired shared rows"
      ;;
  esac
  # Host 2's companion has pushed its part before host 1's starts.
  host2_pushed() {
    [ "$(shared "SELECT count(*) FROM $SHARED_ENTRIES WHERE ip NOT LIKE '203.0.113.%'")" -ge "$(rows_of 2 | wc -l)" ]
  }
  eventually "$bound" host2_pushed || fail "host 2's companion did not push before the kill at $point"

  start_sync 1 "$STOP_ENV=$point" -- -interval "${interval}s"
  wait_exit "${sync_pid[1]}" 600 2>/dev/null
  [ "$exit_status" = 137 ] ||
    fail "companion 1 did not kill itself at $point (status $exit_status): $(tail -5 "$work/h1/sync.log")"
  sync_pid[1]=""
  before=$(shared_rows)
  start_sync 1 -- -interval "${interval}s"
  converged "$bound" "$work/acked" 1 2 || fail "no convergence after a kill at $point"
  # Every row of the shared table at the kill is there unchanged (rows of
  # a revoked address excepted: the revocation deletes them).
  missing=$(LC_ALL=C comm -23 <(echo "$before") <(shared_rows))
  [ "$point" != "${point#revoke-}" ] && missing=$(grep -v "^$A " <<<"$missing")
  [ -z "$missing" ] || fail "after a kill at $point, shared rows were written again: $(head -3 <<<"$missing")"
  [ "$(shared_rows | wc -l)" = "$(LC_ALL=C sort -u "$work/acked" | wc -l)" ] ||
    fail "after a kill at $point the shared table does not hold the union"
  if [ "$point" = expiry-deleted ]; then
    gone() { [ "$(shared "SELECT count(*) FROM $SHARED_ENTRIES WHERE ip LIKE '203.0.113.%'")" = 0 ]; }
    eventually "$bound" gone || fail "the expired shared rows were not deleted after the restart"
  fi
  stop_sync 1
  note "killed at $point: converged, no shared row written twice"
done

stop_sync 2
for n in 1 2; do stop_service "$n"; done
echo "kill: ${#STOP_POINTS[@]} stop points, converged after each"
