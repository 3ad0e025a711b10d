// Durations, integers, the command line, the usage text and validation.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "service/config.h"

namespace ferro {
namespace {

// Nanosecond multiples for the units the parser accepts. kM is minutes; months are "mo", which
// count as 30 days in the cases below, just as "w" counts as 7 days and "y" as 365 days.
constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;
constexpr int64_t kD = 24 * kH;
// kMax is the largest duration that parses. One nanosecond past it is rejected as invalid, however
// it is written.
constexpr int64_t kMax = INT64_MAX;

// The exact text that ends every "unknown unit" message. Messages are compared byte for byte, so
// the order and quoting of this unit list must match the parser's output.
const std::string kUnitList =
    ". Valid units are \"ns\", \"us\", \"\xc2\xb5s\", \"\xce\xbcs\", \"ms\", \"s\", \"m\", \"h\", \"d\", \"w\", "
    "\"mo\", \"y\"";

TEST(DurationTest, ParsesValidForms) {
  struct Case {
    std::string in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5ns", 5 * kNs},
      {"5us", 5 * kUs},
      {"5\xc2\xb5s", 5 * kUs},  // MICRO SIGN
      {"5\xce\xbcs", 5 * kUs},  // GREEK SMALL LETTER MU
      {"5ms", 5 * kMs},
      {"30m", 30 * kM},
      {"12h", 12 * kH},
      {"7d", 7 * kD},
      {"2w", 14 * kD},
      {"+2w", 14 * kD},
      {"1mo", 30 * kD},
      {"1y", 365 * kD},
      {"1.5h", 90 * kM},
      {"1d12h", 36 * kH},
      {".5d", 12 * kH},
      {"1.h", kH},
      {"-1h", -kH},
      {"1h30m15s", kH + 30 * kM + 15 * kS},
      {"1m1m", 2 * kM},
      {"0.1ns", 0},
      {"1.000000001s", kS + 1},
      {"1.0000000015s", kS + 1},  // digits beyond the unit's precision truncate
      {"0.3333333333333333333333333333h", 1'200'000'000'000},  // computed in double precision
      {"292y", 292 * 365 * kD},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775807ns", -kMax},
      {"2562047h47m16.854775807s", kMax},
      {"00.5s", kS / 2},
      {"001s", kS},
  };
  for (const Case& c : cases) {
    Result<Duration> r = parseDuration(c.in);
    // The streamed message is built only when the assertion fails, so r.error() is read only when
    // r holds an error.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->ns, c.ns) << c.in;
  }
}

TEST(DurationTest, RejectsWithExactMessages) {
  struct Case {
    std::string in, msg;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".h", R"(time: invalid duration ".h")"},
      {"h", R"(time: invalid duration "h")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"--1h", R"(time: invalid duration "--1h")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")" + kUnitList},
      {"293y", R"(time: invalid duration "293y")"},
      {"200y200y", R"(time: invalid duration "200y200y")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775807ns.9us", R"(time: invalid duration "9223372036854775807ns.9us")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-1.5", R"(time: missing unit in duration "-1.5")"},
      {"30M", R"(time: unknown unit "M" in duration "30M")" + kUnitList},
      {"5x", R"(time: unknown unit "x" in duration "5x")" + kUnitList},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")" + kUnitList},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")" + kUnitList},
      {"1\"q\\", "time: unknown unit \"\"q\\\" in duration \"1\"q\\\"" + kUnitList},  // no escaping
      {"3sec", R"(time: unknown unit "sec" in duration "3sec")" + kUnitList},
  };
  for (const Case& c : cases) {
    Result<Duration> r = parseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.msg) << c.in;
  }
}

