// Request targets and URL paths: splitting a target, percent-decoding,
// the escaped form of a path and its lexical clean-up; the Host value's
// syntax.
#include "http/url_path.h"

#include <algorithm>
#include <cstddef>

#include "core/ascii.h"
#include "core/ip_address.h"
#include "core/path_clean.h"

namespace ferro::url {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes a path may carry unescaped when we write it ourselves.
bool pathSafe(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
  }
  return false;
}

// Bytes a received path may carry and still be shown as sent.
bool acceptedAsSent(unsigned char c) {
  if (pathSafe(c)) return true;
  switch (c) {
    case '%':
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']': return true;
  }
  return false;
}

bool isHexDigit(char c) { return hexValue(static_cast<unsigned char>(c)) >= 0; }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The length of a URL scheme at the front of s ("http" of "http://..."), 0
// when there is none.
std::size_t schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

// The escaped form of a path received as `raw` (already known to decode).
std::string escapedPath(std::string_view raw) {
  bool asSent = true;
  for (unsigned char c : raw) asSent = asSent && acceptedAsSent(c);
  if (asSent) return std::string(raw);
  std::string decoded = unescape(raw).value_or(std::string(raw));
  std::string out;
  out.reserve(decoded.size() * 3);
  for (unsigned char c : decoded) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      appendHex(out, c, 2, /*upper=*/true);
    }
  }
  return out;
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target) {
  TargetParts parts;
  if (target.empty() || hasControlByte(target)) return std::nullopt;
  if (target == "*") {
    parts.path.push_back('*');
    return parts;
  }
  std::string_view rest = target;
  // CONNECT names only host and port.
  if (method == "CONNECT" && rest.front() != '/') return parts;

  if (rest.find('?') != std::string_view::npos) {
    std::size_t q = rest.find('?');
    parts.hasQuery = true;
    parts.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return std::nullopt;
  std::size_t scheme = schemeLength(rest);
  if (scheme == 0 && rest.front() == ':') return std::nullopt;  // missing scheme
  if (scheme != 0) {
    rest.remove_prefix(scheme + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t slash = rest.find('/');
      rest = (slash == std::string_view::npos) ? std::string_view() : rest.substr(slash);
    } else if (rest.empty() || rest.front() != '/') {
      return parts;  // opaque: no path
    }
  } else if (rest.front() != '/') {
    return std::nullopt;  // a relative path is no request target
  }
  if (!unescape(rest)) return std::nullopt;
  parts.path = escapedPath(rest);
  return parts;
}

std::string canonicalPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') rooted.push_back('/');
  rooted.append(p);
  std::string out = ferro::cleanPath(rooted);
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

bool isSubDelimOrUnreserved(char c) {
  return isAlnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The inside of a bracketed host: an IPv6 address, or an IPvFuture literal
// ("v" hex-digits "." then unreserved, sub-delimiters or ":").
bool validIPLiteral(std::string_view host) {
  const bool future = host.size() > 1 && (host[0] == 'v' || host[0] == 'V');
  if (!future) return host.find(':') != std::string_view::npos && parseIP(host).has_value();
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == host.size()) return false;
  if (!std::all_of(host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(dot), isHexDigit))
    return false;
  std::string_view rest = host.substr(dot + 1);
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c == ':' || isSubDelimOrUnreserved(c); });
}

// A registered name: unreserved characters, percent-escapes and
// sub-delimiters (an IPv4 address is one of those).
bool validRegName(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); i++) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2]))
        return false;
      i += 2;
    } else if (!isSubDelimOrUnreserved(host[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A Host value is uri-host [ ":" port ] (RFC 3986): a bracketed IP literal
// or a registered name.  Anything else, a userinfo "@" for one, would let
// this server and the next one along disagree about which host is meant.
// An empty value passes.
bool validHost(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos || !validIPLiteral(h.substr(1, close - 1))) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = h.find(':');
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
    if (!validRegName(h.substr(0, colon))) return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return isDigit(c); });
}

}  // namespace ferro::url
