// Duration parsing and printing, quoting, and one log line written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/logger.h"
#include "core/quote.h"
#include "service/config.h"

namespace {

void BM_ParseDuration(benchmark::State& state) {
  const char* inputs[] = {"7d", "1h30m15s", "1.5h", "2562047h47m16.854775807s", "5x"};
  const char* text = inputs[state.range(0)];
  for (auto _ : state) {
    auto r = ferro::parseDuration(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_ParseDuration)->DenseRange(0, 4);

void BM_FormatDuration(benchmark::State& state) {
  ferro::Duration d{604'800'000'000'000 + 123'456'789};
  for (auto _ : state) benchmark::DoNotOptimize(ferro::formatDuration(d));
}
BENCHMARK(BM_FormatDuration);

void BM_ParseInt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ferro::parseInt("0x1F90"));
}
BENCHMARK(BM_ParseInt);

void BM_Quote(benchmark::State& state) {
  const std::string text = "scope-\xc3\xa9t\xc3\xa9\t\"x\"\xff 2001:db8::1";
  for (auto _ : state) benchmark::DoNotOptimize(ferro::quote(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Quote);

// One INFO line with the access-log's kind of arguments, formatted and
// written with one write(2) to /dev/null.
void BM_LogLine(benchmark::State& state) {
  // Every thread points the writer at the same descriptor; it stays there
  // for the rest of the run.
  static const int devNull = open("/dev/null", O_WRONLY);
  auto& log = ferro::logger();
  log.writer.setFd(devNull);
  for (auto _ : state) {
    log.Infof("{} {} {} {} {} {}", "127.0.0.1:53422", "POST", "/v1/known-ips", 200, 1234,
              "curl/8.0");
  }
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(2);

// A message below the threshold costs a comparison only.
void BM_LogLineDropped(benchmark::State& state) {
  auto& log = ferro::logger();
  log.threshold = ferro::LogLevel::kInfo;
  for (auto _ : state) log.Debugf("{} {}", "dropped", 1);
}
BENCHMARK(BM_LogLineDropped);

}  // namespace

BENCHMARK_MAIN();
