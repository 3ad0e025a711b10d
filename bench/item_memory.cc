// Peak resident memory of decoding one request body into its items, per
// item shape: what the endpoint holds between reading a body and storing
// its first item.  Each shape runs in a child process of its own, so memory
// freed by one shape cannot hide the next one's growth.
//
//   item_memory [MIB]    body size in MiB (default 6)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/json_reader.h"
#include "core/byte_source.h"
#include "core/ip_address.h"

namespace {

long statusKiB(const char* name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  }
  return -1;
}

std::string repeated(std::size_t size, const std::string& item) {
  std::string body = "[";
  while (body.size() < size) body.append(item).append(",");
  body.back() = ']';
  return body;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
  // Budget in bodies, plus 1 MiB.  The list is held in at most one body's
  // worth; the item being stored is unpacked on its own, into its decoded
  // text, which U+FFFD for each invalid byte makes three times as long:
  // that text is what the store is given, so it is the shape's floor.
  double budget = 2;
};

// In the child: builds the body, then decodes it and walks its items as the
// endpoint does, and prints the growth of the peak over what was resident
// before the decoding began.
int measure(const Shape& shape, std::size_t size) {
  const std::string body = shape.make(size);
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;
  if (!reset) {
    std::printf("%-34s cannot reset the peak (/proc/self/clear_refs)\n", shape.name);
    return 1;
  }
  const long before = statusKiB("VmRSS:");
  std::size_t items = 0;
  std::size_t valid = 0;
  {
    ferro::StringSource src(body);
    auto got = ferro::decodeKnownIPs(src);
    if (!got) {
      std::printf("%-34s refused: %s\n", shape.name, got.error().message().c_str());
      return 1;
    }
    for (const auto& item : *got) {
      ++items;
      if (ferro::parseIP(item.IP)) ++valid;
    }
  }
  const double grew = static_cast<double>(statusKiB("VmHWM:") - before);
  const double mib = static_cast<double>(body.size()) / (1 << 20);
  const double budget = shape.budget * mib + 1;
  std::printf(
      "%-34s %7.2f MiB body %9zu items  peak +%8.2f MiB  %5.2f x body  budget %7.2f MiB  %s\n",
      shape.name, mib, items, grew / 1024.0, grew / 1024.0 / mib, budget,
      grew / 1024.0 <= budget ? "ok" : "OVER");
  (void)valid;  // walked as the endpoint walks them
  return grew / 1024.0 <= budget ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 6) << 20;
  const std::vector<Shape> shapes = {
      {"tiny items [{},{},...]", [](std::size_t n) { return repeated(n, "{}"); }},
      {"nulls [null,null,...]", [](std::size_t n) { return repeated(n, "null"); }},
      {"small items (address, scope)",
       [](std::size_t n) { return repeated(n, R"({"ip":"192.0.2.1","scope":"mail"})"); }},
      {"large items (64 KiB scopes)",
       [](std::size_t n) {
         return repeated(n, R"({"ip":"192.0.2.1","scope":")" + std::string(65536, 's') + "\"}");
       }},
      {"one item filling the body",
       [](std::size_t n) {
         return R"([{"ip":"192.0.2.1","scope":")" + std::string(n, 's') + "\"}]";
       }},
      {"invalid UTF-8 (each byte U+FFFD)",
       [](std::size_t n) {
         return R"([{"ip":"192.0.2.1","scope":")" + std::string(n, '\xFF') + "\"}]";
       },
       4},
      {"deep nesting (9,000 levels)",
       [](std::size_t n) {
         return repeated(
             n, R"({"ip":"1","x":)" + std::string(9000, '[') + std::string(9000, ']') + "}");
       }},
  };
  int worst = 0;
  for (const Shape& shape : shapes) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const int rc = measure(shape, size);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) worst = 1;
  }
  return worst;
}
