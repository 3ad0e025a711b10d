// The command line: the six options, their parsing and messages, the usage
// text and the validation of the configuration they yield.
#include "service/config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/ascii.h"
#include "core/file_system.h"
#include "core/flag_syntax.h"
#include "core/process_exit.h"
#include "core/quote.h"

namespace ferro {

namespace {

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------------------------
// Integers

// The byte with the ASCII lower-case bit set.  For a letter that is its
// lower-case form; other bytes change too, so callers compare the result
// only with lower-case letters.
char withCaseBit(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may stand only between digits, or between a base prefix and
// a digit; never first, last or doubled.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? withCaseBit(s[1]) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && withCaseBit(c) >= 'a' && withCaseBit(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { kNone, kSyntax, kRange };

// Unsigned magnitude with the base taken from the prefix.  A number that
// overflows is reported as out of range as soon as the overflow is seen,
// even when a later character would have been a syntax error.
IntError parseMagnitude(std::string_view s, uint64_t* out) {
  if (s.empty()) return IntError::kSyntax;
  std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && withCaseBit(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && withCaseBit(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && withCaseBit(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // "0" alone is zero; "010" is eight
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = kMaxUint64 / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (withCaseBit(c) >= 'a' && withCaseBit(c) <= 'z') {
      d = static_cast<unsigned>(withCaseBit(c) - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return IntError::kRange;
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return IntError::kSyntax;
  *out = n;
  return IntError::kNone;
}

// ---------------------------------------------------------------------------
// Options

enum class Kind { kText, kInt, kDuration };

// The values that parsing fills; the log level stays text until the options
// are all read, so that the last -log-level wins before it is checked.
struct Values {
  Config cfg;
  std::string logLevelText = "info";
  DurationFlag ttl{Config{}.ttl};
};

struct Option {
  std::string_view name;
  std::string_view help;
  Kind kind;
};

// In the order of definition.
constexpr std::array<Option, 6> kOptions{{
    {"listen", "listen on address", Kind::kText},
    {"port", "listen on port", Kind::kInt},
    {"db", "SQLite database path", Kind::kText},
    {"output", "output cache file path", Kind::kText},
    {"ttl", "how long a known IP stays valid without refresh (e.g. 30m, 12h, 7d)", Kind::kDuration},
    {"log-level", "log level: debug, info, warn, error", Kind::kText},
}};

// The text form of an option's current value (the default text when called
// on fresh Values).
std::string currentText(const Values& v, std::string_view name) {
  if (name == "listen") return v.cfg.listen;
  if (name == "port") return std::to_string(v.cfg.port);
  if (name == "db") return v.cfg.dbPath;
  if (name == "output") return v.cfg.outPath;
  if (name == "ttl") return v.ttl.text();
  return v.logLevelText;
}

Status setValue(Values* v, std::string_view name, std::string_view text) {
  if (name == "listen") {
    v->cfg.listen = std::string(text);
  } else if (name == "port") {
    Result<int64_t> n = parseInt(text);
    if (!n) return n.error();
    v->cfg.port = *n;
  } else if (name == "db") {
    v->cfg.dbPath = std::string(text);
  } else if (name == "output") {
    v->cfg.outPath = std::string(text);
  } else if (name == "ttl") {
    return v->ttl.set(text);
  } else {
    v->logLevelText = std::string(text);
  }
  return Ok();
}

const Option* findOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A malformed command line: the message line, then the usage text.
FlagsExit usageError(std::string message, std::string_view program) {
  message += '\n';
  message += usageText(program);
  return FlagsExit{2, std::move(message)};
}

}  // namespace

Result<int64_t> parseInt(std::string_view text) {
  if (text.empty()) return Error("parse error");
  bool neg = false;
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  switch (parseMagnitude(s, &un)) {
    case IntError::kSyntax: return Error("parse error");
    case IntError::kRange: return Error("value out of range");
    case IntError::kNone: break;
  }
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return Error("value out of range");
  if (neg && un > cutoff) return Error("value out of range");
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

Status DurationFlag::set(std::string_view text) {
  Result<Duration> r = parseDuration(text);
  if (!r) return r.error();
  d = *r;
  return Ok();
}

std::string usageText(std::string_view program) {
  std::string out = fmt::format(
      "Usage: {} [options]\n\nOrvenna Email Ferrowick helper: store and manages a whitelist of "
      "known good IPs\n\nOptions:\n",
      program);
  const Values defaults;
  std::array<const Option*, kOptions.size()> sorted;
  for (size_t i = 0; i < kOptions.size(); ++i) sorted[i] = &kOptions[i];
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    std::string_view type = o->kind == Kind::kText  ? "string"
                            : o->kind == Kind::kInt ? "int"
                                                    : "value";
    out += fmt::format("  -{} {}\n    \t", o->name, type);
    // A line feed inside a help text keeps the indentation.
    for (char c : o->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    std::string def = currentText(defaults, o->name);
    // The default is shown only when it differs from the zero value's text.
    std::string zeroText = o->kind == Kind::kText  ? ""
                           : o->kind == Kind::kInt ? "0"
                                                   : formatDuration(Duration{0});
    if (def != zeroText) {
      out += fmt::format(" (default {})", o->kind == Kind::kText ? quote(def) : def);
    }
    out += '\n';
  }
  return out;
}

std::variant<Config, FlagsExit> parseArgs(const std::vector<std::string>& argv) {
  // With no argument vector at all there is no name as invoked; the usage
  // text then names the program by its installed name.
  const std::string_view program =
      argv.empty() ? std::string_view("ferrowick_helper") : std::string_view(argv[0]);
  Values values;
  for (size_t next = 1; next < argv.size();) {
    const std::string_view arg = argv[next];
    const FlagArg flag = readFlagArg(arg);
    // A word (a lone "-", or anything not starting with "-") ends the
    // options; so does "--", which is consumed.  What follows is ignored.
    if (flag.kind == FlagArg::Kind::kWord || flag.kind == FlagArg::Kind::kEndOfFlags) break;
    if (flag.kind == FlagArg::Kind::kMalformed) {
      return usageError(fmt::format("bad flag syntax: {}", arg), program);
    }
    ++next;
    const std::string_view name = flag.name;
    std::optional<std::string_view> value = flag.value;
    const Option* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return FlagsExit{0, usageText(program)};
      return usageError(fmt::format("flag provided but not defined: -{}", name), program);
    }
    // Every option takes a value; without "=" it is the next argument,
    // whatever it looks like.
    if (!value && next < argv.size()) value = argv[next++];
    if (!value) return usageError(fmt::format("flag needs an argument: -{}", name), program);
    if (Status st = setValue(&values, name, *value); !st) {
      return usageError(
          fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, st.error()),
          program);
    }
  }

  Result<LogLevel> level = parseLogLevel(values.logLevelText);
  if (!level) return FlagsExit{1, fmt::format("invalid configuration: {}", level.error())};
  values.cfg.logLevel = *level;
  values.cfg.ttl = values.ttl.d;
  return values.cfg;
}

Config parseFlags(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  std::variant<Config, FlagsExit> r = parseArgs(args);
  if (Config* c = std::get_if<Config>(&r)) return std::move(*c);
  const FlagsExit& stop = std::get<FlagsExit>(r);
  // A bad log level is a fatal configuration error and carries the date and
  // time header like every other fatal error.
  if (stop.status == 1) Fatalf("{}", stop.output);
  // Nothing sensible is left to do with a failed write.
  (void)writeFully(2, stop.output);
  exitProcess(stop.status);
}

Status validate(const Config& c) {
  if (c.listen.empty()) return Error("empty listen address");
  if (c.port < 1 || c.port > 65535) return Error(fmt::format("port out of range: {}", c.port));
  if (c.dbPath.empty()) return Error("empty database path");
  if (c.outPath.empty()) return Error("empty output path");
  if (c.ttl.ns <= 0) return Error(fmt::format("ttl must be positive, got {}", c.ttl));
  return Ok();
}

}  // namespace ferro
