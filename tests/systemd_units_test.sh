#!/usr/bin/env bash
# The unit files as systemd reads them: the service's unit, with the drop-in
# example of examples/ (quoted in the README) and without, passes
# systemd-analyze verify and keeps its sandbox (exposure at most 1.1); the
# companion's unit passes verify beside it, orders itself after the service
# and keeps the same sandbox but for the address filter (exposure at most
# 1.5); the .path unit of examples/ and its service, and the timers of the
# admin tool's backup and metrics with their services, pass verify too.  The
# units name installed paths; here they point at this tree's binaries and
# scripts.
#
#   tests/systemd_units_test.sh BINARY SYNC_BINARY
#
# Exits 77 (skipped) when systemd-analyze is missing (scripts/setup.sh
# packaging installs it).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: systemd_units_test.sh BINARY SYNC_BINARY}
sync_bin=${2:?usage: systemd_units_test.sh BINARY SYNC_BINARY}
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null 2>&1 ||
  { echo "SKIP: systemd-analyze is not installed (scripts/setup.sh packaging installs it)"; exit 77; }
[ -x "$bin" ] || fail "no binary at $bin"
[ -x "$sync_bin" ] || fail "no binary at $sync_bin"

work=$(mktemp -d /tmp/ferro-units-XXXXXX)
trap 'rm -rf "$work"' EXIT
units=$work/units
mkdir -p "$units/ferrowick_helper.service.d"

# verify UNIT...: systemd-analyze verify with the units (and drop-ins) of
# $units only; man pages are not looked up (not installed here).
verify() {
  (cd "$work" && SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify --man=no "$@") \
    >"$work/verify.log" 2>&1 || fail "systemd-analyze verify $*: $(cat "$work/verify.log")"
}

sed "s#/usr/bin/ferrowick_helper#$bin#g" "$root/packaging/ferrowick_helper.service" \
  >"$units/ferrowick_helper.service"
verify ferrowick_helper.service

# exposure UNIT MAX: the unit's overall exposure level, at most MAX.
exposure() {
  local level
  level=$(cd "$work" && systemd-analyze security --offline=true "$units/$1" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$level" ] || fail "systemd-analyze security gave no exposure level for $1"
  awk -v e="$level" -v m="$2" 'BEGIN { exit !(e <= m) }' || fail "exposure of $1 $level is above $2"
  echo "$level"
}
level=$(exposure ferrowick_helper.service 1.1) || exit 1
echo "  unit: verified, exposure $level"

# The companion's unit, verified together with the service's that it names.
sed "s#/usr/bin/ferrowick_sync#$sync_bin#g" "$root/packaging/ferrowick_sync.service" \
  >"$units/ferrowick_sync.service"
verify ferrowick_sync.service ferrowick_helper.service
for key in After Wants; do
  grep -qE "^$key=.*ferrowick_helper\.service" "$units/ferrowick_sync.service" ||
    fail "the companion's unit has no $key=ferrowick_helper.service"
done
# The companion shares the service's user, state directory and sandbox.
for key in User Group StateDirectory WorkingDirectory NoNewPrivileges CapabilityBoundingSet PrivateUsers \
           ProtectSystem ProtectHome PrivateTmp PrivateDevices ProtectProc ProcSubset ProtectKernelTunables \
           ProtectKernelModules ProtectKernelLogs ProtectControlGroups ProtectClock ProtectHostname \
           RestrictNamespaces RestrictRealtime RestrictSUIDSGID LockPersonality MemoryDenyWriteExecute \
           RestrictAddressFamilies SystemCallArchitectures SystemCallFilter SystemCallErrorNumber; do
  [ "$(grep "^$key=" "$units/ferrowick_helper.service")" = "$(grep "^$key=" "$units/ferrowick_sync.service")" ] ||
    fail "the companion's $key= differs from the service's: $(grep "^$key=" "$units/ferrowick_sync.service")"
done
grep -qx 'Type=notify' "$units/ferrowick_sync.service" || fail "the companion's unit is not Type=notify"
grep -qE '^WatchdogSec=[1-9]' "$units/ferrowick_sync.service" || fail "the companion's unit has no watchdog"
level=$(exposure ferrowick_sync.service 1.5) || exit 1
echo "  companion's unit: verified, after the service, same sandbox, exposure $level"

dropin=$root/examples/ferrowick_helper.service.d/options.conf
sed "s#/usr/bin/ferrowick_helper#$bin#g" "$dropin" >"$units/ferrowick_helper.service.d/options.conf"
verify ferrowick_helper.service
# The README shows the same drop-in, line by line.
grep -v -e '^#' -e '^$' "$dropin" | while IFS= read -r line; do
  grep -qxF -- "$line" "$root/README.md" || fail "README.md lacks the drop-in's line: $line"
done || exit 1
echo "  drop-in: verified"

sed "s#/usr/local/bin/whitelist-map#$root/examples/whitelist-map#g" \
  "$root/examples/ferrowick-whitelist-map.service" >"$units/ferrowick-whitelist-map.service"
cp "$root/examples/ferrowick-whitelist-map.path" "$units/"
verify ferrowick-whitelist-map.path ferrowick-whitelist-map.service
echo "  examples/ferrowick-whitelist-map.path and .service: verified"

# The timers that run the admin tool's backup and metrics.
for job in backup metrics; do
  sed "s#/usr/bin/ferrowick_admin#$(dirname "$bin")/ferrowick_admin#g" \
    "$root/examples/ferrowick-admin-$job.service" >"$units/ferrowick-admin-$job.service"
  cp "$root/examples/ferrowick-admin-$job.timer" "$units/"
  verify "ferrowick-admin-$job.timer" "ferrowick-admin-$job.service"
done
echo "  examples/ferrowick-admin-{backup,metrics}.timer and .service: verified"
