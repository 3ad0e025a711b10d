#!/usr/bin/env bash
# Debian package test: builds the package from a copy of the source tree with
# dpkg-buildpackage, has lintian check it (any error or warning fails), then
# installs it, runs the installed service as the unit would (as the user
# ferrowick, with the unit's command line, working directory, state
# directory and umask, on a free port), reports one address, checks the
# published scope file; runs the installed companion as its unit would (its
# command line and environment: the service file and password file in
# /etc/ferrowick) against a throwaway PostgreSQL cluster, which must then
# hold the address; and purges the package again.
#
#   tests/package_install.sh [OUT_DIR]
#
# The .deb files are left in OUT_DIR (default: a temporary directory, removed
# at the end).  Installing changes the system: that part needs root and a
# machine where systemd is not running (a container or CI), otherwise it is
# skipped with a message; so is it when the package is already installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=faults/common.sh
. "$here/faults/common.sh"

for tool in dpkg-buildpackage dh lintian setpriv curl systemd-analyze sqlite3 psql; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/setup.sh packaging installs it)"
done

work=$(mktemp -d /tmp/ferro-package-XXXXXX)
out=${1:-$work/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)
svc=""
installed_here=""
sync=""
pg_dir=""
etc_here=""
cleanup() {
  [ -n "$svc" ] && kill -9 "$svc" 2>/dev/null
  [ -n "$sync" ] && kill -9 "$sync" 2>/dev/null
  [ -n "$pg_dir" ] && "$here/pg/pg_cluster.sh" stop "$pg_dir" >/dev/null 2>&1
  [ -n "$etc_here" ] && rm -rf /etc/ferrowick
  wait 2>/dev/null
  [ -n "$installed_here" ] && dpkg --purge ferrowick-helper >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# --- build -------------------------------------------------------------------

# A copy of the tree (tracked and new files, not what .gitignore leaves out),
# so the build's own files and the .deb files stay out of the checkout.
src=$work/src
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z -co --exclude-standard | tar --null -T - -cf -) | tar -x -C "$src"
else
  tar -C "$root" --exclude='./build*' -cf - . | tar -x -C "$src"
fi
note "dpkg-buildpackage -us -uc -b"
# With ccache as CMake's launcher (CMAKE_CXX_COMPILER_LAUNCHER in the
# environment), paths are hashed relative to the copy, whose name changes.
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc 2>/dev/null || echo 2)" CCACHE_BASEDIR="$src" \
  dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
changes=$(ls "$work"/ferrowick-helper_*.changes)
cp "$work"/*.deb "$changes" "$work"/*.buildinfo "$out"/
changes=$out/$(basename "$changes")
deb=$(ls "$out"/ferrowick-helper_*.deb)
dbgsym=$(ls "$out"/ferrowick-helper-dbgsym_*.deb 2>/dev/null) || fail "no -dbgsym package was built"
note "built $(basename -a "$out"/*.deb | paste -sd " ")"

# --- lintian -----------------------------------------------------------------

# Every tag is shown, informational ones and overridden ones included; only
# errors and warnings fail.  (Root is fine here: lintian unpacks into a
# directory of its own.)
lintian -I --show-overrides "$changes" >"$work/lintian.log" 2>&1
lintian_status=$?
sed 's/^/  lintian: /' "$work/lintian.log"
if grep -qE '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports errors or warnings"
fi
[ "$lintian_status" = 0 ] || fail "lintian failed with status $lintian_status"
note "lintian: no error, no warning"

# The binary is stripped and its debug symbols are in the -dbgsym package.
dbgsym_files=$(dpkg-deb -c "$dbgsym")
grep -qE '/usr/lib/debug/\.build-id/.*\.debug$' <<<"$dbgsym_files" ||
  fail "the -dbgsym package holds no debug file"

# --- install, run, purge -----------------------------------------------------

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing the package needs root"
  exit 0
fi
if [ -d /run/systemd/system ]; then
  echo "SKIP: systemd is running here; installing would start the service for real"
  exit 0
fi
if dpkg-query -W -f='${Status}' ferrowick-helper 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIP: ferrowick-helper is already installed on this machine"
  exit 0
fi

note "dpkg -i $(basename "$deb")"
installed_here=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

unit=/lib/systemd/system/ferrowick_helper.service
sync_unit=/lib/systemd/system/ferrowick_sync.service
for f in /usr/bin/ferrowick_helper /usr/share/man/man1/ferrowick_helper.1.gz "$unit" \
         /usr/bin/ferrowick_admin /usr/share/man/man1/ferrowick_admin.1.gz \
         /usr/bin/ferrowick_sync /usr/share/man/man1/ferrowick_sync.1.gz "$sync_unit" \
         /usr/lib/sysusers.d/ferrowick-helper.conf /usr/share/doc/ferrowick-helper/copyright \
         /usr/share/doc/ferrowick-helper/changelog.gz \
         /etc/systemd/system/multi-user.target.wants/ferrowick_helper.service; do
  [ -e "$f" ] || fail "the installed package has no $f"
done
# The companion's unit is installed, not enabled: it needs the shared
# database's address first.
[ -e /etc/systemd/system/multi-user.target.wants/ferrowick_sync.service ] &&
  fail "the package enabled ferrowick_sync.service"
# The installed units as systemd reads them (this also finds their man pages).
for u in "$unit" "$sync_unit"; do
  systemd-analyze verify "$u" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $u failed"; }
done
for b in ferrowick_helper ferrowick_admin ferrowick_sync; do
  readelf -S "/usr/bin/$b" | grep -q '\.debug_info' && fail "the installed $b is not stripped"
done
/usr/bin/ferrowick_admin --help | grep -q '^Usage: /usr/bin/ferrowick_admin ' || fail "ferrowick_admin --help failed"
user=$(getent passwd ferrowick) || fail "the user ferrowick was not created"
getent group ferrowick >/dev/null || fail "the group ferrowick was not created"
uid=$(echo "$user" | cut -d: -f3)
[ "$uid" -lt 1000 ] || fail "ferrowick is not a system user (uid $uid)"
case $(echo "$user" | cut -d: -f7) in
  */nologin | */false) ;;
  *) fail "ferrowick has a login shell: $user" ;;
