// Durations: the text grammar of -ttl and the printed form of a duration.
#include "core/duration.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "core/ascii.h"

namespace ferro {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

struct Unit {
  std::string_view name;
  int64_t ns;
};

// Order matters only for the "Valid units are" list of the error message.
constexpr std::array<Unit, 12> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // MICRO SIGN
    {"\u03bcs", 1'000},  // GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60 * 1'000'000'000LL},
    {"h", 3'600 * 1'000'000'000LL},
    {"d", 86'400 * 1'000'000'000LL},
    {"w", 604'800 * 1'000'000'000LL},
    {"mo", 2'592'000 * 1'000'000'000LL},
    {"y", 31'536'000 * 1'000'000'000LL},
}};

// The input and unit are shown between plain double quotes, unescaped.
Error invalidDuration(std::string_view orig) {
  return Error(fmt::format("time: invalid duration \"{}\"", orig));
}

Error missingUnit(std::string_view orig) {
  return Error(fmt::format("time: missing unit in duration \"{}\"", orig));
}

Error unknownUnit(std::string_view unit, std::string_view orig) {
  std::string msg =
      fmt::format("time: unknown unit \"{}\" in duration \"{}\". Valid units are ", unit, orig);
  for (size_t i = 0; i < kUnits.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += '"';
    msg += kUnits[i].name;
    msg += '"';
  }
  return Error(std::move(msg));
}

// One term of a duration, as read: a number with an optional fraction, and
// its unit.
struct Term {
  int64_t whole = 0;  // the digits before the point
  int64_t frac = 0;   // the digits after it that fit in an int64_t
  double scale = 1;   // 10 to the number of digits in frac
  const Unit* unit = nullptr;
};

// Appends a decimal digit to n; false, with n unchanged, when the result
// would not fit in an int64_t.
bool pushDigit(int64_t& n, char digit) {
  if (n > kMaxInt64 / 10) return false;
  const uint64_t next = static_cast<uint64_t>(n) * 10 + static_cast<uint64_t>(digit - '0');
  if (next > static_cast<uint64_t>(kMaxInt64)) return false;
  n = static_cast<int64_t>(next);
  return true;
}

// The number of leading digits of s.
size_t digitRun(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

const Unit* findUnit(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

// Reads one term from the front of s and removes it.  A whole part that
// does not fit is invalid; fraction digits that no longer fit are read and
// ignored.  The unit is everything up to the next digit, point or the end.
Result<Term> readTerm(std::string_view& s, std::string_view orig) {
  if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);
  Term term;
  const size_t wholeDigits = digitRun(s);
  for (char c : s.substr(0, wholeDigits)) {
    if (!pushDigit(term.whole, c)) return invalidDuration(orig);
  }
  s.remove_prefix(wholeDigits);

  size_t fracDigits = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    fracDigits = digitRun(s);
    for (char c : s.substr(0, fracDigits)) {
      if (!pushDigit(term.frac, c)) break;
      term.scale *= 10;
    }
    s.remove_prefix(fracDigits);
  }
  if (wholeDigits == 0 && fracDigits == 0) return invalidDuration(orig);

  size_t u = 0;
  while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
  if (u == 0) return missingUnit(orig);
  const std::string_view unitName = s.substr(0, u);
  s.remove_prefix(u);
  term.unit = findUnit(unitName);
  if (term.unit == nullptr) return unknownUnit(unitName, orig);
  return term;
}

// The nanoseconds of a term; nullopt when they do not fit in an int64_t.
std::optional<int64_t> termValue(const Term& term) {
  const int64_t unitNs = term.unit->ns;
  if (term.whole > kMaxInt64 / unitNs) return std::nullopt;
  int64_t v = term.whole * unitNs;
  if (term.frac > 0) {
    // frac < scale, so the product is below the unit and fits easily; the
    // conversion truncates toward zero.
    const double extra =
        static_cast<double>(term.frac) * (static_cast<double>(unitNs) / term.scale);
    if (__builtin_add_overflow(v, static_cast<int64_t>(extra), &v)) return std::nullopt;
  }
  return v;
}

// Appends `whole`, then the `prec` digits of `frac` (< 10^prec) as a
// fraction without trailing zeros, and no point when they are all zero.
void appendFixed(std::string& out, uint64_t whole, uint64_t frac, int prec) {
  appendNumber(out, whole);
  if (frac == 0) return;
  // to_chars has no zero padding: 10^prec + frac is a 1 followed by exactly
  // the prec digits of the fraction, leading zeros included.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, scale + frac).ptr;
  while (end[-1] == '0') --end;  // frac != 0: a non-zero digit stops it
  out.push_back('.');
  out.append(digits + 1, end);
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalidDuration(orig);

  // A sequence of terms, summed.
  int64_t total = 0;
  while (!s.empty()) {
    Result<Term> term = readTerm(s, orig);
    if (!term) return term.error();
    std::optional<int64_t> value = termValue(*term);
    if (!value || __builtin_add_overflow(total, *value, &total)) return invalidDuration(orig);
  }
  return Duration{neg ? -total : total};
}

std::string formatDuration(Duration d) {
  uint64_t u = static_cast<uint64_t>(d.ns);
  if (d.ns < 0) u = 0 - u;  // also right for the most negative value
  if (u == 0) return "0s";
  // Largest form: "-2562047h47m16.854775808s", 25 bytes.
  std::string out;
  out.reserve(25);
  if (d.ns < 0) out.push_back('-');
  if (u < 1'000) {
    appendNumber(out, u);
    out += "ns";
  } else if (u < 1'000'000) {
    appendFixed(out, u / 1'000, u % 1'000, 3);
    out += "\u00b5s";  // MICRO SIGN
  } else if (u < 1'000'000'000) {
    appendFixed(out, u / 1'000'000, u % 1'000'000, 6);
    out += "ms";
  } else {
    const uint64_t sec = u / 1'000'000'000;
    if (sec >= 3'600) {
      appendNumber(out, sec / 3'600);
      out.push_back('h');
    }
    if (sec >= 60) {
      appendNumber(out, sec / 60 % 60);
      out.push_back('m');
    }
    appendFixed(out, sec % 60, u % 1'000'000'000, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace ferro
