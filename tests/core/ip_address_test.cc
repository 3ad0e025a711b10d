/*
 * Tests parseIP and canonicalText on IP address text. parseIP yields a 16-byte IPBytes in which
 * IPv4 text becomes the ::ffff:0:0/96 mapped form. canonicalText prints mapped addresses dotted
 * and every other address as compressed lower-case hex. Each valid case must produce its canonical
 * text, and that text must parse back to the same bytes. A rejection table covers malformed IPv4
 * parts, zones, prefixes, brackets, ports and stray whitespace. A separately written compression
 * routine is compared with canonicalText for every layout of zero and non-zero groups.
 */
#include "core/ip_address.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ferro {
namespace {

// sent is the input text; canonical is the text canonicalText must return for it.
struct Valid {
  std::string sent;
  std::string canonical;
};

// Function-local static, built once on the first call and shared by later callers.
const std::vector<Valid>& validCases() {
  static const std::vector<Valid> cases = {
      {"192.0.2.10", "192.0.2.10"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"::FFFF:C000:20A", "192.0.2.10"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:1:0:1:1:1:1", "2001:db8:1:0:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::192.0.2.10", "::c000:20a"},
      // IPv4 bounds.
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"1.20.100.0", "1.20.100.0"},
      // "::" anywhere, standing for one or more groups.
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"ABCD:EF01:2345:6789:aBcD:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"fe80::1", "fe80::1"},
      {"0001:002:03:4::", "1:2:3:4::"},
      // Embedded IPv4 at the end, with and without "::".
      {"0:0:0:0:0:ffff:1.2.3.4", "1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::1.2.3.4", "1::102:304"},
      {"::0.0.0.0", "::"},
      {"::1:0.0.0.1", "::1:0:1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      // Not IPv4-mapped: only ::ffff:0:0/96 prints dotted.
      {"::fffe:c000:20a", "::fffe:c000:20a"},
      {"0:0:0:0:1:ffff:c000:20a", "::1:ffff:c000:20a"},
      {"ffff::", "ffff::"},
  };
  return cases;
}

TEST(IPAddress, CanonicalText) {
  for (const auto& c : validCases()) {
    std::optional<IPBytes> ip = parseIP(c.sent);
    ASSERT_TRUE(ip.has_value()) << c.sent;
    EXPECT_EQ(canonicalText(*ip), c.canonical) << c.sent;
    // The canonical text is itself a valid text of the same address.
    std::optional<IPBytes> again = parseIP(c.canonical);
    ASSERT_TRUE(again.has_value()) << c.canonical;
    EXPECT_EQ(*again, *ip) << c.canonical;
  }
}

TEST(IPAddress, SixteenByteForm) {
  // Ten zero bytes, two 0xFF bytes, then the four IPv4 bytes. Both the dotted text and the hex
  // ::ffff: text must yield this.
  const IPBytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 10};
  EXPECT_EQ(parseIP("192.0.2.10"), mapped);
  EXPECT_EQ(parseIP("::ffff:c000:20a"), mapped);
  const IPBytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
  EXPECT_EQ(parseIP("2001:db8::abcd"), v6);
}

TEST(IPAddress, InvalidTexts) {
  const std::vector<std::string> cases = {
      "192.0.2.010", "192.0.2.256", "192.0.2", "2001:db8::1::2", "2001:db8:1:2:3:4:5::6",
      "fe80::1%eth0", "192.0.2.0/24", "[2001:db8::1]", "192.0.2.10:80", " 192.0.2.10",
      // More IPv4 faults.
      "", ".", "1.2.3.4.", ".1.2.3.4", "1.2.3.4.5", "1..2.3", "00.1.2.3", "1.2.3.00", "1.2.3.1000",
      "1.2.3.-1", "1.2.3.+1", "1.2.3.4 ", "1.2.3.4\n", "1.2.3.0x1", "1.2.3.a", "999.1.1.1",
      std::string("1.2.3.4\0", 8), "\xEF\xBC\x91.2.3.4",  // a full-width digit
      // More IPv6 faults.
      ":", ":::", "1:", ":1", "1:2", "1:::2", ":1::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::", "1:2:3:4:5:6:7:8%",
      "::%eth0", "fe80::1%", "::1 ", "::1/128", "[::1]:80", "1.2.3.4::", "::1.2.3", "::1.2.3.4.5",
      "::1.2.3.04", "::1.2.3.4:1", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:1.2.3.4", "::1.2.3.4::",
      "1.2.3.4:ffff::", "::ffff:1.2.3.256", "::0x1", "::-1", "ffff:1.2.3.4",
      // Neither "." nor ":" decides, or "%" comes first.
      "localhost", "%", "%1.2.3.4", "1", "abcd",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parseIP(text).has_value()) << '"' << text << '"';
  }
}

// The compressed form, written out independently of the code under test:
// the longest run of two or more zero groups (the leftmost of equal runs)
// becomes "::"; every other group is lower-case hex without leading zeros.
std::string compressedText(const std::array<unsigned, 8>& groups) {
  // bestLen starts at 1, so only runs of two or more zero groups qualify, and the strict > keeps
  // the leftmost of equal runs. Example: in 1:0:0:2:0:0:0:3 the run of 3 at group 4 beats the run
  // of 2 at group 1, giving "1:0:0:2::3".
  int bestAt = -1, bestLen = 1;
  for (int at = 0; at < 8; ++at) {
    int len = 0;
    while (at + len < 8 && groups[at + len] == 0) ++len;
    if (len > bestLen) bestAt = at, bestLen = len;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestAt) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    // A colon separates groups except at the start or right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

// Bit g of mask makes group g non-zero, with value 0xa0 + g in its low byte (ip[2g+1]), so every
// group is distinct. Example: mask 0b10000001 sets only groups 0 and 7 and must give "a0::a7".
TEST(IPAddress, EveryGroupLayoutCompressesTheLongestZeroRun) {
  // All 256 patterns of zero and non-zero groups.
  for (int mask = 0; mask < 256; ++mask) {
    IPBytes ip{};
    std::array<unsigned, 8> groups{};
    for (int g = 0; g < 8; ++g) {
      if (mask & (1 << g)) {
        groups[g] = 0xa0 + static_cast<unsigned>(g);
        ip[2 * g + 1] = static_cast<uint8_t>(groups[g]);
      }
    }
    const std::string want = compressedText(groups);
    EXPECT_EQ(canonicalText(ip), want) << "layout " << mask;
    std::optional<IPBytes> again = parseIP(want);
    ASSERT_TRUE(again.has_value()) << want;
    EXPECT_EQ(*again, ip) << want;
  }
}

}  // namespace
}  // namespace ferro
