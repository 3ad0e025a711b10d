// Raw bytes through the server's own HTTP session (parser, head checks,
// body reader, answers, keep-alive), the router and the access log, over an
// in-memory stream instead of a socket.  The first input byte sets how many
// bytes each read delivers, so requests also arrive split at every point.
// Every input must end the session, never crash or hang it.  The seeds
// (each led by its read-size byte) cover pipelined requests, chunked bodies
// with extensions and trailers, transfer codings, folded fields and odd
// Host values, so mutations start from the framing paths.
#include <fcntl.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logger.h"
#include "http/access_log.h"
#include "http/beast_http.h"
#include "http/http_session.h"
#include "http/router.h"

using namespace ferro;

namespace {

// Reads the body in odd-sized pieces, as the endpoint's reader might.
void readAll(ResponseWriter& w, Request& r) {
  char buf[113];
  for (;;) {
    Result<std::size_t> n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  w.WriteHeader(200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Handler handler = [] {
    int devnull = open("/dev/null", O_WRONLY);
    logger().writer.setFd(devnull);
    defaultWriter().setFd(devnull);
    return withAccessLog(newRouter(readAll));
  }();
  if (size == 0) return 0;
  const std::size_t readSize = 1 + data[0] % 64 * (data[0] >= 192 ? 4096 : 1);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  boost::asio::io_context ioc;
  boost::beast::test::stream server(ioc, input);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  server.read_size(readSize);
  client.close();  // the input is all the client sends
  StreamRef<boost::beast::test::stream> stream(server);
  SessionControl control;
  (void)serveSession(stream, handler, control, "192.0.2.7:1");
  // Whatever was answered must start with a status line.
  std::string out = client.str();
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  return 0;
}
