#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== normal build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DFERRO_SANITIZE=address,undefined -DFERRO_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$jobs")
