#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   - the layout of the sources and the checks of .clang-tidy (lint.sh);
#   - a normal build, every test (unit and end-to-end), then the fault
#     scripts (SIGKILL cycles, a locked database, a full disk); the tests of
#     several hosts over throwaway PostgreSQL clusters;
#   - the Debian package built, checked by lintian, installed, run and
#     purged; the system calls of a whole session of the packaged (stripped)
#     binary against the unit's filter; an install into a throwaway root;
#   - a build with AddressSanitizer and UndefinedBehaviorSanitizer, every test;
#   - a ThreadSanitizer build of every test binary labelled "tsan" in
#     tests/CMakeLists.txt (those whose tests run threads against each other:
#     store, expiry loop, server, endpoint, output writer, logger, and the
#     service's own threads end to end), all of their tests;
#   - every fuzz target (clang, libFuzzer) for FERRO_FUZZ_SECONDS each
#     (default 60); inputs that reach new code are merged into fuzz/corpus/;
#   - a coverage map: the lines and branches of each layer (src/<layer>) that
#     the tests of the sanitizer build ran, counted by gcov and summed by
#     gcovr.  A map to find untested paths, not a gate: no threshold.
#
# The stages that mostly wait on the clock (the full disk, the real-clock
# end-to-end tests, the system-call session) run in the background beside
# the builds; the tests with time bounds run when no build is running.  At
# the end it prints every stage's duration and every skipped test with its
# reason.  With CI=true a skip fails the run unless .ci/expected-skips names
# its reason exactly.
#
# Every build goes through ccache, the package's included, with the cache in
# ccache's usual directory (~/.cache/ccache), so that later runs on the same
# machine compile only what changed.
#
# Fuzz corpora: a run adds the inputs that found new coverage to
# fuzz/corpus/<target>/ in this checkout (libFuzzer's -merge=1 keeps only
# those).  A CI run cannot keep them; a developer who sees new files there
# after a run commits them, so that every later run starts from there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

began=$SECONDS
logs=$(mktemp -d /tmp/ferro-test-XXXXXX)
skips=$logs/skips      # "where<TAB>reason" of every skip, one per line
timings=$logs/timings  # "seconds name" of every stage, one per line
: >"$skips"
: >"$timings"
bg_names=()
bg_pids=()

