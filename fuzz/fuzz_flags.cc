// Option parser: the input split on NUL bytes is the argument vector.  It
// never crashes; a malformed command line always ends with the usage text,
// help is the usage text alone, and an accepted one has a known log level.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "service/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) argv.push_back(current);

  std::variant<ferro::Config, ferro::FlagsExit> r = ferro::parseArgs(argv);
  std::string usage = ferro::usageText(argv.empty() ? "ferrowick_helper" : argv[0]);
  if (auto* c = std::get_if<ferro::Config>(&r)) {
    int level = static_cast<int>(c->logLevel);
    if (level < 0 || level > 3) std::abort();
    (void)ferro::validate(*c);
  } else {
    const ferro::FlagsExit& e = std::get<ferro::FlagsExit>(r);
    switch (e.status) {
      case 0:
        if (e.output != usage) std::abort();
        break;
      case 1:
        if (e.output.rfind("invalid configuration: invalid log level: ", 0) != 0) std::abort();
        break;
      case 2:
        if (e.output.size() <= usage.size() ||
            e.output.compare(e.output.size() - usage.size(), usage.size(), usage) != 0 ||
            e.output[e.output.size() - usage.size() - 1] != '\n') {
          std::abort();
        }
        break;
      default: std::abort();
    }
  }
  return 0;
}
