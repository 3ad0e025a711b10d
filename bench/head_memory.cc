// Resident memory per connection while a request with a large head is being
// served: N connections each send a head of nearly the head limit and a
// Content-Length, but no body, so every handler sits in its body read with
// its request held.  Reported per connection, beside the budget of twice the
// head plus 64 KiB.  Two shapes: one field that fills the head, and the head
// filled with empty fields ("a:" lines, the most fields a head can hold).
// Each shape is best measured in a process of its own (what one run leaves
// in the allocator's free lists colours the next):
//   head_memory [N [one|empty]]     (default 20 connections, both shapes)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "bench_net.h"
#include "core/logger.h"
#include "http/access_log.h"
#include "http/http_server.h"
#include "http/http_session.h"
#include "http/router.h"

using namespace ferro;
using ferro::bench::residentKiB;

namespace {

// A POST head of at most kHeaderLimit bytes whose fill is `unit` repeated
// (or one field taking the rest when `unit` is empty).
std::string bigHead(const std::string& unit) {
  std::string head = "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n";
  const std::size_t room = kHeaderLimit - head.size() - 2;
  if (unit.empty()) {
    head += "X-Big: " + std::string(room - 9, 'b') + "\r\n";
  } else {
    for (std::size_t n = 0; n + unit.size() <= room; n += unit.size()) head += unit;
  }
  return head + "\r\n";
}

std::atomic<int> waiting{0};

// Holds its request until the client goes: reads the body to its end.
void readBody(ResponseWriter& w, Request& r) {
  waiting++;
  char buf[512];
  for (;;) {
    Result<std::size_t> n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  waiting--;
  w.WriteHeader(200);
}

}  // namespace

int main(int argc, char** argv) {
  bench::raiseFdLimit();
  logger().threshold = LogLevel::kError;
  const int conns = argc > 1 ? std::atoi(argv[1]) : 20;

  std::promise<int> bound;
  ServerOptions opts;
  opts.boundPort = [&](int p) { bound.set_value(p); };
  RunningServer run = runServer("127.0.0.1:0", withAccessLog(newRouter(readBody)), opts);
  const int port = bound.get_future().get();

  struct Shape {
    const char* name;
    std::string head;
  };
  const Shape shapes[] = {{"one field", bigHead("")}, {"empty fields", bigHead("a:\r\n")}};
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Shape& s : shapes) {
    if (!only.empty() && only != std::string(s.name).substr(0, only.size())) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = residentKiB();
    std::vector<int> fds;
    for (int i = 0; i < conns; i++) {
      int fd = bench::connectTo(port);
      if (fd < 0 ||
          write(fd, s.head.data(), s.head.size()) != static_cast<ssize_t>(s.head.size())) {
        std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
        return 1;
      }
      fds.push_back(fd);
    }
    while (waiting.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = residentKiB();
    const double per = static_cast<double>(after - before) / conns;
    const double budget = (2.0 * static_cast<double>(s.head.size()) + 65536) / 1024;
    std::printf(
        "%-12s head %zu bytes, %d connections: +%ld KiB, %.0f KiB per connection "
        "(budget 2*head + 64 KiB = %.0f KiB, %s)\n",
        s.name, s.head.size(), conns, after - before, per, budget,
        per <= budget ? "within" : "OVER");
    for (int fd : fds) close(fd);
    while (waiting.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)run.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
