// Unicode character properties, from the committed tables of
// unicode_tables.cc (generated from the Unicode Character Database by
// tools/gen_unicode.cc), so that they do not vary with the build machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferro::unicode {

constexpr char32_t kReplacement = 0xFFFD;

// True for code points of the general categories L, M, N, P and S, and U+0020.
bool isPrint(char32_t c);
// Simple (one-to-one) lower-case mapping; c itself when it has none.
char32_t toLower(char32_t c);
// Simple case folding (status C and S of CaseFolding.txt); c itself when none.
char32_t simpleFold(char32_t c);

// Decodes one UTF-8 sequence at the front of s.  Returns the code point and
// sets *len to its length; an invalid or truncated sequence gives
// kReplacement with *len = 1 (one per invalid byte); an empty s gives
// kReplacement with *len = 0.
char32_t decodeUTF8(std::string_view s, std::size_t* len);
// Appends the UTF-8 encoding of c to out; a surrogate or a value above
// U+10FFFF, which have none, as that of kReplacement.
void appendUTF8(std::string& out, char32_t c);

}  // namespace ferro::unicode
