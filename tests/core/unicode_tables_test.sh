#!/usr/bin/env bash
# unicode_tables_test.sh GEN_UNICODE UCD_DIR COMMITTED OUT_DIR
#
# Regenerates the Unicode tables from the installed Unicode data into
# OUT_DIR and checks that they equal the committed file byte for byte, so
# the committed tables are never edited by hand nor left behind the
# generator.  Exits 77 (skipped) when the data is not installed
# (scripts/setup.sh installs unicode-data).
set -euo pipefail
gen=$1 ucd=$2 committed=$3 out=$4/unicode_tables.cc

# A skip is printed as GoogleTest prints one, so that scripts/ctest.sh names
# its reason in the summary of skipped tests.
for f in UnicodeData.txt CaseFolding.txt; do
  if [ ! -r "$ucd/$f" ]; then
    printf '%s: Skipped\n%s\n[  SKIPPED ] %s\n' "$0" \
      "no Unicode data in $ucd (package unicode-data)" UnicodeTablesRegenerate
    exit 77
  fi
done
"$gen" "$ucd/UnicodeData.txt" "$ucd/CaseFolding.txt" "$out"
if ! cmp -s "$committed" "$out"; then
  echo "$committed is not what gen_unicode makes of $ucd:" >&2
  diff -u "$committed" "$out" | head -n 40 >&2 || true
  exit 1
fi
echo "$committed matches the tables generated from $ucd ($(head -n 1 "$ucd/CaseFolding.txt"))"
