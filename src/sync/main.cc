// ferrowick_sync: the companion daemon.  Wires the command line, the
// local checks, the shared database and the service manager together; the
// work itself is in companion.cc.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/duration.h"
#include "core/file_system.h"
#include "core/logger.h"
#include "core/process_exit.h"
#include "service/notify.h"
#include "service/stop_signals.h"
#include "sync/cli.h"
#include "sync/companion.h"
#include "sync/pg_conn.h"
#include "sync/stop_points.h"

using namespace ferro;
using namespace ferro::sync;

namespace {

// Node name from uname, used as this host's name in revocation records; localhost when uname
// fails.
std::string hostName() {
  utsname u{};
  if (::uname(&u) != 0) return "localhost";
  return u.nodename;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string program = args.empty() ? "ferrowick_sync" : args[0];
  CliResult cli = parseSyncArgs(args);
  // Help exits 0 and a usage error exits 2, both with the usage text on standard error; kInvalid
  // ends through Fatalf.
  switch (cli.kind) {
    case CliResult::Kind::kHelp: (void)writeFully(2, syncUsage(program)); exitProcess(0);
    case CliResult::Kind::kUsageError:
      (void)writeFully(2, cli.message + "\n" + syncUsage(program));
      exitProcess(2);
    case CliResult::Kind::kInvalid: Fatalf("invalid configuration: {}", cli.message);
    case CliResult::Kind::kRun: break;
  }
  const SyncConfig& cfg = cli.config;
  // Set before the first log line so the threshold applies to everything below.
  logger().threshold = cfg.logLevel;
  ::signal(SIGPIPE, SIG_IGN);
  const int stopFd = routeStopSignals();
  if (stopFd < 0) Fatalf("cannot route stop signals");

  // Static so the capture-free hook lambda below can reach it; the hook is only installed when
  // stop points are armed.
  static StopPoints stops = StopPoints::fromEnvironment();
  CompanionOptions options;
  options.dbPath = cfg.dbPath;
  options.conninfo = cfg.conninfo;
  options.interval = cfg.interval;
  options.host = hostName();
  if (stops.armed()) options.hook = [](const char* step) { stops.reached(step); };
  options.notify = [](const std::string& line) { notify(line); };
  auto companion = Companion::open(std::move(options));
  if (!companion) Fatalf("cannot use the database: {}", companion.error());
  logger().Infof("ferrowick_sync started: database {}, shared database {}, every {}", cfg.dbPath,
                 pg::conninfoForLog(cfg.conninfo), formatDuration(Duration{cfg.interval.count()}));
  // run returns an error only when the shared database refuses this host's layout or TTL; a stop
  // through stopFd falls through to a normal exit.
  if (Status s = (*companion)->run(stopFd); !s) {
    notify("STATUS=refused by the shared database");
    Fatalf("refused by the shared database: {}", s.error());
  }
  logger().Infof("shutting down");
  exitProcess(0);
}
