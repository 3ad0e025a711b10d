// IP address parsing (IPv4 dotted decimal, IPv6 hex groups) and the
// canonical text every address is stored and published under.
#include "core/ip_address.h"

#include <cstring>

#include "core/ascii.h"

namespace ferro {

namespace {

// Parses exactly four dotted decimal fields filling s into out[0..3].
bool parseIPv4(std::string_view s, uint8_t* out) {
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A leading zero is refused: "010" would be octal to some readers.
      if (i > start && s[start] == '0') return false;
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255) return false;  // also bounds the field to 3 digits
      ++i;
    }
    if (i == start) return false;
    out[field] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

// Parses an IPv6 address.  Groups are written into ip from the front; the
// position of "::" is remembered and the groups after it are moved to the
// end at the close, the gap becoming zeros.
bool parseIPv6(std::string_view s, IPBytes& ip) {
  ip.fill(0);
  int ellipsis = -1;  // byte offset where "::" stands, -1 if none
  std::size_t i = 0;  // bytes of ip filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::"
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      if (off >= 4) return false;  // more than four digits
      acc = (acc << 4) | static_cast<unsigned>(h);
    }
    if (off == 0) return false;  // every group needs a digit
    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail fills exactly the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIPv4(s, &ip[i])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;  // groups beyond the 16 bytes
  if (i < 16) {
    if (ellipsis < 0) return false;  // too short
    const std::size_t gap = 16 - i;
    std::memmove(&ip[ellipsis + gap], &ip[ellipsis], i - ellipsis);
    std::memset(&ip[ellipsis], 0, gap);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

void appendDecimal(std::string& out, unsigned v) {
  char digits[3];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void appendHexGroup(std::string& out, unsigned v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kLowerHex[d]);
      started = true;
    }
  }
}

}  // namespace

std::optional<IPBytes> parseIP(std::string_view text) {
  IPBytes ip{};
  for (char c : text) {
    if (c == '.') {
      ip[10] = ip[11] = 0xFF;
      if (!parseIPv4(text, &ip[12])) return std::nullopt;
      return ip;
    }
    if (c == ':') {
      if (!parseIPv6(text, ip)) return std::nullopt;
      return ip;
    }
    if (c == '%') break;  // a zone without an address
  }
  return std::nullopt;
}

std::string canonicalText(const IPBytes& ip) {
  std::string out;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    out.reserve(15);
    for (int k = 12; k < 16; ++k) {
      if (k > 12) out.push_back('.');
      appendDecimal(out, ip[k]);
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
    appendHexGroup(out, groups[g]);
  }
  return out;
}

}  // namespace ferro
