// The admin tool's commands, run against an open database: each prints its
// result to standard output and its failure as one line on standard error
// (date, time and message, like the service's fatal lines), and returns the
// exit status: 0 done, 1 failed.
#pragma once

#include <string>

#include "admin/cli.h"

namespace ferro::sqlite {
class Database;
}

namespace ferro::admin {

int runCommand(const AdminCommand& cmd, sqlite::Database& db);

// Writes the failure line and returns 1.
int failed(const std::string& message);

}  // namespace ferro::admin