// Each count must format identically through formatDuration and through fmt, then parse back to
// the same count. Below a second the largest of ns, the micro unit and ms is used, with trailing
// fraction zeros dropped. From a second up the form is hours, minutes and seconds, with unbounded
// hours, so 7 days prints as 168h0m0s. Lower components still appear as 0 once a larger one is
// present, as in "30m0s".
TEST(DurationTest, TextForm) {
  struct Case {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\xc2\xb5s"},
      {1'000, "1\xc2\xb5s"},
      {999'999, "999.999\xc2\xb5s"},
      {100 * kMs, "100ms"},
      {1'234'567, "1.234567ms"},
      {kS + kS / 2, "1.5s"},
      {kS + 1, "1.000000001s"},
      {90 * kS, "1m30s"},
      {30 * kM, "30m0s"},
      {90 * kM, "1h30m0s"},
      {12 * kH, "12h0m0s"},
      {7 * kD, "168h0m0s"},
      {365 * kD, "8760h0m0s"},
      {-kH, "-1h0m0s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(Duration{c.ns}), c.text);
    EXPECT_EQ(fmt::format("{}", Duration{c.ns}), c.text);
    // Formatting INT64_MIN ends in .854775808s, one nanosecond past kMax in magnitude. The reject
    // table shows that magnitude is refused, so this text cannot round-trip.
    if (c.ns != INT64_MIN) {  // the one value the grammar cannot express
      Result<Duration> back = parseDuration(c.text);
      ASSERT_TRUE(back.has_value()) << c.text;
      EXPECT_EQ(back->ns, c.ns) << c.text;
    }
  }
}

// A DurationFlag holds a default, and text() formats its current value. set() replaces the value
// only on success: after the failed "5x", the earlier 90 minutes remain and text() still shows
// them.
TEST(DurationFlagTest, SetKeepsValueOnError) {
  DurationFlag f{Duration{7 * kD}};
  EXPECT_EQ(f.text(), "168h0m0s");
  EXPECT_TRUE(f.set("1.5h").ok());
  EXPECT_EQ(f.d.ns, 90 * kM);
  Status st = f.set("5x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(f.d.ns, 90 * kM);
  EXPECT_EQ(f.text(), "1h30m0s");
}

// parseInt accepts an optional sign and the prefixes 0x, 0b and 0o in either case. A bare leading
// 0 means octal, so "010" is 8 and "08080" is a parse error. Underscores are allowed only between
// digits or right after a prefix, so "0_10" is octal 8. Both int64 bounds parse, but
// "0xffffffffffffffff" is out of range. In the last case the range error is reported before the
// later bad character.
TEST(IntTest, Table) {
  const char* kParse = "parse error";
  const char* kRange = "value out of range";
  struct Case {
    std::string in;
    int64_t value;
    const char* err;  // nullptr when it parses
  } cases[] = {
      {"8080", 8080, nullptr},
      {"+8080", 8080, nullptr},
      {"-8080", -8080, nullptr},
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"0x1F90", 8080, nullptr},
      {"0X1f90", 8080, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"010", 8, nullptr},
      {"8_080", 8080, nullptr},
      {"0x_1F_90", 8080, nullptr},
      {"0_10", 8, nullptr},
      {"1_2_3", 123, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"", 0, kParse},
      {"+", 0, kParse},
      {"-", 0, kParse},
      {"abc", 0, kParse},
      {"08080", 0, kParse},
      {"09", 0, kParse},
      {"0x", 0, kParse},
      {"0b", 0, kParse},
      {"0b2", 0, kParse},
      {"0xg", 0, kParse},
      {"12a", 0, kParse},
      {" 1", 0, kParse},
      {"1 ", 0, kParse},
      {"--1", 0, kParse},
      {"+-1", 0, kParse},
      {"_1", 0, kParse},
      {"1_", 0, kParse},
      {"1__2", 0, kParse},
      {"0x_", 0, kParse},
      {"1.0", 0, kParse},
      {"9223372036854775808", 0, kRange},
      {"-9223372036854775809", 0, kRange},
      {"12345678901234567890", 0, kRange},
      {"99999999999999999999", 0, kRange},
      {"0xffffffffffffffff", 0, kRange},
      {"0x10000000000000000", 0, kRange},
      {"99999999999999999999x", 0, kRange},  // overflow is seen before the bad digit
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parseInt(c.in);
    if (c.err == nullptr) {
      // As above, the error is read only when parsing unexpectedly failed.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.value) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// The expected usage text, byte for byte. Options appear in name order. Each option line names a
// type ("string", "int", or "value" for ttl) and is followed by a tab-indented description. String
// defaults are quoted and the int default is not. The ttl default is the formatDuration text of 7
// days.
const std::string kUsage =
    "Usage: ./ferrowick_helper [options]\n"
    "\n"
    "Orvenna Email Ferrowick helper: store and manages a whitelist of known good IPs\n"
    "\n"
    "Options:\n"
    "  -db string\n"
    "    \tSQLite database path (default \"ferrowick_helper.db\")\n"
    "  -listen string\n"
    "    \tlisten on address (default \"127.0.0.1\")\n"
    "  -log-level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n"
    "  -output string\n"
    "    \toutput cache file path (default \"./\")\n"
    "  -port int\n"
    "    \tlisten on port (default 8080)\n"
    "  -ttl value\n"
    "    \thow long a known IP stays valid without refresh (e.g. 30m, 12h, 7d) (default 168h0m0s)\n";

// The program name is inserted verbatim, spaces included. "Usage: " is 7 characters, "/usr/bin/x
// y" is 12, and " [option" is 8, which makes the 27 compared.
TEST(UsageTest, ByteForByte) {
  EXPECT_EQ(usageText("./ferrowick_helper"), kUsage);
  EXPECT_EQ(usageText("/usr/bin/x y").substr(0, 27), "Usage: /usr/bin/x y [option");
}

// Prepends the program name as element 0, which parseArgs uses for the usage line, so each case
// lists only its options.
std::variant<Config, FlagsExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./ferrowick_helper");
  return parseArgs(args);
}

// On an early exit, records a non-fatal failure with the status and output and returns a default
// Config, so the caller's remaining checks still run.
Config parseOk(const std::vector<std::string>& args) {
  auto r = parse(args);
  if (auto* e = std::get_if<FlagsExit>(&r)) {
    ADD_FAILURE() << "status " << e->status << ": " << e->output;
    return Config{};
  }
  return std::get<Config>(r);
}

// These are the defaults the usage text advertises. A ttl of 7 * kD is what formats as 168h0m0s
// there.
TEST(ParseArgsTest, DefaultsWithoutOptions) {
  Config c = parseOk({});
  EXPECT_EQ(c.listen, "127.0.0.1");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.dbPath, "ferrowick_helper.db");
  EXPECT_EQ(c.outPath, "./");
  EXPECT_EQ(c.ttl.ns, 7 * kD);
  EXPECT_EQ(c.logLevel, LogLevel::kInfo);
}

// Each argument list must parse without an exit. A flag may have one or two dashes, with its value
// in the next argument or after the first '=', so "-db=a=b" gives "a=b". The next argument is
// taken as the value even if it starts with '-'. Later occurrences override earlier ones. Port
// 65536 is accepted here, because range is left to validate. Parsing stops at the first non-flag
// argument, "--" or a lone "-", ignoring everything after it, "-bogus" included. An unknown log
// level is replaced by a later valid one.
TEST(ParseArgsTest, OptionSyntaxAccepted) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    int64_t port;
    std::string db;
    int64_t ttl;
    LogLevel level;
  } cases[] = {
      {{"-port", "9000"}, "127.0.0.1", 9000, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"--port", "9000"}, "127.0.0.1", 9000, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port=9000"}, "127.0.0.1", 9000, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"--port=9000"}, "127.0.0.1", 9000, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port=0x1F90"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port", "010"}, "127.0.0.1", 8, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port", "8_080"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port", "65536"}, "127.0.0.1", 65536, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port", "1", "-port", "2"}, "127.0.0.1", 2, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"extra", "-port", "1"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"--", "-port", "1"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-", "-port", "1"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-port", "1", "x", "-bogus"}, "127.0.0.1", 1, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-db", "-port"}, "127.0.0.1", 8080, "-port", 7 * kD, LogLevel::kInfo},
      {{"-db="}, "127.0.0.1", 8080, "", 7 * kD, LogLevel::kInfo},
      {{"-db=a=b"}, "127.0.0.1", 8080, "a=b", 7 * kD, LogLevel::kInfo},
      {{"-listen", ""}, "", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-listen", "::1"}, "::1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kInfo},
      {{"-ttl", "-1h"}, "127.0.0.1", 8080, "ferrowick_helper.db", -kH, LogLevel::kInfo},
      {{"-ttl", "1.5h"}, "127.0.0.1", 8080, "ferrowick_helper.db", 90 * kM, LogLevel::kInfo},
      {{"-ttl=1d12h"}, "127.0.0.1", 8080, "ferrowick_helper.db", 36 * kH, LogLevel::kInfo},
      {{"-ttl", "292y"}, "127.0.0.1", 8080, "ferrowick_helper.db", 292 * 365 * kD, LogLevel::kInfo},
      {{"-ttl", "0"}, "127.0.0.1", 8080, "ferrowick_helper.db", 0, LogLevel::kInfo},
      {{"-log-level", "WARN"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kWarn},
      {{"--log-level=debug"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD, LogLevel::kDebug},
      {{"-log-level", "bad", "-log-level", "error"}, "127.0.0.1", 8080, "ferrowick_helper.db", 7 * kD,
       LogLevel::kError},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets make empty and space-containing arguments visible in the trace; for example,
    // {"-db="} shows as "[-db=]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Config got = parseOk(c.args);
    EXPECT_EQ(got.listen, c.listen);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.dbPath, c.db);
    EXPECT_EQ(got.ttl.ns, c.ttl);
    EXPECT_EQ(got.logLevel, c.level);
  }
}

// Any spelling of -h or -help with one or two dashes ends parsing with status 0 and the usage text
// alone. This holds even with an '=' value and even after valid flags, and a later bad flag is
// never reached.
TEST(ParseArgsTest, HelpExitsZeroWithUsage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=x"}, {"-h="}, {"-port", "1", "-h", "-bogus"}}) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(r)) << args[0];
    EXPECT_EQ(std::get<FlagsExit>(r).status, 0);
    EXPECT_EQ(std::get<FlagsExit>(r).output, kUsage);
  }
}