# kill_tree PID: ends PID and everything it started, children first.
kill_tree() {
  local child
  for child in $(cat "/proc/$1"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# Stops what is still running in the background, then prints the summary:
# every stage's duration, the total, and every skip.
finish() {
  local status=$? p
  for p in "${bg_pids[@]}"; do kill_tree "$p"; done
  wait 2>/dev/null
  echo
  echo "== stage durations"
  awk '{ printf "  %5d s  %s\n", $1, substr($0, index($0, " ") + 1) }' "$timings"
  printf '  %5d s  total (wall clock; background stages overlap)\n' $((SECONDS - began))
  echo "== skipped: $(wc -l <"$skips")"
  sed 's/\t/: /; s/^/  /' "$skips"
  rm -rf "$logs"
  exit "$status"
}
trap finish EXIT

# timed NAME COMMAND...: runs a foreground stage and notes its duration.
timed() {
  local name=$1 t=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "$((SECONDS - t)) $name" >>"$timings"
}

# note_skips NAME: notes every "SKIP: reason" line in the stage's log.
note_skips() {
  sed -n "s/^SKIP: /$1\t/p" "$logs/$1.log" >>"$skips"
}

# logged NAME COMMAND...: runs a script, its output shown and kept, and notes
# its skips.
logged() {
  local name=$1 status=0
  shift
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  note_skips "$name"
  return "$status"
}

# background NAME COMMAND...: starts a stage beside the others, its output
# kept until collect shows it.
background() {
  local name=$1
  shift
  echo "== $name (in the background)"
  (
    set +e
    t=$SECONDS
    "$@" >"$logs/$name.log" 2>&1
    status=$?
    echo "$((SECONDS - t)) $name (background)" >"$logs/$name.time"
    exit "$status"
  ) &
  bg_names+=("$name")
  bg_pids+=($!)
}

# collect: waits for every background stage, shows its output and fails if
# one of them failed.
collect() {
  local i failed=()
  for i in "${!bg_pids[@]}"; do
    local name=${bg_names[$i]} status=0
    wait "${bg_pids[$i]}" || status=$?
    echo "== $name (background), status $status"
    cat "$logs/$name.log"
    cat "$logs/$name.time" >>"$timings" 2>/dev/null || true
    note_skips "$name"
    [ "$status" = 0 ] || failed+=("$name")
  done
  bg_pids=()
  bg_names=()
  [ ${#failed[@]} = 0 ] || { echo "failed in the background: ${failed[*]}" >&2; return 1; }
}

# run_ctest DIR NAME [ctest options...]: ctest in DIR; its skips go to the summary.
run_ctest() {
  local dir=$1 name=$2
  shift 2
  FERRO_SKIP_LOG=$skips FERRO_SKIP_PREFIX="$name: " scripts/ctest.sh "$dir" --output-on-failure --no-tests=error "$@"
}

timed setup scripts/setup.sh packaging

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${FERRO_FUZZ_SECONDS:-60}
# CMake takes the launcher from the environment for every build it
# configures, dpkg-buildpackage's included.  The cache directory is resolved
# here because debhelper gives the package build a HOME of its own.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache
CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
export CCACHE_DIR
# Paths under the checkout are hashed relative to it, and the working
# directory, which debug info names, is left out of the hash: clones
# elsewhere share the cache (their debug info may then name the directory of
# the clone that filled it).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

realclock='^EndToEndRealClock\.'

timed "normal build" scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_WERROR=ON
background "layout and checks (.clang-format, .clang-tidy)" scripts/lint.sh build
background "disk full" tests/faults/disk_full.sh build
background "real-clock tests, normal build" run_ctest build "real-clock tests" -R "$realclock" -j "$jobs"
# Several hosts over PostgreSQL (label sync): mostly waiting on passes and
# exchanges, one at a time beside the other stages.
background "several hosts over PostgreSQL, normal build" run_ctest build "several hosts" -L sync -j 1
timed "normal tests" run_ctest build "normal tests" -E "$realclock" -LE sync -j "$jobs"
timed "fault scripts: SIGKILL cycles" logged "crash test" tests/faults/crash_test.sh build 50
timed "fault scripts: database locked" logged "database locked" tests/faults/db_locked.sh build

# The system-call session traces the binary the package ships.
timed "Debian package" logged package tests/package_install.sh "$logs/debs"
dpkg-deb -x "$(ls "$logs"/debs/ferrowick-helper_*.deb)" "$logs/package-root"
background "system-call session, packaged binary" \
  tests/syscall_filter.sh "$logs/package-root/usr/bin/ferrowick_helper"

timed "install into a throwaway root" bash -c '
  destdir=$(mktemp -d)
  trap "rm -rf \"$destdir\"" EXIT
  DESTDIR="$destdir" cmake --install build --prefix /usr >/dev/null
  for f in usr/bin/ferrowick_helper usr/share/man/man1/ferrowick_helper.1 \
           usr/bin/ferrowick_admin usr/share/man/man1/ferrowick_admin.1 \
           usr/lib/systemd/system/ferrowick_helper.service \
           usr/bin/ferrowick_sync usr/share/man/man1/ferrowick_sync.1 \
           usr/lib/systemd/system/ferrowick_sync.service; do
    [ -e "$destdir/$f" ] || { echo "install is missing $f" >&2; exit 1; }
  done'

# Sanitizer reports get exit statuses of their own, so that no test that
# expects the service to fail with status 1 takes one for the expected
# failure; the service harness also fails a test whose service printed one.
export ASAN_OPTIONS=exitcode=86:detect_stack_use_after_return=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:exitcode=87:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:exitcode=88

# The sanitizer build also counts the lines and branches its tests run, for
# the coverage map at the end.  Counts of an earlier run are dropped before
# the build (a rebuilt object would complain of them when a test binary runs
# to list its tests) and after it (the listing's own).
find build-asan -name '*.gcda' -delete 2>/dev/null || true
timed "AddressSanitizer + UndefinedBehaviorSanitizer build" \
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DFERRO_WERROR=ON -DFERRO_SANITIZE=address,undefined \
  -DFERRO_BENCH=OFF -DFERRO_COVERAGE=ON
find build-asan -name '*.gcda' -delete
background "real-clock tests, ASan + UBSan build" run_ctest build-asan "real-clock tests (ASan)" -R "$realclock" -j "$jobs"

# Every test binary labelled "tsan", the real binary with them (the
# service's threads end to end: the expiry loop's hook with the store main
# hands it, the output writer, the logger, the stop under load).
timed "ThreadSanitizer build" scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_WERROR=ON \
  -DFERRO_SANITIZE=thread -DFERRO_BENCH=OFF -- --target tsan_tests
background "real-clock tests, ThreadSanitizer build" run_ctest build-tsan "real-clock tests (TSan)" -R "$realclock" -j "$jobs"

timed "fuzz build" env CC=clang-14 CXX=clang++-14 scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRO_FUZZ=ON -DFERRO_TESTS=OFF -DFERRO_BENCH=OFF

timed "AddressSanitizer + UndefinedBehaviorSanitizer tests" \
  run_ctest build-asan "ASan tests" -E "$realclock" -LE sync -j "$jobs"
timed "ThreadSanitizer tests" run_ctest build-tsan "TSan tests" -j "$jobs" -L tsan -E "$realclock"

# fuzz TARGET_BINARY: fuzzes one target over its corpus; any finding fails.
fuzz() {
  local bin=$1 target corpus scratch status=0
  target=$(basename "$bin")
  corpus=fuzz/corpus/$target
  mkdir -p "$corpus"
  scratch=$(mktemp -d "$logs/fuzz-$target-XXXXXX")
  mkdir "$scratch/new"
  # A crash, leak, timeout, out-of-memory input or sanitizer report is
  # written under the artifact prefix, and the fuzzer exits non-zero.
  "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/" "$scratch/new" "$corpus" >"$scratch/log" 2>&1 || status=$?
  echo "-- $target"
  grep -E '^(stat::number_of_executed_units|==[0-9]+==|SUMMARY|Done)' "$scratch/log" || true
  local artifacts
  artifacts=$(find "$scratch" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
              -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \))
  if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
    tail -n 30 "$scratch/log" >&2
    echo "fuzz target $target failed (exit status $status); reproducer(s):" >&2
    for a in $artifacts; do
      cp "$a" "$root/$target-$(basename "$a")"
      echo "  $target-$(basename "$a")   (rerun: $bin $target-$(basename "$a"))" >&2
    done
    return 1
  fi
  # Only the inputs that reach code the corpus does not are kept.
  local before after
  before=$(find "$corpus" -type f | wc -l)
  "$bin" -merge=1 "$corpus" "$scratch/new" >"$scratch/merge.log" 2>&1 ||
    { tail -n 20 "$scratch/merge.log" >&2; return 1; }
  after=$(find "$corpus" -type f | wc -l)
  echo "   corpus: $before -> $after input(s)"
}

# fuzz_all: every target the build made, as many at once as there are cores.
# (A subshell: it waits for its own fuzzers only.)
fuzz_all() (
  local list=build-fuzz/fuzz/targets.txt bin running=0 failed=0
  [ -s "$list" ] || { echo "the fuzz build lists no targets ($list)" >&2; return 1; }
  while read -r bin; do
    [ -x "$bin" ] || { echo "fuzz target $bin was not built" >&2; return 1; }
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    fuzz "$bin" &
    running=$((running + 1))
  done <"$list"
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  [ "$failed" = 0 ]
)
timed "fuzz targets, ${fuzz_seconds}s each" fuzz_all

timed "waiting for the background stages" collect

# coverage_map: lines and branches run, per layer, from the counts the tests
# of the sanitizer build left.  Branches that only exceptions take, and
# those the compiler adds where no source is, are left out.
coverage_map() {
  gcovr -r "$root" -j "$jobs" --filter 'src/' --gcov-ignore-parse-errors \
    --exclude-throw-branches --exclude-unreachable-branches --csv "$logs/coverage.csv" build-asan >/dev/null
  awk -F, '
    function pct(c, t) { return t == 0 ? "     -" : sprintf("%5.1f%%", 100 * c / t) }
    function row(name, l, lcov, b, bcov) {
      return sprintf("  %-8s %s of %6d lines   %s of %6d branches", name, pct(lcov, l), l, pct(bcov, b), b)
    }
    NR > 1 {
      # src/<layer>/<file>, src/main.cpp, or a header through the include
      # root of a library: build-asan/include/ferro_<lib>/<layer>/<file>.
      n = split($1, p, "/")
      layer = p[n - 1] == "src" ? "main" : p[n - 1]
      lt[layer] += $2; lc[layer] += $3; bt[layer] += $5; bc[layer] += $6
      LT += $2; LC += $3; BT += $5; BC += $6
    }
    END {
      for (layer in lt) print row(layer, lt[layer], lc[layer], bt[layer], bc[layer]) | "sort"
      close("sort")
      print row("all", LT, LC, BT, BC)
    }' "$logs/coverage.csv"
}
timed "coverage per layer (sanitizer build's tests)" coverage_map

# Skips the repository expects on CI machines are listed with their reason,
# which must be the skip's reason exactly.
if [ "${CI:-}" = true ] && [ -s "$skips" ]; then
  unexpected=$(awk -F '\t' 'NR == FNR { if ($0 !~ /^(#|$)/) expected[$0] = 1; next }
                            !($2 in expected)' .ci/expected-skips "$skips")
  if [ -n "$unexpected" ]; then
    echo "skips not expected on CI (.ci/expected-skips):" >&2
    echo "$unexpected" | sed 's/\t/: /; s/^/  /' >&2
    exit 1
  fi
fi
echo "== all test stages passed"
