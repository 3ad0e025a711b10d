// ferrowick_admin: lists, counts, backs up, checks and revokes the entries of
// ferrowick_helper's database, beside the running service, and writes its
// figures for monitoring.  This file only wires the command line, the
// table and the command together.
#include <string>
#include <variant>
#include <vector>

#include "admin/cli.h"
#include "admin/commands.h"
#include "admin/stdout_sink.h"
#include "store/known_ip_table.h"

using namespace ferro::admin;

// Only an allocation failure can escape here, and ending the tool is the
// answer to that.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  auto parsed = parseAdminArgs(std::vector<std::string>(argv, argv + argc));
  if (const CliExit* exit = std::get_if<CliExit>(&parsed)) {
    // Help asked for goes to standard output; a usage error to standard error.
    StdoutSink sink(exit->status == 0 ? 1 : 2);
    sink.add(exit->output);
    (void)sink.finish();
    return exit->status;
  }
  const AdminCommand& cmd = std::get<AdminCommand>(parsed);

  auto table = ferro::KnownIPTable::open(cmd.dbPath, tableAccess(cmd.kind), tableChecks(cmd.kind));
  if (!table) return reportFailure("cannot open database: " + table.error().message());
  return runCommand(cmd, **table);
}
