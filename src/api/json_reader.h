// Reader for the request body of POST /v1/known-ips.
//
// Reads exactly one JSON value from a byte stream and stops there: once the
// value is complete no further byte is requested, so a client that keeps its
// connection open after the body is never waited for.  Leading whitespace
// (space, tab, LF, CR) is skipped; what follows the value is never examined.
//
// The value must be an array of objects or nulls, or null (no items).  Keys
// "ip", "scope" and "last_seen" are matched exactly or under Unicode simple
// case folding; their values must be strings or null (null keeps the field);
// the last member wins.  Other members are skipped whatever they hold, but
// must still be valid JSON.  Strings decode the JSON escapes; an unpaired
// surrogate escape and every byte of invalid UTF-8 become U+FFFD.
//
// Refusal is all-or-nothing: a syntax error, a truncated or unreadable body,
// a byte-order mark, a raw control character in a string, nesting deeper
// than 10000 arrays/objects (the top-level array counts) or a value of the
// wrong type refuses the whole body, and no item is returned.
//
// The decoded items are held packed (KnownIPList): a body of B bytes holds
// at most about B bytes of items, whatever their shape, so a list of
// millions of tiny items costs no more than its text.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

#include "core/byte_source.h"
#include "core/growing_buffer.h"
#include "core/status.h"

namespace ferro {

struct V1KnownIP {
  std::string IP;
  std::string Scope;
  std::string LastSeen;  // decoded and never used
};

// The decoded items of one body, in their order, packed one after the other
// in one buffer.  Each item is unpacked as the iteration reaches it, into
// the iterator's own V1KnownIP, so a reference to it lasts until the
// iterator moves on.
class KnownIPList {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = V1KnownIP;
    using difference_type = std::ptrdiff_t;
    using pointer = const V1KnownIP*;
    using reference = const V1KnownIP&;

    Iterator() = default;
    const V1KnownIP& operator*() const { return item_; }
    const V1KnownIP* operator->() const { return &item_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class KnownIPList;
    Iterator(const KnownIPList* list, std::size_t at);
    void unpack();

    const KnownIPList* list_ = nullptr;
    std::size_t at_ = 0;    // offset of the current item in the packed bytes
    std::size_t next_ = 0;  // offset of the item after it
    V1KnownIP item_;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes the packed items take.
  std::size_t packedBytes() const { return bytes_.size(); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, bytes_.size()); }

 private:
  friend class KnownIPListWriter;  // the body reader's side (json_reader.cc)
  GrowingBuffer bytes_;
  std::size_t count_ = 0;
};

// The items of the first JSON value of `body` (null gives no items), or an
// error when the value is refused.  The whole value is read and checked
// before the list is returned.
Result<KnownIPList> decodeKnownIPs(ByteSource& body);

}  // namespace ferro
