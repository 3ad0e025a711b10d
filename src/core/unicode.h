// Unicode character properties: printability from the committed table of
// unicode_tables.cc (generated from the Unicode Character Database by
// tools/gen_unicode.cc), so that it does not vary with the build machine;
// the case mappings that end in ASCII, which few code points have.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferro::unicode {

constexpr char32_t kReplacement = 0xFFFD;

// True for code points of the general categories L, M, N, P and S, and U+0020.
bool isPrint(char32_t c);
// For matching against lower-case ASCII words.  c's simple (one-to-one)
// lower-case mapping when that is an ASCII character (A-Z, U+0130 LATIN
// CAPITAL LETTER I WITH DOT ABOVE, U+212A KELVIN SIGN); c itself otherwise,
// also when c lower-cases to another non-ASCII code point.
char32_t lowerIntoASCII(char32_t c);
// The same for simple case folding (status C and S of CaseFolding.txt):
// A-Z, U+017F LATIN SMALL LETTER LONG S and U+212A fold into ASCII.
char32_t foldIntoASCII(char32_t c);

// Decodes one UTF-8 sequence at the front of s.  Returns the code point and
// sets *len to its length; an invalid or truncated sequence gives
// kReplacement with *len = 1 (one per invalid byte); an empty s gives
// kReplacement with *len = 0.
char32_t decodeUTF8(std::string_view s, std::size_t* len);
// Appends the UTF-8 encoding of c to out; a surrogate or a value above
// U+10FFFF, which have none, as that of kReplacement.
void appendUTF8(std::string& out, char32_t c);

}  // namespace ferro::unicode
