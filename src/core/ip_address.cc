// IP address parsing (IPv4 dotted decimal, IPv6 hex groups) and the
// canonical text every address is stored and published under.
#include "core/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/ascii.h"

namespace ferro {

namespace {

// The longest text of an address: six hex groups of four digits and an
// IPv4 tail of fifteen characters, "ffff:...:ffff:255.255.255.255".
constexpr std::size_t kMaxAddressText = 45;

}  // namespace

// inet_pton accepts exactly the forms of the address rules (ip_address.h)
// for the family that the first ".", ":" or "%" selects: the unit tests pin
// those forms, and the address fuzzer checks them on any text.  It reads a
// C string, so a NUL or a text longer than any address is refused first.
std::optional<IPBytes> parseIP(std::string_view text) {
  const std::size_t first = text.find_first_of(".:%");
  if (first == std::string_view::npos || text[first] == '%') return std::nullopt;
  if (text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char cText[kMaxAddressText + 1];
  std::memcpy(cText, text.data(), text.size());
  cText[text.size()] = '\0';
  IPBytes ip{};
  if (text[first] == '.') {
    ip[10] = ip[11] = 0xFF;
    if (inet_pton(AF_INET, cText, &ip[12]) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET6, cText, ip.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

// Written by hand: inet_ntop writes IPv4-mapped addresses as ::ffff:a.b.c.d
// and IPv4-compatible ones with a dotted tail, where the canonical text is
// plain dotted decimal and hex groups respectively.
std::string canonicalText(const IPBytes& ip) {
  std::string out;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    out.reserve(15);
    for (int k = 12; k < 16; ++k) {
      if (k > 12) out.push_back('.');
      appendNumber(out, ip[k], 10);
    }
    return out;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{ip[2 * g]} << 8) | ip[2 * g + 1];
  // Leftmost longest run of at least two zero groups: a later run must be
  // strictly longer to win.
  int bestStart = -1, bestLen = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen) {
      bestStart = g;
      bestLen = end - g;
    }
    g = end;
  }
  out.reserve(39);
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (g > 0 && out.back() != ':') out.push_back(':');
    appendNumber(out, groups[g], 16);  // lower case, no leading zeros
  }
  return out;
}

}  // namespace ferro
