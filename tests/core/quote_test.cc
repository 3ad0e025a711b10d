// Unicode tables, UTF-8 decoding and the double-quoted literal form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quote.h"
#include "core/unicode.h"

namespace ferro {
namespace {

TEST(UnicodeTest, IsPrintFollowsGeneralCategories) {
  struct Case {
    char32_t c;
    bool print;
  } cases[] = {
      {U' ', true},       {U'a', true},        {U'~', true},       {0x1F, false},
      {0x7F, false},      {0x85, false},       {0xA0, false},      // NBSP is Zs
      {0xA1, true},       {0xAD, false},       // soft hyphen is Cf
      {0xE9, true},       {0x0301, true},      // combining acute: Mn
      {0x2028, false},    {0x2029, false},     {0x3000, false},    // Zl, Zp, Zs
      {0x4E00, true},     {0x9FFF, true},      {0x3400, true},     // inside First/Last ranges
      {0xAC00, true},     {0xD7A3, true},      {0xD7A4, false},    // Hangul range end
      {0xD800, false},    {0xE000, false},     {0xFFFD, true},     {0xFFFE, false},
      {0x1F600, true},    {0x20000, true},     {0x2A6DF, true},    {0xE0001, false},
      {0x10FFFF, false},  {0x110000, false},   {0x0378, false},    // unassigned
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::isPrint(c.c), c.print) << std::hex << uint32_t(c.c);
}

// Only mappings that end in ASCII are made; every other code point stays
// itself, also one whose mapping is another non-ASCII code point.
TEST(UnicodeTest, CaseMappingsIntoASCII) {
  struct Case {
    char32_t c, lower, fold;
  } cases[] = {
      {U'A', U'a', U'a'},       {U'Z', U'z', U'z'},       {U'a', U'a', U'a'},
      {U'z', U'z', U'z'},       {U'@', U'@', U'@'},       {U'[', U'[', U'['},
      {0x130, U'i', 0x130},     // İ: lower-cases to i, folds only fully (status T)
      {0x17F, 0x17F, U's'},     // LONG S: folds to s, is itself lower case
      {0x212A, U'k', U'k'},     // KELVIN SIGN
      {0xC9, 0xC9, 0xC9},       // É -> é, not ASCII
      {0xB5, 0xB5, 0xB5},       // MICRO SIGN folds to mu
      {0x1E9E, 0x1E9E, 0x1E9E}, // folds to ß (status S)
      {0x10400, 0x10400, 0x10400}, {0x1F600, 0x1F600, 0x1F600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::lowerIntoASCII(c.c), c.lower) << std::hex << uint32_t(c.c);
    EXPECT_EQ(unicode::foldIntoASCII(c.c), c.fold) << std::hex << uint32_t(c.c);
  }
}

TEST(UnicodeTest, DecodeRejectsWhatUtf8Forbids) {
  struct Case {
    std::string in;
    char32_t c;
    size_t len;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},         // a real U+FFFD
      {"\xc0\x80", 0xFFFD, 1},             // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1},             // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},         // overlong 3-byte
      {"\xf0\x80\x80\xaf", 0xFFFD, 1},     // overlong 4-byte
      {"\xed\xa0\x80", 0xFFFD, 1},         // surrogate U+D800
      {"\xed\xbf\xbf", 0xFFFD, 1},         // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0xFFFD, 1},     // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xff", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},                 // lone continuation
      {"\xe2\x82", 0xFFFD, 1},             // truncated
      {"\xf0\x9f\x98", 0xFFFD, 1},         // truncated
      {"\xc3" "a", 0xFFFD, 1},             // bad continuation
  };
  for (const Case& c : cases) {
    size_t len = 99;
    EXPECT_EQ(unicode::decodeUTF8(c.in, &len), c.c) << quote(c.in);
    EXPECT_EQ(len, c.len) << quote(c.in);
  }
}

TEST(UnicodeTest, EncodeRoundTripsEveryScalarValue) {
  std::string buf;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    buf.clear();
    unicode::appendUTF8(buf, c);
    size_t len = 0;
    ASSERT_EQ(unicode::decodeUTF8(buf, &len), c);
    ASSERT_EQ(len, buf.size());
  }
  buf.clear();
  unicode::appendUTF8(buf, 0xD800);
  unicode::appendUTF8(buf, 0x110000);
  EXPECT_EQ(buf, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"'single'", R"("'single'")"},
      {"caf\xc3\xa9 \xce\xbb \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xce\xbb \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate: three bad bytes
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a genuine U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},               // NEL, a C1 control
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space
      {"\xc2\xad", R"("\u00ad")"},               // soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},   // language tag (Cf)
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},   // unassigned
      {"\xcd\xb8", R"("\u0378")"},               // unassigned in the BMP
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

// Client text in a log line: whole up to the limit, cut beyond it at the
// start of a character, with the count of bytes left out.
TEST(QuoteTest, LogFormsBoundClientText) {
  const std::string a255(255, 'a'), a256(256, 'a');
  struct Case {
    std::string in;
    std::string quoted;
    std::string plain;
  } cases[] = {
      {"", "\"\"", ""},
      {a256, "\"" + a256 + "\"", a256},
      {a256 + "b", "\"" + a256 + "\" (1 more bytes not shown)", a256 + "... (1 more bytes not shown)"},
      // "\xc3\xa9" straddles the limit: left out whole.
      {a255 + "\xc3\xa9" "b", "\"" + a255 + "\" (3 more bytes not shown)", a255 + "... (3 more bytes not shown)"},
      {a255 + "\n" + std::string(1000, '\n'), "\"" + a255 + "\\n\" (1000 more bytes not shown)",
       a255 + "\n... (1000 more bytes not shown)"},
      // Not UTF-8 at the cut: bytes are bytes.
      {a255 + std::string(10, '\x80'), "\"" + a255 + "\\x80\" (9 more bytes not shown)",
       a255 + "\x80... (9 more bytes not shown)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteForLog(c.in), c.quoted) << c.in.size();
    EXPECT_EQ(boundForLog(c.in), c.plain) << c.in.size();
  }
}

}  // namespace
}  // namespace ferro
