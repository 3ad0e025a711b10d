#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- build options...]: configures DIR with
# the cmake options and builds it, with the build options if any (e.g.
# "-- --target X").
#
# A cache keeps every option it was ever given, so configuring an old DIR
# with new options would keep the old ones that are not repeated (a
# sanitizer, coverage flags).  So DIR remembers the options (and the
# compilers of CC and CXX) it was configured with; when they differ, its
# cache is dropped and DIR configured afresh (object files stay, and ccache
# serves what did not change).  Without options, an existing DIR is built as
# it is.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
configure=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
[ $# -gt 0 ] && shift
jobs=$(nproc 2>/dev/null || echo 2)
stamp=$dir/.build-options
wanted=$(printf '%q\n' "CC=${CC:-}" "CXX=${CXX:-}" "${configure[@]}")
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${configure[@]}" >/dev/null
elif [ ${#configure[@]} -gt 0 ] && [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "build.sh: $dir was configured with other options; configuring it afresh" >&2
  cmake --fresh -S . -B "$dir" "${configure[@]}" >/dev/null
fi
[ ${#configure[@]} -eq 0 ] || printf '%s\n' "$wanted" >"$stamp"
cmake --build "$dir" -j "$jobs" "$@"
