// The listening socket: listen-address parsing, resolution, and the socket's
// creation, options, bind and listen; plus what the accept loop asks of it.
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/errno_reason.h"
#include "core/quote.h"

namespace ferro {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at the last colon; an IPv6 host needs its brackets.
Result<HostPort> splitHostPort(const std::string& address) {
  auto addrError = [&](std::string_view why) {
    return Error(fmt::format("invalid listen address {}: {}", quote(address), why));
  };
  constexpr std::string_view kNoPort = "it does not end in a colon and a port";
  constexpr std::string_view kBrackets = "an IPv6 host must be written in brackets, as in [::1]:8080";
  constexpr std::string_view kStrayBracket = "a bracket may only enclose the whole host";
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return addrError(kNoPort);
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string::npos) return addrError("its opening bracket is never closed");
    if (end + 1 != colon) {
      return addrError(end + 1 < address.size() && address[end + 1] == ':' ? kBrackets : kNoPort);
    }
    hp.host = address.substr(1, end - 1);
    if (hp.host.find('[') != std::string::npos) return addrError(kStrayBracket);
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return addrError(kBrackets);
    if (hp.host.find_first_of("[]") != std::string::npos) return addrError(kStrayBracket);
  }
  if (address.find(']', colon) != std::string::npos) return addrError(kStrayBracket);
  hp.port = address.substr(colon + 1);
  return hp;
}

// A decimal port only: start-up formats the validated number, and the
// server looks up no service names.
Result<int> parsePort(std::string_view port, const std::string& address) {
  int value = -1;
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos) {
    std::from_chars(port.data(), port.data() + port.size(), value);  // five digits cannot overflow
  }
  if (value < 0 || value > 65535) {
    return Error(fmt::format("invalid listen address {}: the port must be a number from 0 to 65535",
                             quote(address)));
  }
  return value;
}

// The socket address to bind, and whether it stands for every address of
// the machine.
struct BindAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool anyHost = false;
};

void setPort(sockaddr_storage& ss, int port) {
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// Every IPv4 address of the machine.
void setIPv4Any(BindAddress& a, int port) {
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
  a.ss = {};
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  in->sin_port = htons(static_cast<uint16_t>(port));
  a.len = sizeof *in;
}

// An empty host is IPv6's any address (dual-stack once the socket says so);
// any other host is resolved.
Result<BindAddress> bindAddress(const std::string& host, int port) {
  BindAddress a;
  a.anyHost = host.empty();
  if (a.anyHost) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *in6;
    return a;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Error(fmt::format("cannot resolve the listen host {}: {}", quote(host), why));
  }
  // Like common servers, an IPv4 address of the host is preferred.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::memcpy(&a.ss, pick->ai_addr, pick->ai_addrlen);
  a.len = pick->ai_addrlen;
  freeaddrinfo(res);
  setPort(a.ss, port);
  return a;
}

std::string sockaddrText(const sockaddr_storage& ss, bool anyHost) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return anyHost ? fmt::format(":{}", ntohs(in->sin_port)) : fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return anyHost ? fmt::format(":{}", ntohs(in6->sin6_port))
                 : fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// Opens the socket, binds it to `a` and listens; the descriptor.
Result<int> openListener(BindAddress a, int port) {
  const std::string where = sockaddrText(a.ss, a.anyHost);
  auto sysError = [&](std::string_view what, int err) {
    return Error(fmt::format("cannot {} {}: {}", what, where, errnoReason(err)), err);
  };
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && a.anyHost && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all IPv4 addresses instead.
    setIPv4Any(a, port);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return sysError("open a socket for", errno);
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (a.anyHost && a.ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) < 0) {
    int err = errno;
    ::close(fd);
    return sysError("bind to", err);
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    return sysError("listen on", err);
  }
  return fd;
}

}  // namespace

Result<int> listenOn(const std::string& address) {
  Result<HostPort> hp = splitHostPort(address);
  if (!hp) return hp.error();
  Result<int> port = parsePort(hp->port, address);
  if (!port) return port.error();
  Result<BindAddress> bind = bindAddress(hp->host, *port);
  if (!bind) return bind.error();
  return openListener(*bind, *port);
}

int boundPortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The kernel reports a listener's accept queue in its TCP info.
std::uint32_t queuedConnections(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

}  // namespace ferro