esac
note "user: $user"

# The service as systemd would start it: the state directory created with its
# owner and mode, then the unit's command line in its working directory,
# under its umask, as its user, without any privilege.
unit_value() { sed -nE "s/^$1=//p" "$unit" | tail -1; }
state=/var/lib/$(unit_value StateDirectory)
install -d -o ferrowick -g ferrowick -m "$(unit_value StateDirectoryMode)" "$state"
read -r -a cmd <<<"$(unit_value ExecStart)"
[ "${cmd[0]}" = /usr/bin/ferrowick_helper ] || fail "unexpected ExecStart: ${cmd[*]}"
wdir=$(unit_value WorkingDirectory)
mask=$(unit_value UMask)
port=$(free_port) || fail "no free port"
start_service() {
  (cd "$wdir" && umask "$mask" &&
    exec setpriv --reuid=ferrowick --regid=ferrowick --init-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all -- "${cmd[@]}" -port "$port") 2>>"$work/service.log" &
  svc=$!
  wait_listening "$port" "$svc" 300 || fail "the installed service did not listen: $(cat "$work/service.log")"
}
stop_service() {
  kill -TERM "$svc"
  wait_exit "$svc" 300
  [ "$exit_status" = 0 ] || fail "the service ended with status $exit_status: $(tail -5 "$work/service.log")"
  svc=""
}

note "run as ferrowick: ${cmd[*]} -port $port"
start_service
post "$port" '[{"ip":"192.0.2.10","scope":"mail"}]'
[ "$CODE" = 200 ] || fail "POST answered $CODE $BODY"
stop_service
# A new address is published by the next minute's pass or at the next
# start-up; the restart shows both the stored report and the publishing.
start_service
scope_file=$state/whitelist/mail.json
[ "$(cat "$scope_file" 2>/dev/null)" = '{"pattern":"192.0.2.10","tag":"known","type":"equals"}' ] ||
  fail "$scope_file does not hold the reported address: $(cat "$scope_file" 2>&1)"
[ "$(stat -c '%U:%G %a' "$scope_file")" = "ferrowick:ferrowick 644" ] ||
  fail "$scope_file: $(stat -c '%U:%G %a' "$scope_file")"
[ "$(stat -c '%U %a' "$state/whitelist")" = "ferrowick 755" ] ||
  fail "$state/whitelist: $(stat -c '%U %a' "$state/whitelist")"
[ "$(stat -c '%U' "$state/ferrowick_helper.db")" = ferrowick ] || fail "the database does not belong to ferrowick"
# The admin tool reads the live database beside the running service.
setpriv --reuid=ferrowick --regid=ferrowick --init-groups -- /usr/bin/ferrowick_admin \
  -db "$state/ferrowick_helper.db" list | grep -q ' mail  192\.0\.2\.10$' ||
  fail "ferrowick_admin list does not show the reported address"

# --- the companion, as its unit runs it --------------------------------------

# A throwaway cluster (its owner must reach it inside $work), a database
# owned by a role with a password, which the companion gives from the
# unit's password file; the connection itself comes from the unit's service
# file.  Skipped without PostgreSQL, or when /etc/ferrowick is an
# operator's.
chmod 0755 "$work"
if [ -e /etc/ferrowick ]; then
  echo "SKIP: /etc/ferrowick exists on this machine; the companion's run would change it"
