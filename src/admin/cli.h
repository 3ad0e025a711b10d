// The admin tool's command line.
//
//   ferrowick_admin [-db path] command [arguments]
//
// Commands: list [-scope S] [-json], list -revoked [-json], stats [-json],
// backup FILE, revoke IP [SCOPE] [-for DURATION], unrevoke IP [SCOPE],
// metrics FILE, check.  DURATION is read as the service reads -ttl, and
// must be positive.  Options take one or two dashes and a
// value as the next argument or after "=", and may stand anywhere before a
// "--", after which every argument is an argument (a scope may begin with
// "-").  -db defaults to the service's own default path.  The address of
// revoke and unrevoke is checked and canonicalised here, as the service does with a
// reported one, so that a malformed one is a usage error like any other.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/duration.h"

namespace ferro::admin {

enum class CommandKind { kList, kStats, kBackup, kRevoke, kUnrevoke, kMetrics, kCheck };

struct AdminCommand {
  CommandKind kind = CommandKind::kList;
  std::string dbPath;
  bool json = false;                    // list, stats
  bool revoked = false;                 // list -revoked
  std::optional<std::string> scope;     // list -scope, revoke and unrevoke SCOPE
  std::string file;                     // backup, metrics
  std::string ip;                       // revoke, unrevoke: the canonical address text
  std::optional<Duration> forDuration;  // revoke -for; nullopt: until lifted
};

// How parsing ended when it did not yield a command: status 0 after a help
// request (`output` is the usage text, for standard output), status 2 after
// a malformed command line (`output` is the message line and the usage
// text, for standard error).
struct CliExit {
  int status;
  std::string output;
};

// argv[0] is the program name as invoked (the usage text shows it).
std::variant<AdminCommand, CliExit> parseAdminArgs(const std::vector<std::string>& argv);

}  // namespace ferro::admin
