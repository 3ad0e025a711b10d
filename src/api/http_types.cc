// Request and response types shared by the endpoint and the HTTP server:
// header fields, in-memory body sources and the plain-text error response.
#include "api/http_types.h"

#include <algorithm>
#include <cstring>

#include "core/ascii.h"

namespace ferro {

// Removes every field of that name in any letter case, then appends one, so Get finds the new
// value.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  items_.emplace_back(std::string(name), std::string(value));
}

// Earlier fields of the name stay; Get returns the first one added.
void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

// The first match in insertion order; the pointer lasts only until items_ next changes.
const std::string* Headers::Get(std::string_view name) const {
  for (const auto& kv : items_) {
    if (equalFold(kv.first, name)) return &kv.second;
  }
  return nullptr;
}

Result<std::size_t> StringSource::read(char* buf, std::size_t n) {
  // chunk_ 0 means no cap. With chunk_ 3, n 10 and 5 bytes left, 3 bytes are copied; once data_ is
  // empty every read returns 0.
  if (chunk_ != 0) n = std::min(n, chunk_);
  n = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

void writePlainError(ResponseWriter& w, std::string_view message, int code) {
  Headers& h = w.Header();
  // A length set earlier would not match this body, so it is removed.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  // The body is the message plus a line feed.
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace ferro
