#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- build options...]: configures DIR with
# the cmake options and builds it, with the build options if any (e.g.
# "-- --target X").  DIR is configured again whenever options are given, so
# that a build directory left from an earlier run takes the options of this
# one (configuring with unchanged options rebuilds nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
configure=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
[ $# -gt 0 ] && shift
jobs=$(nproc 2>/dev/null || echo 2)
if [ ! -f "$dir/CMakeCache.txt" ] || [ ${#configure[@]} -gt 0 ]; then
  cmake -S . -B "$dir" "${configure[@]}" >/dev/null
fi
cmake --build "$dir" -j "$jobs" "$@"
