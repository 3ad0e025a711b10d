// The admin tool's commands, run against the open table: each prints its
// result to standard output and its failure as one line on standard error
// (date, time and message, like the service's fatal lines), and returns the
// exit status: 0 done, 1 failed.
#pragma once

#include <string>

#include "admin/cli.h"
#include "store/known_ip_table.h"

namespace ferro::admin {

// How `kind` opens the table: read-write for the commands that write
// (revoke, unrevoke), read-only for every other, so that a command that
// only reads never changes the file.
KnownIPTable::Access tableAccess(CommandKind kind);
// Which checks opening makes: every command refuses a file that is not this
// system's database of the current layout, but for `check`, which reports
// what it finds.
KnownIPTable::Checks tableChecks(CommandKind kind);

int runCommand(const AdminCommand& cmd, KnownIPTable& table);

// Writes the failure line and returns 1.
int reportFailure(const std::string& message);

}  // namespace ferro::admin
