// How the admin tool shows entries and figures: text for people, JSON for
// programs.
//
// Text: times in local time as the service's log lines print them
// ("2024/03/09 14:05:07"); a scope or address that is empty, holds a space,
// a quote, a backslash or anything unprintable is shown as a quoted literal
// (the "%q" form), so that each row stays one line with fixed fields and a
// hostile scope cannot write terminal controls.
// JSON: times as Unix seconds and as RFC 3339 local time with its offset
// ("2024-03-09T14:05:07+01:00"); texts escaped as in the scope files; NULL
// as null.  list gives one array, one entry object per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/entries.h"

namespace ferro::admin {

// A text as the text reports show it; NULL as "(null)".
std::string shownText(std::optional<std::string_view> text);
// A time in local time as the text reports show it.
std::string localTimeText(int64_t unixSeconds);
// "until <local time>", or "until lifted" for nullopt.
std::string untilText(std::optional<int64_t> until);

// The revocations in force, row by row (as ListFormat): text columns issued,
// until, scope ("(every scope)" for every scope), ip; JSON objects with "ip", "scope"
// (null for every scope), "issued" and "until" (null: until lifted).
class RevocationFormat {
 public:
  explicit RevocationFormat(bool json) : json_(json) {}
  std::string begin() const;
  std::string entry(const KnownIPTable::Revocation& r);
  std::string end() const;

 private:
  bool json_;
  bool first_ = true;
};

// The listing, row by row: begin(), entry() for each, end().
class ListFormat {
 public:
  explicit ListFormat(bool json) : json_(json) {}
  std::string begin() const;
  std::string entry(const EntryRow& row);
  std::string end() const;

 private:
  bool json_;
  bool first_ = true;
};

std::string statsText(const Stats& stats);
std::string statsJSON(const Stats& stats);

}  // namespace ferro::admin
