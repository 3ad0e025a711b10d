#!/usr/bin/env bash
# Sets up, builds and runs the service; arguments go to the service
# (with none it runs with its defaults: 127.0.0.1:8080, ./ferrowick_helper.db, ./).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
exec "$root/build/ferrowick_helper" "$@"
