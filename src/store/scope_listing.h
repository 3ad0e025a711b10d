// ScopeListing: every entry of the store grouped by scope, in a compact form
// for publishing runs over millions of entries.
//
// Addresses are appended one row at a time, in the order SQLite yields the
// rows; each scope keeps its addresses in that order.  The texts lie in
// chunks of one arena, each preceded by its length, so that an entry costs
// its text and a byte or two, not a heap string and a vector slot.  finish()
// sorts the scopes once, in ascending byte order; scope(i) then gives the
// i-th scope in that order.  Views handed out stay valid while the listing
// lives; a listing is moved, never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/length_prefix.h"

namespace ferro {

class ScopeListing {
 public:
  ScopeListing() = default;
  ScopeListing(ScopeListing&&) noexcept = default;
  ScopeListing& operator=(ScopeListing&&) noexcept = default;
  ScopeListing(const ScopeListing&) = delete;
  ScopeListing& operator=(const ScopeListing&) = delete;

  // Appends `ip` to the end of `scope`'s addresses, creating the scope at
  // its first address.  Both texts are copied.
  void add(std::string_view ip, std::string_view scope);

  // Sorts the scopes; call once, after the last add().
  void finish();

  std::size_t size() const { return scopes_.size(); }

  // The i-th scope in byte order (after finish()).
  std::string_view name(std::size_t i) const { return scopes_[order_[i]].name; }

  // Calls fn(std::string_view ip) for each address of the i-th scope, in row
  // order, while fn returns true.  Returns false when fn stopped it.
  template <typename Fn>
  bool forEachAddress(std::size_t i, Fn&& fn) const {
    for (const Chunk* c = scopes_[order_[i]].head; c != nullptr; c = c->next) {
      const unsigned char* p = c->data();
      const unsigned char* end = p + c->used;
      while (p < end) {
        std::size_t len = 0;
        p = readLengthPrefix(p, &len);
        if (!fn(std::string_view(reinterpret_cast<const char*>(p), len))) return false;
        p += len;
      }
    }
    return true;
  }

 private:
  // A run of length-prefixed address texts of one scope; the bytes follow
  // the header in the same allocation.
  struct Chunk {
    Chunk* next;
    uint32_t capacity;
    uint32_t used;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  };
  struct Scope {
    std::string_view name;  // in the arena
    Chunk* head;
    Chunk* tail;
  };

  // `size` bytes aligned for a Chunk, from the arena.
  void* allocate(std::size_t size);
  Chunk* newChunk(std::size_t capacity);

  std::vector<std::unique_ptr<unsigned char[]>> slabs_;
  unsigned char* free_ = nullptr;  // unused part of the newest slab
  std::size_t freeBytes_ = 0;
  std::vector<Scope> scopes_;                              // in order of first appearance
  std::unordered_map<std::string_view, uint32_t> index_;  // name -> position in scopes_
  std::vector<uint32_t> order_;                            // positions in byte order of the names
};

}  // namespace ferro
