// A pull stream of bytes, and one over bytes held in memory.
//
// The HTTP server hands a request body to its handler as a ByteSource; the
// JSON reader reads from one without knowing where the bytes come from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/status.h"

namespace ferro {

// read() returns the number of bytes placed in buf (0 only at the end of
// the stream), or an error when the stream cannot be read (for a request
// body: the client went away, the chunked framing is broken).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A ByteSource over bytes held in memory, which must outlive it; `chunk`
// caps each read (0 for no cap) so that callers meet short reads.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data, std::size_t chunk = 0)
      : data_(data), chunk_(chunk) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (chunk_ != 0) n = std::min(n, chunk_);
    n = std::min(n, data_.size());
    if (n > 0) std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

}  // namespace ferro
