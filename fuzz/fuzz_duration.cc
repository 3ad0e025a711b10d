// Duration grammar: never crashes; whatever parses prints and parses back to
// the same value; every printable value parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ferro::Result<ferro::Duration> r = ferro::parseDuration(text);
  if (r) {
    std::string printed = ferro::formatDuration(*r);
    ferro::Result<ferro::Duration> back = ferro::parseDuration(printed);
    if (!back || back->ns != r->ns) std::abort();
  } else {
    const std::string& m = r.error().message();
    if (m.rfind("time: ", 0) != 0) std::abort();
  }
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, 8);
    if (ns != INT64_MIN) {  // the one value the grammar cannot express
      ferro::Result<ferro::Duration> back =
          ferro::parseDuration(ferro::formatDuration(ferro::Duration{ns}));
      if (!back || back->ns != ns) std::abort();
    }
  }
  return 0;
}
