// ferrowick_admin: lists, counts, backs up and revokes the entries of
// ferrowick_helper's database, beside the running service, and writes its
// figures for monitoring.  This file only wires the command line, the
// database and the command together.
#include <string>
#include <variant>
#include <vector>

#include "admin/admin_db.h"
#include "admin/cli.h"
#include "admin/commands.h"
#include "admin/stdout_sink.h"

using namespace ferro::admin;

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

  auto db = openAdminDatabase(cmd.dbPath);
  if (!db) return failed("cannot open database: " + db.error().message());
  return runCommand(cmd, **db);
}
