#!/usr/bin/env bash
# ctest.sh DIR [ctest options...]: runs ctest in DIR, then names every
# skipped test with the reason it gave, so that a green run shows what it
# did not check.  With FERRO_SKIP_LOG set, each skip is also appended to that
# file as "<FERRO_SKIP_PREFIX><test><TAB><reason>" (the tab keeps the reason
# apart, whatever it holds).  Several runs may share DIR at once: each reads
# its own results.
set -uo pipefail
dir=$1; shift
results=$(mktemp)
trap 'rm -f "$results"' EXIT
(cd "$dir" && ctest --output-junit "$results" "$@")
status=$?
# A GoogleTest skip prints "file:line: Skipped" and then its message; a test
# skipped otherwise (not run, disabled) has only the reason ctest gives.
skipped=$(awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
  }
  /<testcase name="/ {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skip = 0; want = 0; reason = ""; why = ""
  }
  /<skipped message="/ {
    skip = 1; why = $0; sub(/.*<skipped message="/, "", why); sub(/".*/, "", why)
  }
  /: Skipped$/ { want = 1; next }
  want && /^\[/ { want = 0 }
  want { reason = reason (reason == "" ? "" : " ") $0 }
  /<\/testcase>/ && skip {
    if (reason == "") reason = "(" why ")"
    print unescape(name) "\t" unescape(reason)
  }' "$results" 2>/dev/null)
echo "skipped tests: $(printf '%s' "$skipped" | grep -c '')"
[ -z "$skipped" ] || printf '%s\n' "$skipped" | sed 's/\t/: /; s/^/  /'
if [ -n "${FERRO_SKIP_LOG:-}" ] && [ -n "$skipped" ]; then
  printf '%s\n' "$skipped" | sed "s|^|${FERRO_SKIP_PREFIX:-}|" >>"$FERRO_SKIP_LOG"
fi
exit $status
