// Command line and configuration.
//
// The service takes its settings from six options only.  parseFlags() ends
// the process itself on a help request (status 0), a malformed command line
// (message and usage text, status 2) and an unknown log level (fatal line,
// status 1); parseArgs() is the same logic returning those outcomes as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/default_paths.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/status.h"

namespace ferro {

// Parses the integer grammar of -port: sign, 0x/0b/0o/leading-0 prefixes,
// single underscores between digits; errors "parse error" / "value out of range".
Result<int64_t> parseInt(std::string_view text);

struct DurationFlag {
  Duration d;
  std::string text() const { return formatDuration(d); }
  Status set(std::string_view text);
};

struct Config {
  std::string listen = "127.0.0.1";
  int64_t port = 8080;
  std::string dbPath{kDefaultDbPath};
  std::string outPath = "./";
  Duration ttl{604'800'000'000'000};
  LogLevel logLevel = LogLevel::kInfo;
};

// How parsing the command line ended when it did not yield a config.
struct FlagsExit {
  int status;          // 0 help, 1 bad log level, 2 malformed command line
  std::string output;  // exactly what goes to standard error (status 1: the
                       // fatal message, without date and time)
};

// argv[0] is the program name as invoked (used in the usage text); with an
// empty vector the usage text names the program "ferrowick_helper".
std::variant<Config, FlagsExit> parseArgs(const std::vector<std::string>& argv);

// Parses the process's arguments; does not return on help, a malformed
// command line or an unknown log level.
Config parseFlags(int argc, char** argv);

// The usage text for the program name as invoked.
std::string usageText(std::string_view program);
// The first failed check of the configuration, or Ok().
Status validate(const Config& c);

}  // namespace ferro