elif [ "$(sqlite3 "$state/ferrowick_helper.db" "SELECT count(*) FROM sqlite_master WHERE name = 'ferro_sync_rows'")" != 1 ]; then
  echo "SKIP: the packaged service does not give its database the companion's tables"
elif ! pg_out=$("$here/pg/pg_cluster.sh" start "$work/pg" 2>&1); then
  fail "the test cluster did not start: $pg_out"
elif grep -q '^SKIP: ' <<<"$pg_out"; then
  grep '^SKIP: ' <<<"$pg_out"
else
  pg_dir=$work/pg
  eval "$(grep -E '^PG(HOST|PORT|USER)=' <<<"$pg_out")"
  secret="pkg-$RANDOM$RANDOM-Pangolin"
  psql -X -q -v ON_ERROR_STOP=1 -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" -d postgres \
    -c "CREATE ROLE mx1 LOGIN PASSWORD '$secret'" -c "CREATE DATABASE ferrowick OWNER mx1" >/dev/null ||
    fail "cannot prepare the shared database"
  sync_value() { sed -nE "s/^$1=//p" "$sync_unit" | tail -1; }
  read -r -a sync_env <<<"$(sync_value Environment)"
  read -r -a sync_cmd <<<"$(sync_value ExecStart)"
  service_file="" pass_file=""
  for e in "${sync_env[@]}"; do
    case $e in PGSERVICEFILE=*) service_file=${e#*=} ;; PGPASSFILE=*) pass_file=${e#*=} ;; esac
  done
  [ -n "$service_file" ] && [ -n "$pass_file" ] || fail "the companion's unit names no service or password file"
  etc_here=1
  install -d -m 0755 "$(dirname "$service_file")"
  printf '[ferrowick]\nhost=127.0.0.1\nport=%s\ndbname=ferrowick\nuser=mx1\nconnect_timeout=10\n' "$PGPORT" \
    >"$service_file"
  install -o ferrowick -g ferrowick -m 0600 /dev/null "$pass_file"
  echo "127.0.0.1:$PGPORT:ferrowick:mx1:$secret" >"$pass_file"
  note "run as ferrowick: ${sync_env[*]} ${sync_cmd[*]}"
  (cd "$(sync_value WorkingDirectory)" && umask "$(sync_value UMask)" &&
    exec env "${sync_env[@]}" setpriv --reuid=ferrowick --regid=ferrowick --init-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all -- "${sync_cmd[@]}" -interval 1s) 2>>"$work/sync.log" &
  sync=$!
  in_shared() {
    psql -X -At -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" -d ferrowick \
      -c "SELECT count(*) FROM ferro_known_ips WHERE ip = '192.0.2.10' AND scope = 'mail'" 2>/dev/null | grep -qx 1
  }
  for _ in $(seq 1 300); do in_shared && break; kill -0 "$sync" 2>/dev/null || break; sleep 0.1; done
  in_shared || fail "the installed companion did not push the address: $(tail -5 "$work/sync.log")"
  kill -TERM "$sync"
  wait_exit "$sync" 300
  [ "$exit_status" = 0 ] || fail "the companion ended with status $exit_status: $(tail -5 "$work/sync.log")"
  sync=""
  grep -qF -- "$secret" "$work/sync.log" && fail "the companion logged its password"
  rm -rf /etc/ferrowick
  etc_here=""
  "$here/pg/pg_cluster.sh" stop "$pg_dir" >/dev/null
  pg_dir=""
  note "the companion pushed the address to PostgreSQL as ferrowick; stopped with status 0"
fi

stop_service
grep -q 'shutting down' "$work/service.log" || fail "no graceful stop in the log"
note "published $scope_file; stopped with status 0"

# The purge takes the state directory along; the user ferrowick stays, as is
# the custom for system users (files elsewhere may still belong to it).
note "dpkg --purge ferrowick-helper"
dpkg --purge ferrowick-helper >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
installed_here=""
for f in /usr/bin/ferrowick_helper /usr/share/man/man1/ferrowick_helper.1.gz "$unit" \
         /usr/bin/ferrowick_admin /usr/share/man/man1/ferrowick_admin.1.gz \
         /usr/bin/ferrowick_sync /usr/share/man/man1/ferrowick_sync.1.gz "$sync_unit" \
         /usr/lib/sysusers.d/ferrowick-helper.conf /usr/share/doc/ferrowick-helper \
         /etc/systemd/system/multi-user.target.wants/ferrowick_helper.service "$state"; do
  [ -e "$f" ] && fail "$f is still there after the purge"
done
dpkg-query -W -f='${Status}' ferrowick-helper 2>/dev/null | grep -q 'ok installed' &&
  fail "the package is still installed"
echo "package: built, lintian clean, installed, served and exchanged as ferrowick, purged"
