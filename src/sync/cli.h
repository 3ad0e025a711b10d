// The companion's command line:
//   ferrowick_sync -db PATH -postgres CONNINFO [-interval DURATION] [-log-level LEVEL]
// in the service's flag syntax (core/flag_syntax.h), durations and levels
// read as the service reads them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/logger.h"

namespace ferro::sync {

struct SyncConfig {
  std::string dbPath;
  std::string conninfo;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  LogLevel logLevel = LogLevel::kInfo;
};

struct CliResult {
  enum class Kind { kRun, kHelp, kUsageError, kInvalid };
  Kind kind = Kind::kRun;
  SyncConfig config;
  std::string message;  // kUsageError, kInvalid
};

CliResult parseSyncArgs(const std::vector<std::string>& argv);
std::string syncUsage(const std::string& program);

}  // namespace ferro::sync
