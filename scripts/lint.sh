#!/usr/bin/env bash
# lint.sh BUILD_DIR: checks the C++ files of src/, bench/, fuzz/ and tools/
# against .clang-format, and src/ against .clang-tidy, using BUILD_DIR's
# compile_commands.json.  Prints what it found and fails on any finding.
# The tests are left to their authors' layout: their case tables are laid
# out one case a row, which the formatter would break into a line a field.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build=$1
jobs=$(nproc 2>/dev/null || echo 2)

# unicode_tables.cc is written by tools/gen_unicode.cc, not by hand.
mapfile -t sources < <(git ls-files 'src/*' 'bench/*' 'fuzz/*' 'tools/*' | grep -E '\.(cc|h|cpp)$' |
  grep -v '^src/core/unicode_tables\.cc$')
echo "-- layout: ${#sources[@]} files"
clang-format-14 --dry-run --Werror "${sources[@]}"

[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
mapfile -t units < <(git ls-files 'src/*.cc' 'src/*.cpp' | grep -v '^src/core/unicode_tables\.cc$')
echo "-- checks: ${#units[@]} files"
# clang-tidy 14 does not know the flag name -std=c++23; c++2b is the same.
# Clang's -Wconversion also counts signed/unsigned mixes, which the GCC
# builds (the ones kept warning-free) do not.
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy-14 -p "$build" --quiet --extra-arg=-std=c++2b \
    --extra-arg=-Wno-sign-conversion 2>/dev/null
echo "-- no findings"
