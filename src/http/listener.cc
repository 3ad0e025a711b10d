// The listening socket: listen-address parsing, resolution and the socket's
// options, bind and listen through Asio's resolver and acceptor; plus what
// the accept loop asks of it.
#include "http/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/errno_reason.h"
#include "core/quote.h"

namespace ferro {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
  constexpr std::string_view kBrackets =
      "an IPv6 host must be written in brackets, as in [::1]:8080";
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
  if (!port.empty() && port.size() <= 5 &&
      port.find_first_not_of("0123456789") == std::string_view::npos) {
    std::from_chars(port.data(), port.data() + port.size(), value);  // five digits cannot overflow
  }
  if (value < 0 || value > 65535) {
    return Error(fmt::format("invalid listen address {}: the port must be a number from 0 to 65535",
                             quote(address)));
  }
  return value;
}

// The endpoint to bind, and whether it stands for every address of the
// machine.
struct BindAddress {
  tcp::endpoint endpoint;
  bool anyHost = false;
};

// Why a host could not be resolved, in getaddrinfo's own words (Asio turns
// its codes into its own).
std::string resolveFailure(const boost::system::error_code& ec) {
  namespace err = asio::error;
  if (ec == err::host_not_found) return "no such host";
  int code = 0;
  if (ec == err::host_not_found_try_again)
    code = EAI_AGAIN;
  else if (ec == err::no_recovery)
    code = EAI_FAIL;
  else if (ec == err::no_memory)
    code = EAI_MEMORY;
  else if (ec == err::service_not_found)
    code = EAI_SERVICE;
  else if (ec == err::socket_type_not_supported)
    code = EAI_SOCKTYPE;
  else if (ec == err::address_family_not_supported)
    code = EAI_FAMILY;
  else
    return ec.message();
  return gai_strerror(code);
}

// An empty host is IPv6's any address (dual-stack once the socket says so);
// any other host is resolved, an IPv4 address of it preferred (listener.h).
Result<BindAddress> bindAddress(const std::string& host, int port) {
  const auto portNumber = static_cast<unsigned short>(port);
  if (host.empty()) return BindAddress{tcp::endpoint(tcp::v6(), portNumber), true};
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const tcp::resolver::results_type found = resolver.resolve(host, "", tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    return Error(fmt::format("cannot resolve the listen host {}: {}", quote(host),
                             ec ? resolveFailure(ec) : std::string("no such host")));
  }
  tcp::endpoint pick = found.begin()->endpoint();
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) {
      pick = entry.endpoint();
      break;
    }
  }
  pick.port(portNumber);
  return BindAddress{pick, false};
}

// The address as errors name it: ":port" for every address, else the
// address without an IPv6 zone and the port.
std::string endpointText(const BindAddress& a) {
  const asio::ip::address addr = a.endpoint.address();
  const unsigned short port = a.endpoint.port();
  if (a.anyHost) return fmt::format(":{}", port);
  if (addr.is_v4()) return fmt::format("{}:{}", addr.to_v4().to_string(), port);
  return fmt::format("[{}]:{}", asio::ip::address_v6(addr.to_v6().to_bytes()).to_string(), port);
}

// Opens the socket, binds it to `a` and listens; the descriptor.
Result<int> openListener(BindAddress a) {
  const std::string where = endpointText(a);
  auto sysError = [&](std::string_view what, int err) {
    return Error(fmt::format("cannot {} {}: {}", what, where, errnoReason(err)), err);
  };
  // The socket is made here, not by the acceptor: Asio's sockets are not
  // close-on-exec, and this one must be from its first instant (listener.h).
  int fd = ::socket(a.endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && a.anyHost && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all IPv4 addresses instead.
    a.endpoint = tcp::endpoint(tcp::v4(), a.endpoint.port());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return sysError("open a socket for", errno);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(a.endpoint.protocol(), fd, ec);  // from here on the acceptor closes it
  if (ec) {
    ::close(fd);
    return sysError("open a socket for", ec.value());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.anyHost && a.endpoint.protocol() == tcp::v6())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (acceptor.bind(a.endpoint, ec); ec) return sysError("bind to", ec.value());
  if (acceptor.listen(SOMAXCONN, ec); ec) return sysError("listen on", ec.value());
  const int listening = acceptor.release(ec);
  if (ec) return sysError("listen on", ec.value());
  return listening;
}

}  // namespace

Result<int> listenOn(const std::string& address) {
  Result<HostPort> hp = splitHostPort(address);
  if (!hp) return hp.error();
  Result<int> port = parsePort(hp->port, address);
  if (!port) return port.error();
  Result<BindAddress> bind = bindAddress(hp->host, *port);
  if (!bind) return bind.error();
  return openListener(*bind);
}

int boundPortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The kernel reports a listener's accept queue in its TCP info, which Asio
// does not reach.
std::uint32_t queuedConnections(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

}  // namespace ferro
