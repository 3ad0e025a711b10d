// Resident memory of the real binary 10 s after one large request, while
// idle keep-alive connections stay open (a pooled client, or an idle
// attacker): what the allocator keeps of the memory the request used.
// For 1 and for 100 idle connections, one service each:
//   1. one item whose "last_seen" text is the whole body (MIB MiB);
//   2. MIB MiB of small items whose address is invalid (skipped).
//   large_request_memory BINARY [PORT] [MIB]   (MIB default 128)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "bench_net.h"

using ferro::bench::residentKiB;

namespace {

// Sends until every byte is out, resuming after partial sends; MSG_NOSIGNAL makes a closed peer
// give an error here instead of raising SIGPIPE, and any zero or negative return gives false.
bool sendAll(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer without a body; true when it is a 200.
bool readAnswer(int fd) {
  // Appends reads until the blank line ending the headers appears, so a status line split across
  // reads still matches; any bytes after the headers are dropped.
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 200 ", 0) == 0;
}

// No Connection header is sent, so under HTTP/1.1 the service keeps the connection open after
// answering.
std::string post(const std::string& body) {
  return "POST /v1/known-ips HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The child moves into the scratch directory so that the service starts there, and sends its
// stderr to /dev/null; exit code 127 marks a failed chdir or exec, and the parent gets the pid
// back without waiting.
pid_t startService(const char* binary, const char* dir, int port) {
  const std::string portText = std::to_string(port);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(binary, binary, "-port", portText.c_str(), "-log-level", "error",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

struct Shape {
  const char* name;
  std::string request;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: large_request_memory BINARY [PORT] [MIB]\n");
    return 2;
  }
  ferro::bench::raiseFdLimit();
  char* binary = realpath(argv[1], nullptr);
  if (binary == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  const int port = argc > 2 ? std::atoi(argv[2]) : 28492;
  // MIB is shifted into bytes: the default 128 gives 128 << 20 = 134217728.
  const std::size_t size = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 128) << 20;

  std::vector<Shape> shapes;
  shapes.push_back(
      {"one item, last_seen filling the body",
       post(R"([{"ip":"192.0.2.1","scope":"a","last_seen":")" + std::string(size, 'x') + "\"}]")});
  {
    // Items are appended with a trailing comma until the body reaches at least size bytes, so it
    // can overshoot by up to one item.
    std::string body = "[";
    while (body.size() < size) body += R"({"ip":"x","scope":"a"},)";
    // The final comma becomes the closing bracket, which keeps the array valid JSON.
    body.back() = ']';
    shapes.push_back({"small items, address invalid", post(body)});
  }

  for (int idle : {1, 100}) {
    // Each idle count gets a fresh directory and service, so the second service starts with none
    // of the first one's state.
    char dir[] = "/tmp/large_request_memory.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const pid_t pid = startService(binary, dir, port);
    int probe = -1;
    // Polls up to 2000 times at 10 ms, about 20 s, until the service accepts a connection.
    for (int i = 0; i < 2000 && (probe = ferro::bench::connectTo(port)) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (probe < 0) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    close(probe);
    std::vector<int> idleFds;
    const std::string small = post(R"([{"ip":"192.0.2.2","scope":"a"}])");
    // Each idle connection is served once, so it is known to be live, and then left open with no
    // further traffic.
    for (int i = 0; i < idle; ++i) {
      const int fd = ferro::bench::connectTo(port);
      if (fd < 0 || !sendAll(fd, small) || !readAnswer(fd)) {
        std::fprintf(stderr, "an idle connection was not served\n");
        return 1;
      }
      idleFds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%3d idle connections: resident at start %7ld KiB\n", idle, residentKiB(pid));
    for (const Shape& shape : shapes) {
      const int fd = ferro::bench::connectTo(port);
      // A failed send or answer still leaves the memory reading in place; it is only flagged in
      // the printed line.
      const bool ok = fd >= 0 && sendAll(fd, shape.request) && readAnswer(fd);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      // The >> 20 truncates to whole MiB, so a 128 MiB body plus its headers prints as 128.
      std::printf("%3d idle connections: 10 s after %4zu MiB, %-38s resident %7ld KiB%s\n", idle,
                  shape.request.size() >> 20, shape.name, residentKiB(pid),
                  ok ? "" : " (not answered 200)");
      std::fflush(stdout);
    }
    // Idle connections are closed before SIGTERM, and waitpid reaps the service before its
    // directory is removed.
    for (int fd : idleFds) close(fd);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string rm = std::string("rm -rf ") + dir;
    (void)!std::system(rm.c_str());
  }
  return 0;
}
