// IP address parsing and the canonical address text.
//
// parseIP accepts one whole address and nothing around it.  The first of
// ".", ":" and "%" in the text decides the form: "." IPv4, ":" IPv6,
// anything else is refused.  IPv4 is four dotted decimal fields of at most
// 255 without leading zeros.  IPv6 is hex groups of one to four digits; one
// "::" may stand for one or more zero groups; the last two groups may be an
// IPv4 address.  Zones, prefixes, brackets, ports and spaces are refused.
// The result is the 16-byte form, IPv4 as IPv4-mapped (::ffff:a.b.c.d).
//
// canonicalText gives dotted decimal for IPv4-mapped addresses, otherwise
// lower-case hex groups with the leftmost longest run of two or more zero
// groups written "::" and never a dotted tail.  Every written form of an
// address gives the same text, and that text parses back to the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferro {

using IPBytes = std::array<uint8_t, 16>;

std::optional<IPBytes> parseIP(std::string_view text);
std::string canonicalText(const IPBytes& ip);

}  // namespace ferro