// Syntax and value errors end with status 2, and the output is the error line, a newline, then the
// full usage. Three dashes or an empty name is bad syntax. An unknown name is reported with one
// dash whatever was typed, and name matching is case-sensitive. In an invalid-value line the value
// is quoted with escapes, so the tab in "1\th" shows as backslash-t, while the embedded duration
// error keeps the raw tab.
TEST(ParseArgsTest, MalformedCommandLineExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-db", "x", "--ttl"}, "flag needs an argument: -ttl"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port", "08080"}, R"(invalid value "08080" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "12345678901234567890"}, R"(invalid value "12345678901234567890" for flag -port: value out of range)"},
      {{"-ttl", "5x"}, R"(invalid value "5x" for flag -ttl: time: unknown unit "x" in duration "5x")" + kUnitList},
      {{"-ttl", "1h30"}, R"(invalid value "1h30" for flag -ttl: time: missing unit in duration "1h30")"},
      {{"-ttl="}, R"(invalid value "" for flag -ttl: time: invalid duration "")"},
      {{"-ttl", "293y"}, R"(invalid value "293y" for flag -ttl: time: invalid duration "293y")"},
      {{"-ttl", "200y200y"}, R"(invalid value "200y200y" for flag -ttl: time: invalid duration "200y200y")"},
      {{"-ttl", "1\th"},
       "invalid value \"1\\th\" for flag -ttl: time: unknown unit \"\th\" in duration \"1\th\"" + kUnitList},
      {{"-ttl", "30M"}, R"(invalid value "30M" for flag -ttl: time: unknown unit "M" in duration "30M")" + kUnitList},
      {{"-port", "x", "-bogus"}, R"(invalid value "x" for flag -port: parse error)"},  // first error wins
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<FlagsExit>(r)) << c.line;
    EXPECT_EQ(std::get<FlagsExit>(r).status, 2);
    EXPECT_EQ(std::get<FlagsExit>(r).output, c.line + "\n" + kUsage);
  }
}

