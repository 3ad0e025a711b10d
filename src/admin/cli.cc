// The admin tool's command line: options, commands, their arguments and the
// usage text.
#include "admin/cli.h"

#include <fmt/format.h>

#include <string_view>

#include "core/default_paths.h"
#include "core/flag_syntax.h"
#include "core/ip_address.h"
#include "core/quote.h"

namespace ferro::admin {

namespace {

// Stands in for the program name in the usage text when argv is empty.
constexpr std::string_view kDefaultProgram = "ferrowick_admin";

// What readOptions gathers before readCommand interprets it: option values go straight into cmd,
// while the command and its arguments wait in words until the command is known.
struct Parsed {
  AdminCommand cmd;
  std::vector<std::string> words;  // the command and its arguments
  // Set when -scope came as an option, kept apart from cmd.scope because revoke and unrevoke also
  // fill cmd.scope from their SCOPE argument; readCommandOptions uses it to refuse -scope outside
  // list.
  bool scopeOption = false;
  // Kept as text so that -for is parsed only once the command is known, and an error about it can
  // name revoke as the only command that takes it.
  std::optional<std::string> forText;  // -for as given
};

// The options, wherever they stand; everything else goes to `words`.
// Returns the message of a malformed option, or empty.
//
// Not getopt_long_only: it takes any unambiguous abbreviation of a long name
// ("-sc" for -scope), and cannot be told not to, while the flags here, like
// the service's, match only whole names (core/flag_syntax.h).
std::string readOptions(const std::vector<std::string>& argv, Parsed& p, bool* help) {
  // After "--" no argument is read as an option, so "-- -x" makes "-x" a word, for example a scope
  // that begins with a dash.
  bool optionsEnded = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const FlagArg flag = optionsEnded ? FlagArg{} : readFlagArg(arg);
    if (flag.kind == FlagArg::Kind::kWord) {
      p.words.push_back(arg);
      continue;
    }
    if (flag.kind == FlagArg::Kind::kEndOfFlags) {
      optionsEnded = true;
      continue;
    }
    // A malformed option stops the reading at once, so nothing after it is looked at.
    if (flag.kind == FlagArg::Kind::kMalformed) return "bad flag syntax: " + arg;
    const std::string name(flag.name);
    std::optional<std::string> value;
    if (flag.value) value = std::string(*flag.value);
    // Help ends the reading at once, and later arguments are never checked; a malformed option
    // before it has already returned, so "-x= -h" is an error, not help.
    if (name == "h" || name == "help") {
      *help = true;
      return {};
    }
    // Boolean options refuse "=value", so "-json=false" is an error rather than silently true.
    if (name == "json" || name == "revoked") {
      if (value) return "flag -" + name + " takes no value";
      (name == "json" ? p.cmd.json : p.cmd.revoked) = true;
      continue;
    }
    // Only db, scope and for are left as options that take a value.
    if (name != "db" && name != "scope" && name != "for") {
      return "flag provided but not defined: -" + name;
    }
    // Without "=" the next argument is taken as the value whatever it looks like, so "-scope -x"
    // gives scope "-x" and "-db -json" gives the path "-json".
    if (!value) {
      if (i + 1 >= argv.size()) return "flag needs an argument: -" + name;
      value = argv[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    if (name == "db") {
      p.cmd.dbPath = *value;
    } else if (name == "for") {
      p.forText = *value;
    } else {
      p.cmd.scope = *value;
      p.scopeOption = true;
    }
  }
  return {};
}

// Checks which options the command allows, and reads -for; fills cmd.
// Returns the message of a usage error, or empty.
std::string readCommandOptions(Parsed& p) {
  AdminCommand& cmd = p.cmd;
  // Runs after readCommand has set cmd.kind, so these checks see the real command.
  if (p.scopeOption && cmd.kind != CommandKind::kList) return "-scope is an option of list only";
  if (cmd.revoked && cmd.kind != CommandKind::kList) return "-revoked is an option of list only";
  // -revoked lists revocations of every scope, so a scope filter given with it is refused instead
  // of being ignored.
  if (cmd.revoked && p.scopeOption) return "-revoked lists every scope: no -scope with it";
  if (!p.forText) return {};
  if (cmd.kind != CommandKind::kRevoke) return "-for is an option of revoke only";
  // Read as the service reads -ttl, so "90m" gives 90 minutes.
  Result<Duration> d = parseDuration(*p.forText);
  if (!d) return fmt::format("invalid value {} for flag -for: {}", quote(*p.forText), d.error());
  // A zero duration would make a revocation that ends at once.
  if (d->ns <= 0) return fmt::format("-for needs a positive duration, got {}", quote(*p.forText));
  // Left nullopt when -for is absent, which revoke reads as a revocation until it is lifted.
  cmd.forDuration = *d;
  return {};
}

// Checks the command, its arguments and which options it allows; fills cmd.
// Returns the message of a usage error, or empty.
std::string readCommand(Parsed& p) {
  AdminCommand& cmd = p.cmd;
  // Happens when the line held only options.
  if (p.words.empty()) return "no command given";
  const std::string& name = p.words[0];
  // args counts the words after the command; argument(i) is valid only for i < args.
  const size_t args = p.words.size() - 1;
  auto argument = [&](size_t i) -> const std::string& { return p.words[i + 1]; };

  if (name == "list" || name == "stats") {
    cmd.kind = name == "list" ? CommandKind::kList : CommandKind::kStats;
    if (args != 0) return fmt::format("{} takes no arguments, got {}", name, quote(argument(0)));
    // Here cmd.scope can only come from -scope, so "-scope=" is caught; for stats this message
    // comes before the refusal of -scope outside list.
    if (cmd.scope && cmd.scope->empty()) return "empty scope";
  } else if (name == "backup" || name == "metrics") {
    cmd.kind = name == "backup" ? CommandKind::kBackup : CommandKind::kMetrics;
    // Both commands need their FILE, and a second word is refused rather than ignored.
    if (args != 1) return name + " needs exactly one FILE";
    cmd.file = argument(0);
    if (cmd.file.empty()) return "empty file name";
  } else if (name == "check") {
    cmd.kind = CommandKind::kCheck;
    if (args != 0) return fmt::format("check takes no arguments, got {}", quote(argument(0)));
  } else if (name == "revoke" || name == "unrevoke") {
    cmd.kind = name == "revoke" ? CommandKind::kRevoke : CommandKind::kUnrevoke;
    if (args < 1 || args > 2) return name + " needs an IP and at most one SCOPE";
    std::optional<IPBytes> ip = parseIP(argument(0));
    if (!ip) return "not an IP address: " + quote(argument(0));
    // The canonical text is what gets stored and printed, so two spellings of one address name the
    // same entry.
    cmd.ip = canonicalText(*ip);
    if (args == 2) {
      // Overwrites any -scope value; such an option is still refused afterwards through
      // scopeOption.
      cmd.scope = argument(1);
      if (cmd.scope->empty()) return "empty scope";
    }
  } else {
    return "unknown command " + quote(name);
  }
  // Options are checked only after the command is known, because what they allow depends on it.
  if (std::string problem = readCommandOptions(p); !problem.empty()) return problem;
  if (cmd.json && cmd.kind != CommandKind::kList && cmd.kind != CommandKind::kStats) {
    return "-json is an option of list and stats only";
  }
  // Only "-db=" or an empty argument after -db can clear the default set in parseAdminArgs.
  if (cmd.dbPath.empty()) return "empty database path";
  return {};
}

// The same text serves help on standard output and usage errors on standard error; {0} is the
// program as invoked, {1} the default database path.
std::string adminUsage(std::string_view program) {
  return fmt::format(
      "Usage: {0} [-db path] command [arguments]\n"
      "Reads and maintains the database of ferrowick_helper, also while the service runs.\n"
      "\n"
      "Commands:\n"
      "  list [-scope S] [-json]  the entries, first and last report in local time\n"
      "  list -revoked [-json]    the revocations in force, and until when\n"
      "  stats [-json]            entries per scope, oldest report, next expiry, database size\n"
      "  backup FILE              a consistent copy of the database, checked, to FILE\n"
      "  revoke IP [SCOPE] [-for DURATION]\n"
      "                           delete the address from SCOPE, or from every scope, and\n"
      "                           store no report of it for DURATION, or until unrevoked\n"
      "  unrevoke IP [SCOPE]      lift the revocation of the address in SCOPE, or every one\n"
      "  metrics FILE             the figures of stats in Prometheus text format, to FILE\n"
      "  check                    integrity, identity, layout version and tables of the file\n"
      "\n"
      "Options (one or two dashes; a value after a space or \"=\"):\n"
      "  -db path   SQLite database path (default \"{1}\")\n"
      "  -scope S   list the entries of scope S only\n"
      "  -json      JSON instead of text\n"
      "  -revoked   list the revocations instead of the entries\n"
      "  -for D     revoke for the duration D (as the service's -ttl: 90m, 12h, 7d, 2w)\n"
      "  -h, -help  print this text\n"
      "\n"
      "Exit status: 0 done, 1 failed (FILE left as it was; check: a check failed),\n"
      "2 malformed command line.\n",
      program, kDefaultDbPath);
}

}  // namespace

std::variant<AdminCommand, CliExit> parseAdminArgs(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string(kDefaultProgram) : argv[0];
  Parsed p;
  // Set before the options are read, so a -db option overrides it.
  p.cmd.dbPath = std::string(kDefaultDbPath);
  bool help = false;
  std::string problem = readOptions(argv, p, &help);
  // Help returns status 0 even when the command or its arguments are missing or wrong.
  if (help) return CliExit{0, adminUsage(program)};
  if (problem.empty()) problem = readCommand(p);
  // A usage error gives status 2, with the message line first and the usage text after it.
  if (!problem.empty()) return CliExit{2, problem + "\n" + adminUsage(program)};
  return std::move(p.cmd);
}

}  // namespace ferro::admin
