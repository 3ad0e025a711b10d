// Small ASCII helpers shared by the parsers and the escapers.
#pragma once

#include <strings.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferro {

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case, or -1 (also for the -1
// that readers return at the end of their input).
inline int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends v in `base` (lower-case digits, no leading zeros).
inline void appendNumber(std::string& out, uint64_t v, int base = 10) {
  char digits[64];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v, base).ptr);
}

// Appends the low `digits` hexadecimal digits of v, most significant first,
// leading zeros included (escapes have a fixed width).
inline void appendHex(std::string& out, uint32_t v, int digits, bool upper = false) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

// Equal but for the case of ASCII letters (header names, tokens).
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ferro
