// Small ASCII helpers shared by the parsers and the escapers.
#pragma once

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

// Digits of hexadecimal escapes, indexed by value.
inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace ferro
