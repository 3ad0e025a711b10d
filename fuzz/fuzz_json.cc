// Feeds arbitrary bodies to the known-IP JSON reader.  Properties: the
// result does not depend on how the body is chunked, and an accepted body
// was decided without ever reaching the end of the input (nothing after the
// first value is waited for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_reader.h"

namespace {

class CountingSource : public ferro::ByteSource {
 public:
  CountingSource(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  ferro::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (data_.empty()) {
      sawEnd = true;
      return std::size_t{0};
    }
    if (chunk_ != 0 && n > chunk_) n = chunk_;
    if (n > data_.size()) n = data_.size();
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }
  bool sawEnd = false;

 private:
  std::string_view data_;
  std::size_t chunk_;
};

std::string flatten(const ferro::KnownIPList& items) {
  std::string out;
  for (const auto& it : items) {
    for (const std::string* f : {&it.IP, &it.Scope, &it.LastSeen}) {
      out += std::to_string(f->size());
      out += ':';
      out += *f;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a third chunk size; the rest is the body.
  const std::size_t odd = 1 + data[0] % 32;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string want;
  bool accepted = false;
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, odd}) {
    CountingSource src(body, chunk);
    auto got = ferro::decodeKnownIPs(src);
    if (got.has_value() && src.sawEnd) abort();  // waited for bytes after the value
    std::string flat = got.has_value() ? flatten(*got) : std::string();
    if (chunk == 0) {
      accepted = got.has_value();
      want = flat;
    } else if (got.has_value() != accepted || flat != want) {
      abort();  // chunking changed the result
    }
  }
  return 0;
}
