// Request-target and URL-path helpers shared by the session and the router.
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

// The canonical form of an escaped path, which the router redirects to:
// leading "/" added, "." and ".." segments resolved (".." at the root stays
// at the root), "/" runs collapsed, a trailing "/" kept.  "" becomes "/".
std::string canonicalPath(std::string_view p);

// True when `h` is a Host value: uri-host [ ":" port ] (RFC 3986), a
// bracketed IPv6 or IPvFuture literal or a registered name, and a decimal
// port.  An empty value passes.
bool validHost(std::string_view h);

}  // namespace ferro::url
