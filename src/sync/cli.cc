// The companion's command line: options, checks and the usage text.
#include "sync/cli.h"

#include <fmt/format.h>

#include <optional>

#include "core/duration.h"
#include "core/flag_syntax.h"
#include "core/quote.h"
#include "sync/pg_conn.h"

namespace ferro::sync {

namespace {

// Builds the kUsageError result; main prints its message followed by the usage text and exits with
// status 2.
CliResult usageError(std::string message) {
  CliResult r;
  r.kind = CliResult::Kind::kUsageError;
  r.message = std::move(message);
  return r;
}

// Sets one option; returns the message of a value that does not convert.
std::string setOption(SyncConfig& c, const std::string& name, const std::string& value,
                      std::string* levelText) {
  // Only called with a name already checked against the four known flags, so anything that is not
  // db, postgres or interval is -log-level; its text is kept aside and parsed after the loop.
  if (name == "db") {
    c.dbPath = value;
  } else if (name == "postgres") {
    c.conninfo = value;
  } else if (name == "interval") {
    auto d = parseDuration(value);
    if (!d) {
      return fmt::format("invalid value {} for flag -interval: {}", quote(value), d.error());
    }
    c.interval = std::chrono::nanoseconds(d->ns);
  } else {
    *levelText = value;
  }
  return {};
}

}  // namespace

CliResult parseSyncArgs(const std::vector<std::string>& argv) {
  CliResult r;
  // Parsed only after every flag is read, so a later -log-level replaces an earlier one and a bad
  // level is reported as kInvalid rather than as a usage error.
  std::string levelText = "info";
  bool haveDb = false;
  bool havePostgres = false;
  // Index 0 is the program name; an end-of-flags marker stops the scan and anything after it is
  // ignored.
  for (size_t i = 1; i < argv.size(); ++i) {
    const FlagArg flag = readFlagArg(argv[i]);
    if (flag.kind == FlagArg::Kind::kEndOfFlags) break;
    if (flag.kind == FlagArg::Kind::kWord) {
      return usageError(fmt::format("unexpected argument: {}", argv[i]));
    }
    if (flag.kind == FlagArg::Kind::kMalformed) return usageError("bad flag syntax: " + argv[i]);
    const std::string name(flag.name);
    // Help wins over everything seen so far and skips the required-flag checks.
    if (name == "h" || name == "help") {
      r.kind = CliResult::Kind::kHelp;
      return r;
    }
    if (name != "db" && name != "postgres" && name != "interval" && name != "log-level") {
      return usageError("flag provided but not defined: -" + name);
    }
    std::string value;
    // The value is either attached to the flag or taken from the next argument, which the loop
    // then skips: for prog -db /x -postgres host=h, i=1 reads /x and moves to 2, and the next turn
    // starts at 3.
    if (flag.value) {
      value = std::string(*flag.value);
    } else if (i + 1 < argv.size()) {
      value = argv[++i];
    } else {
      return usageError("flag needs an argument: -" + name);
    }
    if (std::string m = setOption(r.config, name, value, &levelText); !m.empty()) {
      return usageError(m);
    }
    // Presence is tracked apart from the value, so -db with an empty value passes the required
    // check and is caught below as an empty path.
    haveDb = haveDb || name == "db";
    havePostgres = havePostgres || name == "postgres";
  }
  if (!haveDb) return usageError("flag -db is required");
  if (!havePostgres) return usageError("flag -postgres is required");
  auto level = parseLogLevel(levelText);
  // Errors past this point are kInvalid, which main reports as fatal instead of printing the usage
  // text.
  auto invalid = [&](std::string m) {
    r.kind = CliResult::Kind::kInvalid;
    r.message = std::move(m);
    return r;
  };
  if (!level) return invalid(level.error().message());
  r.config.logLevel = *level;
  if (r.config.dbPath.empty()) return invalid("empty database path");
  if (r.config.interval.count() <= 0) {
    return invalid(fmt::format("interval must be positive, got {}",
                               formatDuration(Duration{r.config.interval.count()})));
  }
  if (pg::conninfoHasPassword(r.config.conninfo)) {
    // The command line is visible to every user of the host (ps).
    return invalid(
        "-postgres carries a password, which every user of this host can read in the process "
        "list: put it in ~/.pgpass, the file named by PGPASSFILE, or a service file");
  }
  return r;
}

std::string syncUsage(const std::string& program) {
  return fmt::format(
      "Usage: {} -db PATH -postgres CONNINFO [options]\n\n"
      "Orvenna Email Ferrowick companion: keeps this host's whitelist database in step with a "
      "shared PostgreSQL database\n\n"
      "Options:\n"
      "  -db string\n    \tSQLite database path of this host's ferrowick_helper\n"
      "  -interval value\n    \tperiod of the exchange with the shared database (default 30s)\n"
      "  -log-level string\n    \tlog level: debug, info, warn, error (default \"info\")\n"
      "  -postgres string\n    \tlibpq connection string or URI of the shared database "
      "(passwords in ~/.pgpass, PGPASSFILE or a service file)\n",
      program);
}

}  // namespace ferro::sync
