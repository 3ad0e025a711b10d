// The Unicode tables of unicode_tables.cc (written by tools/gen_unicode.cc);
// private to unicode.cc.
// Every table is sorted by its first column and has no duplicate keys; the
// print ranges are disjoint and not adjacent, so a binary search is exact.
#pragma once

#include <cstddef>

namespace ferro::unicode::detail {

struct CodeRange {
  char32_t lo, hi;  // inclusive
};
struct CaseMapping {
  char32_t from, to;
};

extern const CodeRange kPrintRanges[];
extern const std::size_t kPrintRangesSize;
extern const CaseMapping kLowerMap[];
extern const std::size_t kLowerMapSize;
extern const CaseMapping kFoldMap[];
extern const std::size_t kFoldMapSize;

}  // namespace ferro::unicode::detail
