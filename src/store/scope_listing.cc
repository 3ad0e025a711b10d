// The compact listing of the store: its arena, the per-scope chunks of
// addresses, the sorting of the scopes and the walk over one scope.
#include "store/scope_listing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/length_prefix.h"

namespace ferro {

namespace {

// A scope's first chunk is small, so that a listing of many small scopes
// stays small; each next one doubles up to kMaxChunk, so that a scope of a
// million addresses is a few hundred chunks.  An address longer than that
// gets a chunk of its own size.
constexpr std::size_t kFirstChunk = 48;
constexpr std::size_t kMaxChunk = 2048;
// Chunks come from slabs of this size; a larger request gets its own.
constexpr std::size_t kSlab = 1 << 20;

constexpr std::size_t roundUp8(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

// A run of address texts of one scope, each preceded by its length
// (core/length_prefix.h); the bytes follow the header in the same
// allocation.
struct Chunk {
  Chunk* next;
  uint32_t capacity;
  uint32_t used;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

}  // namespace

// The texts lie in chunks carved from a few large slabs, so that an entry
// costs its text and its length prefix.
struct ScopeListing::Arena {
  struct Scope {
    std::string_view name;  // in the arena
    Chunk* head;
    Chunk* tail;
  };

  // `size` bytes aligned for a Chunk.
  void* allocate(std::size_t size);
  Chunk* newChunk(std::size_t capacity);

  std::vector<std::unique_ptr<unsigned char[]>> slabs;
  unsigned char* freeSpace = nullptr;  // unused part of the newest slab
  std::size_t freeBytes = 0;
  std::vector<Scope> scopes;                             // in order of first appearance
  std::unordered_map<std::string_view, uint32_t> index;  // name -> position in scopes
  std::vector<uint32_t> order;                           // positions in byte order of the names
};

void* ScopeListing::Arena::allocate(std::size_t size) {
  size = roundUp8(size);
  if (size > kSlab / 4) {
    slabs.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
    return slabs.back().get();
  }
  if (size > freeBytes) {
    slabs.push_back(std::make_unique_for_overwrite<unsigned char[]>(kSlab));
    freeSpace = slabs.back().get();
    freeBytes = kSlab;
  }
  void* p = freeSpace;
  freeSpace += size;
  freeBytes -= size;
  return p;
}

Chunk* ScopeListing::Arena::newChunk(std::size_t capacity) {
  return new (allocate(sizeof(Chunk) + capacity))
      Chunk{nullptr, static_cast<uint32_t>(capacity), 0};
}

ScopeListing::ScopeListing() : arena_(std::make_unique<Arena>()) {}
ScopeListing::~ScopeListing() = default;
ScopeListing::ScopeListing(ScopeListing&&) noexcept = default;
ScopeListing& ScopeListing::operator=(ScopeListing&&) noexcept = default;

void ScopeListing::add(std::string_view ip, std::string_view scope) {
  Arena& a = *arena_;
  auto it = a.index.find(scope);
  if (it == a.index.end()) {
    auto* name = static_cast<char*>(a.allocate(scope.size() + 1));
    if (!scope.empty()) std::memcpy(name, scope.data(), scope.size());
    Arena::Scope s{std::string_view(name, scope.size()), nullptr, nullptr};
    a.scopes.push_back(s);
    it = a.index.emplace(s.name, static_cast<uint32_t>(a.scopes.size() - 1)).first;
  }
  Arena::Scope& s = a.scopes[it->second];
  const std::size_t need = lengthPrefixBytes(ip.size()) + ip.size();
  if (s.tail == nullptr || s.tail->capacity - s.tail->used < need) {
    std::size_t capacity =
        s.tail == nullptr ? kFirstChunk : std::min<std::size_t>(kMaxChunk, 2 * s.tail->capacity);
    Chunk* c = a.newChunk(std::max(capacity, need));
    if (s.tail == nullptr) {
      s.head = c;
    } else {
      s.tail->next = c;
    }
    s.tail = c;
  }
  unsigned char* p = writeLengthPrefix(s.tail->data() + s.tail->used, ip.size());
  if (!ip.empty()) std::memcpy(p, ip.data(), ip.size());
  s.tail->used += static_cast<uint32_t>(need);
}

void ScopeListing::finish() {
  Arena& a = *arena_;
  // The lookup table is needed only while rows come in.
  a.index = {};
  a.order.resize(a.scopes.size());
  for (uint32_t i = 0; i < a.order.size(); ++i) a.order[i] = i;
  std::sort(a.order.begin(), a.order.end(),
            [&a](uint32_t x, uint32_t y) { return a.scopes[x].name < a.scopes[y].name; });
}

std::size_t ScopeListing::size() const { return arena_->scopes.size(); }

std::string_view ScopeListing::name(std::size_t i) const {
  return arena_->scopes[arena_->order[i]].name;
}

bool ScopeListing::visitAddresses(std::size_t i, AddressVisitor visit, void* callable) const {
  for (const Chunk* c = arena_->scopes[arena_->order[i]].head; c != nullptr; c = c->next) {
    const unsigned char* p = c->data();
    const unsigned char* end = p + c->used;
    while (p < end) {
      std::size_t len = 0;
      p = readLengthPrefix(p, &len);
      if (!visit(callable, std::string_view(reinterpret_cast<const char*>(p), len))) return false;
      p += len;
    }
  }
  return true;
}

}  // namespace ferro
