// Request and response types shared by the endpoint and the HTTP server:
// header fields and the plain-text error response.
#include "http/http_types.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/length_prefix.h"

namespace ferro {

// Set drops every field of that name, in any case, before appending, so Get afterwards finds only
// the new value.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

// The pointer points into items_, so a later Set, Add or Del may leave it dangling.
const std::string* Headers::Get(std::string_view name) const {
  for (const auto& kv : items_) {
    if (equalFold(kv.first, name)) return &kv.second;
  }
  return nullptr;
}

namespace {

// Each length takes the shared prefix (core/length_prefix.h): an empty
// field costs two bytes.
using Packed = RequestHeaders::Packed;

void putLength(Packed& out, std::size_t n) {
  // Sized for the largest possible length, so any prefix fits; only the bytes writeLengthPrefix
  // used are appended.
  unsigned char buf[lengthPrefixBytes(~std::size_t{0})];
  const unsigned char* end = writeLengthPrefix(buf, n);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

std::size_t getLength(const Packed& in, std::size_t& at) {
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + at;
  // Advances `at` past the prefix just read, so two calls in a row step over a field's name and
  // value lengths.
  at += static_cast<std::size_t>(readLengthPrefix(p, &n) - p);
  return n;
}

}  // namespace

void RequestHeaders::Add(std::string_view name, std::string_view value) {
  // The order (name length, value length, name bytes, value bytes) is the layout that operator*
  // and operator++ decode, e.g. "Host: a" packs as prefix 4, prefix 1, "Hosta".
  putLength(packed_, name.size());
  putLength(packed_, value.size());
  packed_.append(name).append(value);
}

RequestHeaders::Field RequestHeaders::Iterator::operator*() const {
  // Decodes on a copy, so dereferencing leaves the iterator in place; the views last until an Add
  // reallocates packed_.
  std::size_t at = at_;
  const std::size_t nameSize = getLength(*packed_, at);
  const std::size_t valueSize = getLength(*packed_, at);
  std::string_view rest(packed_->data(), packed_->size());
  return {rest.substr(at, nameSize), rest.substr(at + nameSize, valueSize)};
}

RequestHeaders::Iterator& RequestHeaders::Iterator::operator++() {
  const std::size_t nameSize = getLength(*packed_, at_);
  const std::size_t valueSize = getLength(*packed_, at_);
  // Lands on the next field's first prefix, or on packed_.size(), which equals end().
  at_ += nameSize + valueSize;
  return *this;
}

std::optional<std::string_view> RequestHeaders::Get(std::string_view name) const {
  for (Field f : *this) {
    if (equalFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

void writePlainError(ResponseWriter& w, std::string_view message, int code) {
  Headers& h = w.Header();
  // The old length would no longer match this body, and headers must change before WriteHeader
  // sends them.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace ferro
