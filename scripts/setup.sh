#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the
# benchmarks need and is missing.  Quiet and quick when everything is there.
#
#   scripts/setup.sh [packaging]
#
# With "packaging" (or FERRO_PACKAGING=1) it also installs the tools that build
# and check the Debian package and trace the service's system calls.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libsqlite3-dev libboost1.81-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data
  clang libclang-rt-14-dev
  sqlite3 curl wrk nginx-light
)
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