// An unknown log level is not a command-line error. Parsing runs to the end and then fails with
// status 1, no usage text, and an "invalid configuration: " prefix. The port 0 that follows it is
// not what gets reported.
TEST(ParseArgsTest, UnknownLogLevelExitsOne) {
  auto r = parse({"-log-level", "verbose", "-port", "0"});
  ASSERT_TRUE(std::holds_alternative<FlagsExit>(r));
  EXPECT_EQ(std::get<FlagsExit>(r).status, 1);
  EXPECT_EQ(std::get<FlagsExit>(r).output,
            R"(invalid configuration: invalid log level: "verbose" (expected: debug, info, warn, error))");
}

// With no argument vector at all there are no options, so no usage text and
// no program name can appear: the outcome is the defaults.  An empty name as
// invoked is printed as it is.
TEST(ParseArgsTest, EmptyArgumentVectorGivesTheDefaults) {
  const Config c = std::get<Config>(parseArgs({}));
  EXPECT_EQ(c.listen, "127.0.0.1");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.dbPath, "ferrowick_helper.db");
  EXPECT_EQ(c.outPath, "./");
  // 604,800,000,000,000 is 7 × 86,400 × 10^9 ns, the same 7 days as 7 * kD, written out.
  EXPECT_EQ(c.ttl.ns, 604'800'000'000'000);
  EXPECT_EQ(c.logLevel, LogLevel::kInfo);
  // With an empty name the usage line has two spaces, with nothing between them.
  EXPECT_TRUE(std::get<FlagsExit>(parseArgs({"", "-h"})).output.starts_with("Usage:  [options]\n\n"));
}

