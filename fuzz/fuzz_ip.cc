// Fuzzes the address parser.  Properties: the canonical text of an accepted
// address parses back to the same 16 bytes and is its own canonical text;
// and acceptance agrees with the C library's inet_pton for the form that the
// first ".", ":" or "%" selects.  The parser calls inet_pton itself, so the
// second property checks the choice of form and the refusals before the
// call (a NUL, an overlong text).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<ferro::IPBytes> ip = ferro::parseIP(text);
  if (ip) {
    std::string canonical = ferro::canonicalText(*ip);
    std::optional<ferro::IPBytes> again = ferro::parseIP(canonical);
    if (!again || *again != *ip) abort();
    if (ferro::canonicalText(*again) != canonical) abort();
  }

  if (text.find('\0') != std::string_view::npos) {
    if (ip) abort();  // a NUL is never part of an address
    return 0;
  }
  std::size_t first = text.find_first_of(".:%");
  std::string s(text);
  ferro::IPBytes theirs{};
  bool libcAccepts = false;
  if (first != std::string_view::npos && text[first] == '.') {
    theirs[10] = theirs[11] = 0xFF;
    libcAccepts = inet_pton(AF_INET, s.c_str(), &theirs[12]) == 1;
  } else if (first != std::string_view::npos && text[first] == ':') {
    libcAccepts = inet_pton(AF_INET6, s.c_str(), theirs.data()) == 1;
  }
  if (libcAccepts != ip.has_value()) abort();
  if (ip && theirs != *ip) abort();
  return 0;
}
