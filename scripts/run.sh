#!/usr/bin/env bash
# Sets up, builds and runs the service; arguments go to the service.
#
# Installs only what the service needs (scripts/setup.sh run) and builds only
# the service, in build-run/.  The service runs in run-data/ of the checkout
# (created when missing, ignored by git), so with no arguments its database
# and scope files land there, and that is the directory the default output
# directory ./ names and sets to mode 0755; the source tree itself is never
# touched.  Relative paths in the arguments are relative to run-data/ too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" run
"$root/scripts/build.sh" "$root/build-run" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRO_TESTS=OFF -DFERRO_BENCH=OFF >&2
mkdir -p "$root/run-data"
cd "$root/run-data"
exec "$root/build-run/ferrowick_helper" "$@"
