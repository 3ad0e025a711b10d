#!/usr/bin/env bash
# Installs, from Debian's packages, whatever is needed and missing.  Quiet and
# quick when everything is there.
#
#   scripts/setup.sh [run | packaging]
#
# With "run": only what building the service itself needs (scripts/run.sh).
# With no argument: also what the tests, the fuzz targets and the benchmarks
# need, PostgreSQL's server included (the companion's tests start throwaway
# clusters of their own).  With "packaging" (or FERRO_PACKAGING=1): also the
# tools that build and check the Debian package and trace the service's
# system calls.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libsqlite3-dev libboost1.81-dev libfmt-dev libsystemd-dev libpq-dev
)
if [ "${1:-}" != run ]; then
  packages+=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    unicode-data
    clang libclang-rt-14-dev clang-format-14 clang-tidy-14
    sqlite3 curl wrk gcovr
    postgresql postgresql-client
  )
fi
if [ "${1:-}" = packaging ] || [ "${FERRO_PACKAGING:-0}" = 1 ]; then
  packages+=(dpkg-dev debhelper lintian strace systemd)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
