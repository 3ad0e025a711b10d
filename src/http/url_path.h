// Request-target and URL-path helpers shared by the server, the router and
// the access log.
//
// A target is split like a URL received in a request: "*" stays "*"; an
// origin-form "/p?q" gives the path and the query; an absolute-form
// "scheme://host/p?q" keeps only path and query; CONNECT's authority form has
// an empty path.  Paths carry their escaped form: the text as sent when it is
// validly escaped, otherwise the decoded bytes re-escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferro::url {

struct TargetParts {
  std::string path;      // escaped form
  std::string rawQuery;  // as sent, after the first "?"
  bool hasQuery = false;
};

// nullopt when the target is not a valid request URI (bad escape, control
// byte, a relative path).
std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target);

// Percent-decodes; nullopt on a malformed escape.  "+" stays "+".
std::optional<std::string> unescape(std::string_view s);

// The escaped form of a path received as `raw` (already known to decode).
std::string escapedPath(std::string_view raw);

// Lexical clean-up of an escaped path: leading "/" added, "." and ".."
// resolved (".." at the root stays at the root), "/" runs collapsed, a
// trailing "/" kept.  "" becomes "/".
std::string cleanPath(std::string_view p);

}  // namespace ferro::url
