#!/usr/bin/env bash
# planted_faults.sh [FAULT_FILE...]: shows that the tests catch the faults
# they are meant to catch.  Each fault file (default: tests/planted/*.fault)
# holds a one-line fault and the test that must fail on it:
#
#   test: <ctest -R regex>          (or)   script: <path> [arguments...]
#   why: <one line>
#   <the unified diff of the fault, as "git diff" prints it>
#
# A script is run as "<path> <build dir> [arguments...]" from the checkout.
# For each fault: the test runs on the clean tree and must pass; the fault is
# applied (git apply), the tree built, the test run and expected to fail; the
# fault is reverted, always, also when the run is interrupted.  One line per
# fault says "caught" or why not, then a summary; the exit status is non-zero
# unless every fault was caught.
#
# It rebuilds the tree once per fault, in its own build directory
# (FERRO_PLANTED_BUILD, default build-planted), so it is not a stage of the
# test command; run it after changing a test or a fault file.  Details of
# every step are kept in FERRO_PLANTED_LOGS (default: a fresh directory
# under /tmp, named at the end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build=${FERRO_PLANTED_BUILD:-build-planted}
logs=${FERRO_PLANTED_LOGS:-$(mktemp -d /tmp/ferro-planted-XXXXXX)}
mkdir -p "$logs"
if [ $# -gt 0 ]; then faults=("$@"); else faults=(tests/planted/*.fault); fi
[ -e "${faults[0]}" ] || { echo "no fault files" >&2; exit 2; }

export CMAKE_CXX_COMPILER_LAUNCHER=ccache
CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
export CCACHE_DIR CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The flags of the test command's normal build, so that ccache has all but
# the faulty file; a fault must build cleanly like any change.
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_WERROR=ON -DFERRO_BENCH=OFF)

applied=""  # the fault file applied to the tree right now
revert() {
  if [ -n "$applied" ]; then
    git apply -R "$applied" || echo "could not revert $applied: revert it by hand" >&2
    applied=""
  fi
}
trap revert EXIT
echo "build directory: $build; logs: $logs"
trap 'exit 130' INT TERM HUP

# The diff of a fault file: everything after its two header lines.
patch_of() { tail -n +3 "$1"; }

# Checks every file before anything is built: its header, that it applies,
# and that no fault is left in the tree from an interrupted run.
for f in "${faults[@]}"; do
  head=$(sed -n 1p "$f")
  case $head in
    "test: "?* | "script: "?*) ;;
    *) echo "$f: the first line must be \"test: <regex>\" or \"script: <path>\"" >&2; exit 2 ;;
  esac
  case $(sed -n 2p "$f") in
    "why: "?*) ;;
    *) echo "$f: the second line must be \"why: <one line>\"" >&2; exit 2 ;;
  esac
  if ! patch_of "$f" | git apply --check 2>/dev/null; then
    if patch_of "$f" | git apply -R --check 2>/dev/null; then
      echo "$f: this fault is in the tree; revert it first (git apply -R)" >&2
    else
      echo "$f: the fault does not apply to this tree" >&2
    fi
    exit 2
  fi
done

# run_check FAULT_FILE LOG: runs the fault's test against the build; its
# status is the test's.
run_check() {
  local head args
  head=$(sed -n 1p "$1")
  case $head in
    "test: "*)
      (cd "$build" && ctest -R "${head#test: }" --no-tests=error --timeout 300 -j 2 --output-on-failure) >"$2" 2>&1
      ;;
    "script: "*)
      read -r -a args <<<"${head#script: }"
      "${args[0]}" "$build" "${args[@]:1}" >"$2" 2>&1
      ;;
  esac
}

build_tree() { scripts/build.sh "$build" "${configure[@]}" >"$1" 2>&1; }

caught=0
missed=()
for f in "${faults[@]}"; do
  name=$(basename "$f" .fault)
  t=$SECONDS
  # The clean tree first (the last fault is reverted in the sources only).
  if ! build_tree "$logs/$name.clean-build.log"; then
    tail -20 "$logs/$name.clean-build.log" >&2
    echo "the clean tree does not build" >&2
    exit 1
  fi
  if ! run_check "$f" "$logs/$name.clean.log"; then
    result="BROKEN: fails without the fault ($logs/$name.clean.log)"
  else
    patch_of "$f" >"$logs/$name.diff"
    git apply "$logs/$name.diff"
    applied=$logs/$name.diff
    if ! build_tree "$logs/$name.build.log"; then
      result="BROKEN: does not build with the fault ($logs/$name.build.log)"
    elif run_check "$f" "$logs/$name.test.log"; then
      result="NOT caught: the test passes with the fault"
    else
      result=caught
    fi
    revert
  fi
  printf '%-11s %-36s %4d s%s\n' "${result%%:*}" "$name" $((SECONDS - t)) \
    "$([ "$result" = caught ] || echo ": ${result#*: }")"
  if [ "$result" = caught ]; then caught=$((caught + 1)); else missed+=("$name"); fi
done

# The build directory is left built from the clean tree.
build_tree "$logs/clean-build.log" || true
echo "planted faults: ${#faults[@]}, caught: $caught, not caught or broken: ${#missed[@]}${missed:+ (${missed[*]})}"
echo "logs: $logs"
[ ${#missed[@]} = 0 ]
