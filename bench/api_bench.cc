// Decoding and validating request bodies of POST /v1/known-ips: the work the
// endpoint does per item before the store is called.
#include <benchmark/benchmark.h>

#include <string>

#include "api/json_reader.h"
#include "core/byte_source.h"
#include "core/ip_address.h"

namespace {

// A body of n items, two in three IPv4 and one in three IPv6, as a mail
// system reporting its peers would send.
std::string makeBody(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    std::string ip = (i % 3 == 2)
                         ? "2001:DB8:0:" + std::to_string(i % 97) + "::" + std::to_string(i % 1000)
                         : "192.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    body += R"({"ip":")" + ip + R"(","scope":"mail","last_seen":"2024-05-01T10:00:00Z"})";
  }
  body += "]";
  return body;
}

void BM_DecodeAndValidate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string body = makeBody(n);
  for (auto _ : state) {
    ferro::StringSource src(body);
    auto items = ferro::decodeKnownIPs(src);
    if (!items) {
      state.SkipWithError("body refused");
      break;
    }
    std::size_t chars = 0;
    for (const auto& item : *items) {
      auto ip = ferro::parseIP(item.IP);
      if (ip) chars += ferro::canonicalText(*ip).size();
    }
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeAndValidate)->Arg(10000);

void BM_DecodeOnly(benchmark::State& state) {
  const std::string body = makeBody(10000);
  for (auto _ : state) {
    ferro::StringSource src(body);
    auto items = ferro::decodeKnownIPs(src);
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DecodeOnly);

}  // namespace

BENCHMARK_MAIN();
