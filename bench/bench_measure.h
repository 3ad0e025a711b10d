// Measurements shared by the benchmarks: a process's resident memory and the
// latency figures of timed calls.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ferro::bench {

// VmRSS of process `pid` (0: this process) in KiB, or -1 when unreadable.
inline long residentKiB(pid_t pid = 0) {
  const std::string path =
      pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  char line[256];
  long kib = -1;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

// One timed call: when it started, how long it took, whether it succeeded.
struct Sample {
  std::chrono::steady_clock::time_point start;
  double ms;
  bool ok;
};

struct Latency {
  long n = 0, failed = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// Latency of the samples whose call overlapped [from, to).
inline Latency latency(const std::vector<Sample>& samples,
                       std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  Latency s;
  for (const Sample& x : samples) {
    const auto end = x.start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(x.ms));
    if (end < from || x.start >= to) continue;
    ms.push_back(x.ms);
    if (!x.ok) ++s.failed;
  }
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.n = static_cast<long>(ms.size());
  s.p50 = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  s.max = ms.back();
  return s;
}

}  // namespace ferro::bench
