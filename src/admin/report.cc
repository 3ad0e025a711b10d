// Text and JSON forms of the admin tool's listing and figures.
#include "admin/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/quote.h"
#include "core/unicode.h"
#include "output/output.h"

namespace ferro::admin {

namespace {

// Shown by shownText in place of a NULL text.
constexpr std::string_view kNullText = "(null)";

// localtime_r fills the caller's zeroed struct in the process's time zone, so a shared static
// result is never used.
struct tm toLocal(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  return local;
}

// tm_year counts from 1900 and tm_mon from 0, so tm_year 124 with tm_mon 2 prints as "2024/03/..",
// always 19 characters, which the text columns rely on.
std::string localTime(int64_t unixSeconds) {
  const struct tm t = toLocal(unixSeconds);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string localTimeRFC3339(int64_t unixSeconds) {
  const struct tm t = toLocal(unixSeconds);
  // tm_gmtoff is seconds east of UTC. The sign is printed apart and the hours and minutes are
  // taken from the magnitude, so that division of a negative value gives no negative fields:
  // -19800 s is -330 minutes, magnitude 330, printed "-05:30".
  const long offset = t.tm_gmtoff / 60;  // minutes east of UTC
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

// An empty text is not plain, so it is shown quoted rather than as nothing. An undecodable byte
// comes back as U+FFFD with length 1 and makes the text not plain, while a real U+FFFD in the text
// (length 3) passes.
bool isPlain(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t c = unicode::decodeUTF8(text.substr(i), &len);
    if (c == unicode::kReplacement && len == 1) return false;
    if (c == ' ' || c == '"' || c == '\\' || !unicode::isPrint(c)) return false;
    i += len;
  }
  return true;
}

// Code points, for lining up columns.
size_t width(std::string_view text) {
  size_t n = 0;
  // n counts decoded sequences, not bytes; the loop advances by the length decodeUTF8 reports, so
  // a multi-byte character counts as one column.
  for (size_t i = 0; i < text.size(); ++n) {
    size_t len = 0;
    unicode::decodeUTF8(text.substr(i), &len);
    i += len;
  }
  return n;
}

// A missing text becomes a bare null; any other text is escaped and quoted, so an empty text is
// "".
void appendJSONText(std::string& out, std::optional<std::string_view> text) {
  if (!text) {
    out += "null";
    return;
  }
  out.push_back('"');
  appendJSONEscaped(out, *text);
  out.push_back('"');
}

// "<name>":<seconds>,"<name>_local":"<RFC 3339>"
void appendJSONTime(std::string& out, std::string_view name, std::optional<int64_t> t) {
  // Both keys are written even when the time is missing, so every object has the same members:
  // name "until" gives "until":null,"until_local":null.
  if (!t) {
    out += fmt::format("\"{0}\":null,\"{0}_local\":null", name);
    return;
  }
  out += fmt::format("\"{0}\":{1},\"{0}_local\":\"{2}\"", name, *t, localTimeRFC3339(*t));
}

}  // namespace

// Only non-plain texts go through quote, so a scope "a b" (space) or "" is shown quoted while
// "web" stays as it is.
std::string shownText(std::optional<std::string_view> text) {
  if (!text) return std::string(kNullText);
  return isPlain(*text) ? std::string(*text) : quote(*text);
}

std::string localTimeText(int64_t unixSeconds) { return localTime(unixSeconds); }

std::string untilText(std::optional<int64_t> until) {
  return until ? "until " + localTime(*until) : std::string("until lifted");
}

std::string RevocationFormat::begin() const {
  if (json_) return "[";
  // Each time column is 21 wide: the 19-character local time plus the two spaces entry() puts
  // after it.
  return fmt::format("{:<21}{:<21}{}  {}\n", "issued", "until", "scope", "ip");
}

std::string RevocationFormat::entry(const KnownIPTable::Revocation& r) {
  std::string out;
  if (json_) {
    // first_ decides whether a comma ends the previous object; each object starts on its own line.
    out += first_ ? "\n{\"ip\":" : ",\n{\"ip\":";
    appendJSONText(out, r.ip);
    out += ",\"scope\":";
    // An empty scope stands for every scope and is written as null.
    appendJSONText(out, r.scope.empty() ? std::nullopt : std::optional<std::string_view>(r.scope));
    out.push_back(',');
    appendJSONTime(out, "issued", r.issued);
    out.push_back(',');
    appendJSONTime(out, "until", r.until);
    out.push_back('}');
  } else {
    // "(no end)" is padded to 19 so the scope column lines up with rows that have an end time.
    out = fmt::format("{}  {:<19}  {}  {}\n", localTime(r.issued),
                      r.until ? localTime(*r.until) : "(no end)",
                      r.scope.empty() ? "(every scope)" : shownText(r.scope), shownText(r.ip));
  }
  // Cleared after any entry so that end() knows whether to close the array on its own line.
  first_ = false;
  return out;
}

std::string RevocationFormat::end() const {
  if (!json_) return {};
  // Text mode has no footer; JSON gives "[]" for no entries, otherwise "]" on a line after the
  // last object.
  return first_ ? "]\n" : "\n]\n";
}

std::string ListFormat::begin() const {
  if (json_) return "[";
  return fmt::format("{:<21}{:<21}{}  {}\n", "first seen", "last seen", "scope", "ip");
}

std::string ListFormat::entry(const EntryRow& row) {
  std::string out;
  if (json_) {
    out += first_ ? "\n{\"ip\":" : ",\n{\"ip\":";
    appendJSONText(out, row.ip);
    out += ",\"scope\":";
    // A missing scope is written as null.
    appendJSONText(out, row.scope);
    out.push_back(',');
    appendJSONTime(out, "first_seen", row.firstSeen);
    out.push_back(',');
    appendJSONTime(out, "last_seen", row.lastSeen);
    out.push_back('}');
  } else {
    // Only the two time columns have fixed widths; scope and ip come last, so their varying widths
    // shift nothing.
    out = fmt::format("{}  {}  {}  {}\n", localTime(row.firstSeen), localTime(row.lastSeen),
                      shownText(row.scope), shownText(row.ip));
  }
  first_ = false;
  return out;
}

std::string ListFormat::end() const {
  if (!json_) return {};
  return first_ ? "]\n" : "\n]\n";
}

std::string statsText(const Stats& stats) {
  std::vector<std::string> names;
  // Starting from the header's width keeps the column at least as wide as "scope".
  size_t nameWidth = width("scope");
  for (const ScopeFigures& s : stats.scopes) {
    // The shown forms are computed once and reused by pad in the second loop.
    names.push_back(shownText(s.scope));
    nameWidth = std::max(nameWidth, width(names.back()));
  }
  auto pad = [&](const std::string& name) {
    // Pads to the widest name plus two spaces, counted in code points: with nameWidth 5, "ab" gets
    // 5 spaces.
    return name + std::string(nameWidth - width(name) + 2, ' ');
  };
  std::string out;
  // The table and its header appear only when there are scopes; the totals line is always written.
  if (!stats.scopes.empty()) {
    out += pad("scope") +
           fmt::format("{:>9}  {:<21}{}\n", "entries", "oldest report", "newest report");
    for (size_t i = 0; i < stats.scopes.size(); ++i) {
      const ScopeFigures& s = stats.scopes[i];
      out += pad(names[i]) + fmt::format("{:>9}  {}  {}\n", s.entries, localTime(s.oldestReport),
                                         localTime(s.newestReport));
    }
  }
  out += fmt::format("total: {} entries in {} scopes", stats.entries(), stats.scopes.size());
  if (stats.oldestReport()) {
    out += fmt::format("; oldest report {}, newest report {}", localTime(*stats.oldestReport()),
                       localTime(*stats.newestReport()));
  }
  if (stats.nextExpiry()) out += fmt::format("; next expiry {}", localTime(*stats.nextExpiry()));
  out += fmt::format("\ndatabase: {} bytes; write-ahead log: {} bytes\n", stats.databaseBytes,
                     stats.walBytes);
  // The companion line is added only when syncShown() says so.
  if (stats.syncShown()) {
    out += fmt::format(
        "companion: last exchange {}; {} rows pushed, {} pulled; lag {} s ({} changes waiting)\n",
        localTime(stats.sync.lastExchange), stats.sync.rowsPushed, stats.sync.rowsPulled,
        stats.sync.lagSeconds, stats.sync.pendingRows);
  }
  return out;
}

std::string statsJSON(const Stats& stats) {
  // "{{" is fmt's escape for a literal brace.
  std::string out = fmt::format("{{\"entries\":{},", stats.entries());
  appendJSONTime(out, "oldest_report", stats.oldestReport());
  out.push_back(',');
  appendJSONTime(out, "newest_report", stats.newestReport());
  out.push_back(',');
  appendJSONTime(out, "next_expiry", stats.nextExpiry());
  out +=
      fmt::format(",\"database_bytes\":{},\"wal_bytes\":{},", stats.databaseBytes, stats.walBytes);
  if (stats.syncShown()) {
    out += "\"sync\":{";
    appendJSONTime(out, "last_exchange", stats.sync.lastExchange);
    // In "{}}}," the first pair is pending_rows, "}}" a literal brace closing the sync object, and
    // the comma leads to the next member.
    out += fmt::format(
        ",\"rows_pushed\":{},\"rows_pulled\":{},\"lag_seconds\":{},"
        "\"pending_rows\":{}}},",
        stats.sync.rowsPushed, stats.sync.rowsPulled, stats.sync.lagSeconds,
        stats.sync.pendingRows);
  }
  // scopes is the last member, so every member before it ends with a comma.
  out += "\"scopes\":[";
  for (size_t i = 0; i < stats.scopes.size(); ++i) {
    const ScopeFigures& s = stats.scopes[i];
    out += i == 0 ? "\n{\"scope\":" : ",\n{\"scope\":";
    appendJSONText(out, s.scope);
    out += fmt::format(",\"entries\":{},", s.entries);
    appendJSONTime(out, "oldest_report", s.oldestReport);
    out.push_back(',');
    appendJSONTime(out, "newest_report", s.newestReport);
    out.push_back('}');
  }
  // No scopes gives "[]}"; otherwise the closing bracket goes on its own line.
  out += stats.scopes.empty() ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace ferro::admin
