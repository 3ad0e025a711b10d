#!/usr/bin/env bash
# unicode_tables_test.sh GEN_UNICODE UCD_DIR COMMITTED OUT_DIR
#
# Regenerates the Unicode table from the installed Unicode data into
# OUT_DIR and checks that it equals the committed file byte for byte, so
# the committed table is never edited by hand nor left behind the
# generator.  It also checks that the case mappings into ASCII that
# core/unicode.cc writes out are all there are: outside A-Z, only U+0130 and
# U+212A lower-case into ASCII, and only U+017F and U+212A fold into it.
# Exits 77 (skipped) when the data is not installed (scripts/setup.sh
# installs unicode-data).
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

# "FROM TO" for every code point outside A-Z whose simple lower-case mapping
# (field 14 of UnicodeData.txt) or simple case folding (status C and S of
# CaseFolding.txt) is an ASCII character.
ascii='^00[0-7][0-9A-F]$' upper='^00(4[1-9A-F]|5[0-9A])$'
lower=$(awk -F';' -v ascii="$ascii" -v upper="$upper" \
  '$14 ~ ascii && $1 !~ upper { print $1, $14 }' "$ucd/UnicodeData.txt")
fold=$(awk -F'; ' -v ascii="$ascii" -v upper="$upper" \
  '/^[0-9A-F]/ && ($2 == "C" || $2 == "S") && $3 ~ ascii && $1 !~ upper { print $1, $3 }' \
  "$ucd/CaseFolding.txt")
status=0
check() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    printf 'core/unicode.cc knows other %s into ASCII than %s:\n%s\n' "$what" "$ucd" "$got" >&2
    status=1
  fi
}
check "lower-case mappings" "$lower" $'0130 0069\n212A 006B'
check "case foldings" "$fold" $'017F 0073\n212A 006B'
[ $status -eq 0 ] || exit 1
echo "$committed matches the table generated from $ucd ($(head -n 1 "$ucd/CaseFolding.txt"))," \
  "and so do the case mappings into ASCII"
