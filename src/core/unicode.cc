// UTF-8 decoding and encoding and the Unicode properties the service needs:
// printable (over the generated table), and lower-casing and simple case
// folding as far as they end in ASCII.
#include "core/unicode.h"

#include <algorithm>

#include "core/unicode_tables.h"

namespace ferro::unicode {

namespace {

using detail::CodeRange;

char32_t asciiLower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Bytes that may follow a lead byte: [lo, hi] for the first continuation byte
// (narrowed after E0, ED, F0 and F4 to exclude overlong forms, surrogates
// and code points above U+10FFFF); later continuation bytes are 80..BF.
struct LeadInfo {
  unsigned char len, lo, hi;
};

LeadInfo leadInfo(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // continuation byte, C0, C1 or F5..FF: never a lead
}

}  // namespace

bool isPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;  // fast path; ASCII space included
  const CodeRange* begin = detail::kPrintRanges;
  const CodeRange* end = begin + detail::kPrintRangesSize;
  const CodeRange* it =
      std::lower_bound(begin, end, c, [](const CodeRange& r, char32_t key) { return r.hi < key; });
  return it != end && it->lo <= c;
}

// Outside A-Z only these code points map into ASCII; the test
// UnicodeTablesRegenerate checks that against the installed Unicode data.
char32_t lowerIntoASCII(char32_t c) {
  if (c == 0x130) return 'i';   // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  return asciiLower(c);
}

char32_t foldIntoASCII(char32_t c) {
  if (c == 0x17F) return 's';   // LATIN SMALL LETTER LONG S
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  return asciiLower(c);
}

char32_t decodeUTF8(std::string_view s, std::size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kReplacement;
  }
  *len = 1;
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  LeadInfo info = leadInfo(b0);
  if (info.len == 0 || s.size() < info.len) return kReplacement;
  unsigned char b1 = static_cast<unsigned char>(s[1]);
  if (b1 < info.lo || b1 > info.hi) return kReplacement;
  char32_t c;
  if (info.len == 2) {
    c = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
  } else {
    unsigned char b2 = static_cast<unsigned char>(s[2]);
    if (b2 < 0x80 || b2 > 0xBF) return kReplacement;
    if (info.len == 3) {
      c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    } else {
      unsigned char b3 = static_cast<unsigned char>(s[3]);
      if (b3 < 0x80 || b3 > 0xBF) return kReplacement;
      c = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
          (b3 & 0x3F);
    }
  }
  *len = info.len;
  return c;
}

void appendUTF8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no encoding; like every other
  // invalid value they are written as U+FFFD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace ferro::unicode