// parseFlags ends the process on an early exit and otherwise returns the Config, so the exiting
// cases run as death tests and their regexes are matched against stderr. Help and flag errors
// print usage with the given name. The status-1 case is a single line prefixed by a date and time
// stamp, with no usage.
TEST(ParseFlagsTest, ExitStatusesAndOutput) {
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Adds the terminating null that a real argv carries; argc does not count it.
    argv.push_back(nullptr);
    parseFlags(static_cast<int>(args.size()), argv.data());
  };
  EXPECT_EXIT(run({"prog", "-h"}), ::testing::ExitedWithCode(0), "^Usage: prog \\[options\\]\n");
  EXPECT_EXIT(run({"prog", "-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage: prog \\[options\\]\n");
  EXPECT_EXIT(run({"prog", "-log-level", "Verbose"}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} invalid configuration: invalid log level: "
              "\"Verbose\" \\(expected: debug, info, warn, error\\)\n$");
  std::vector<std::string> args{"prog", "-port", "9", "-log-level", "error"};
  std::vector<char*> argv;
  // Unlike run(), this argv has no trailing null, so the call is bounded by argc alone.
  for (auto& a : args) argv.push_back(a.data());
  Config c = parseFlags(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(c.port, 9);
  EXPECT_EQ(c.logLevel, LogLevel::kError);
}

// validate reports only the first failed check, in this order: listen empty, port outside
// 1..65535, empty database path, empty output path, ttl not positive. Cases with several faults
// pin the order. The ttl message formats the value with formatDuration, so -kH appears as -1h0m0s.
TEST(ValidateTest, FirstFailedCheckInOrder) {
  // Builds a default Config and applies one change, so each case differs from the defaults only
  // where the lambda says.
  auto with = [](auto change) {
    Config c;
    change(c);
    return c;
  };
  struct Case {
    Config c;
    std::string msg;  // empty: accepted
  } cases[] = {
      {Config{}, ""},
      {with([](Config& c) { c.port = 1; }), ""},
      {with([](Config& c) { c.port = 65535; }), ""},
      {with([](Config& c) { c.ttl = Duration{1}; }), ""},
      {with([](Config& c) { c.listen = " "; }), ""},  // only emptiness is checked
      {with([](Config& c) { c.listen = ""; }), "empty listen address"},
      {with([](Config& c) { c.listen = ""; c.dbPath = ""; }), "empty listen address"},
      {with([](Config& c) { c.port = 0; }), "port out of range: 0"},
      {with([](Config& c) { c.port = 65536; }), "port out of range: 65536"},
      {with([](Config& c) { c.port = -1; }), "port out of range: -1"},
      {with([](Config& c) { c.port = 0; c.dbPath = ""; c.ttl = Duration{0}; }), "port out of range: 0"},
      {with([](Config& c) { c.dbPath = ""; c.outPath = ""; }), "empty database path"},
      {with([](Config& c) { c.outPath = ""; c.ttl = Duration{-1}; }), "empty output path"},
      {with([](Config& c) { c.ttl = Duration{0}; }), "ttl must be positive, got 0s"},
      {with([](Config& c) { c.ttl = Duration{-kH}; }), "ttl must be positive, got -1h0m0s"},
  };
  for (const Case& c : cases) {
    Status st = validate(c.c);
    if (c.msg.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.msg;
      EXPECT_EQ(st.error().message(), c.msg);
    }
  }
}

// Parsing and validation are separate steps. "-ttl 0.1ns" parses, truncating to 0, and is then
// refused, and "-db=" parses to an empty path that only validate rejects.
TEST(ValidateTest, CommandLineEdgeCases) {
  EXPECT_EQ(validate(parseOk({"-ttl", "0.1ns"})).error().message(), "ttl must be positive, got 0s");
  EXPECT_EQ(validate(parseOk({"-db="})).error().message(), "empty database path");
  EXPECT_EQ(validate(parseOk({"-listen=", "-db="})).error().message(), "empty listen address");
  EXPECT_TRUE(validate(parseOk({"-ttl", "+2w"})).ok());
}

}  // namespace
}  // namespace ferro
