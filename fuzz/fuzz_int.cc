// Integer grammar: never crashes, fails only with its two messages, and
// agrees with strtoll on plain decimal input.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ferro::Result<int64_t> r = ferro::parseInt(text);
  if (r) {
    // Printing in decimal and parsing again gives the same value.
    ferro::Result<int64_t> back = ferro::parseInt(std::to_string(*r));
    if (!back || *back != *r) std::abort();
  } else if (r.error().message() != "parse error" && r.error().message() != "value out of range") {
    std::abort();
  }

  // Plain decimal (optional sign, digits, no leading zero): same as strtoll.
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool plain = i < text.size() && text[i] != '0';
  for (size_t j = i; plain && j < text.size(); ++j) plain = text[j] >= '0' && text[j] <= '9';
  if (plain) {
    errno = 0;
    long long want = std::strtoll(text.c_str(), nullptr, 10);
    bool range = errno == ERANGE;
    if (range) {
      if (r || r.error().message() != "value out of range") std::abort();
    } else if (!r || *r != want) {
      std::abort();
    }
  }
  return 0;
}
