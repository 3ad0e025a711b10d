// The request and response types shared by the HTTP server, the router, the
// access log and the endpoint.  They do not depend on any HTTP library.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_source.h"
#include "core/status.h"
#include "http/mapped_allocator.h"

namespace ferro {

// Header fields in the order set; names compare without regard to case.
class Headers {
 public:
  void Set(std::string_view name, std::string_view value);  // replaces all of that name
  void Del(std::string_view name);
  // Appends a field, keeping earlier ones of that name (a received header
  // block, whose size is bounded only by bytes, is filled in linear time).
  void Add(std::string_view name, std::string_view value);
  const std::string* Get(std::string_view name) const;  // first value, or null
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The header fields of a received request, in the order received.  A head
// may hold a quarter of a million fields within its byte limit, so the
// fields live packed in one buffer (each as its name and value lengths,
// then the name and value bytes), never as a pair of strings each: the
// block costs about what its head cost on the wire.  Names compare without
// regard to case.
class RequestHeaders {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  using Packed = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;
  class Iterator {
   public:
    Field operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    friend class RequestHeaders;
    Iterator(const Packed& packed, std::size_t at) : packed_(&packed), at_(at) {}
    const Packed* packed_;
    std::size_t at_;
  };

  void Add(std::string_view name, std::string_view value);
  std::optional<std::string_view> Get(std::string_view name) const;  // first value
  Iterator begin() const { return Iterator(packed_, 0); }
  Iterator end() const { return Iterator(packed_, packed_.size()); }
  // Gives back the room the block grew into while it was filled.
  void shrinkToFit() { packed_.shrink_to_fit(); }

 private:
  Packed packed_;
};

struct Request {
  std::string method;      // as sent
  std::string target;      // request target as sent
  std::string path;        // escaped path of the target (absolute form reduced)
  std::string rawQuery;    // text after the first "?", as sent
  bool hasQuery = false;   // the target contained a "?"
  std::string proto;       // "HTTP/1.1" as sent
  int versionMinor = 1;    // 0 for HTTP/1.0, 1 for HTTP/1.1
  std::string remoteAddr;  // peer as "192.0.2.7:53412" or "[::1]:53412"
  RequestHeaders header;
  ByteSource* body = nullptr;  // never null while a handler runs
};

// What a handler writes its answer through.  WriteHeader sends the status
// (once; later calls are ignored by the server); Write sends body bytes,
// sending status 200 first if no status was sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual Status Write(std::string_view bytes) = 0;
  virtual void WriteHeader(int code) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error response: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends the
// status and writes the message and a line feed.
void writePlainError(ResponseWriter& w, std::string_view message, int code);

}  // namespace ferro
