#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. a normal build, every test (unit and end-to-end), then the fault
#      scripts (SIGKILL cycles, a locked database, a full disk);
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer, every test;
#   3. a ThreadSanitizer build of the concurrent parts (store, expiry loop, server);
#   4. the fuzz targets (clang, libFuzzer) over their checked-in corpora, briefly;
#   5. the system calls of a whole session against the unit's filter; the
#      Debian package built, checked by lintian, installed, run and purged;
#      an install into a throwaway root.
# FERRO_FUZZ_SECONDS sets the fuzzing time per target (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${FERRO_FUZZ_SECONDS:-60}

echo "== normal build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/ctest.sh build --output-on-failure -j "$jobs"

echo "== fault scripts: SIGKILL cycles, database locked, disk full"
# The real binary of the normal build.  disk_full waits on the service's
# one-minute loop and so runs beside the other two; it prints SKIP with the
# reason where mounting a tmpfs is refused.
fault_log=$(mktemp)
tests/faults/disk_full.sh build >"$fault_log" 2>&1 &
disk_full_pid=$!
fault_status=0
tests/faults/crash_test.sh build 50 || fault_status=1
tests/faults/db_locked.sh build || fault_status=1
wait "$disk_full_pid" || fault_status=1
cat "$fault_log"
rm -f "$fault_log"
[ "$fault_status" = 0 ] || { echo "a fault script failed" >&2; exit 1; }

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DFERRO_SANITIZE=address,undefined -DFERRO_BENCH=OFF
scripts/ctest.sh build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (store, expiry loop, endpoint, server)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_SANITIZE=thread -DFERRO_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target store_test http_test api_test
scripts/ctest.sh build-tsan --output-on-failure -j "$jobs" -R '^(Store|Expiry|HttpServer|HttpSession|ConnRegistry|KnownIPAPI)'

echo "== fuzz targets, ${fuzz_seconds}s each"
CC=clang-14 CXX=clang++-14 scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRO_FUZZ=ON -DFERRO_TESTS=OFF -DFERRO_BENCH=OFF
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  scratch=$(mktemp -d)
  echo "-- $target"
  # Any finding fails the run: a crash, leak, timeout or out-of-memory input
  # is written under the artifact prefix, and the fuzzer exits non-zero.
  fuzz_status=0
  build-fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/" "$scratch" "$corpus" >"$scratch.log" 2>&1 \
    || fuzz_status=$?
  grep -E '^(stat::number_of_executed_units|==[0-9]+==|SUMMARY|Done)' "$scratch.log" || true
  artifacts=$(find "$scratch" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
              -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \))
  if [ "$fuzz_status" -ne 0 ] || [ -n "$artifacts" ]; then
    tail -n 30 "$scratch.log" >&2
    echo "fuzz target $target failed (exit status $fuzz_status); reproducer(s):" >&2
    for a in $artifacts; do echo "  $a   (rerun: build-fuzz/fuzz/$target $a)" >&2; done
    exit 1
  fi
  rm -rf "$scratch" "$scratch.log"
done

echo "== install and package"
scripts/setup.sh packaging
# The system-call session mostly waits for the service's one-minute pass:
# it runs beside the package build.
syscall_log=$(mktemp)
tests/syscall_filter.sh build >"$syscall_log" 2>&1 &
syscall_pid=$!
package_status=0
tests/package_install.sh || package_status=$?
syscall_status=0
wait "$syscall_pid" || syscall_status=$?
cat "$syscall_log"
rm -f "$syscall_log"
[ "$package_status" = 0 ] && [ "$syscall_status" = 0 ] || exit 1
destdir=$(mktemp -d)
DESTDIR="$destdir" cmake --install build --prefix /usr >/dev/null
for f in usr/bin/ferrowick_helper usr/share/man/man1/ferrowick_helper.1 \
         usr/lib/systemd/system/ferrowick_helper.service; do
  [ -e "$destdir/$f" ] || { echo "install is missing $f" >&2; exit 1; }
done
rm -rf "$destdir"

echo "== all test stages passed"
