// The Unicode table of unicode_tables.cc (written by tools/gen_unicode.cc);
// private to unicode.cc.
// The print ranges are sorted, disjoint and not adjacent, so a binary search
// is exact.
#pragma once

#include <cstddef>

namespace ferro::unicode::detail {

struct CodeRange {
  char32_t lo, hi;  // inclusive
};

extern const CodeRange kPrintRanges[];
extern const std::size_t kPrintRangesSize;

}  // namespace ferro::unicode::detail
