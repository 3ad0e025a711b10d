// A server for load tests: the real router, access log and endpoint (over a
// throw-away database) on 127.0.0.1:<port>, logging to /dev/null.  Runs for
// the given number of seconds, then shuts down.
//   http_bench_server PORT SECONDS DBDIR
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/known_ip_api.h"
#include "core/logger.h"
#include "http/access_log.h"
#include "http/http_server.h"
#include "http/router.h"
#include "store/store.h"

using namespace ferro;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SECONDS DBDIR\n", argv[0]);
    return 2;
  }
  int devnull = open("/dev/null", O_WRONLY);
  logger().writer.setFd(devnull);
  defaultWriter().setFd(devnull);
  auto store = Store::openStore(std::string(argv[3]) + "/bench.db",
                                Duration{7 * 24 * 3600 * kSecond.ns}, [](Store&) { return Ok(); });
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  Api a{**store};
  RunningServer run =
      runServer(std::string("127.0.0.1:") + argv[1], withAccessLog(newRouter(knownIPHandler(a))));
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  (void)run.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  (void)(*store)->Close();
  return 0;
}
