#!/usr/bin/env bash
# ctest.sh DIR [ctest options...]: runs ctest in DIR, then names every
# skipped test with the reason it gave, so that a green run shows what it
# did not check.
set -uo pipefail
dir=$1; shift
(cd "$dir" && ctest "$@")
status=$?
log="$dir/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  # A GoogleTest skip prints "file:line: Skipped" and then its message.
  awk '
    /^"[^"]*" start time:/ { name = $1; gsub(/"/, "", name) }
    /: Skipped$/ { want = 1; reason = ""; next }
    want && /^\[/ { skipped[++n] = name ": " reason; want = 0; next }
    want { reason = reason (reason == "" ? "" : " ") $0 }
    END {
      print "skipped tests: " n + 0
      for (i = 1; i <= n; i++) print "  " skipped[i]
    }' "$log"
fi
exit $status
