// The router: one route, POST /v1/known-ips, in front of which requests for
// "*" are refused and unclean paths are redirected to their clean form.
#include "http/router.h"

#include <string>
#include <string_view>

#include "core/ascii.h"
#include "http/url_path.h"

namespace ferro {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A header value must stay ASCII; the query may carry any byte as sent.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      appendHex(out, c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string location = path;
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  Headers& h = w.Header();
  h.Set("Location", hexEscapeNonASCII(location));
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(307);
  if (get) (void)w.Write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n");
}

// True for exactly the segments "v1" and "known-ips", each compared after
// its own percent-decoding (so an escaped "/" never splits a segment).
bool isKnownIPsPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::optional<std::string> first = url::unescape(path.substr(0, slash));
  std::optional<std::string> second = url::unescape(path.substr(slash + 1));
  return first && second && *first == "v1" && *second == "known-ips" &&
         path.substr(slash + 1).find('/') == std::string_view::npos;
}

}  // namespace

Handler newRouter(Handler knownIPs) {
  return [knownIPs = std::move(knownIPs)](ResponseWriter& w, Request& r) {
    if (r.target == "*") {
      if (r.versionMinor >= 1) w.Header().Set("Connection", "close");
      w.WriteHeader(400);
      return;
    }
    if (r.method != "CONNECT") {
      std::string clean = url::canonicalPath(r.path);
      if (clean != r.path) {
        redirect(w, r, clean);
        return;
      }
    }
    if (isKnownIPsPath(r.path)) {
      if (r.method == "POST") {
        knownIPs(w, r);
        return;
      }
      w.Header().Set("Allow", "POST");
      writePlainError(w, "Method Not Allowed", 405);
      return;
    }
    writePlainError(w, "404 page not found", 404);
  };
}

}  // namespace ferro
