// The compact listing of the store: its arena, the per-scope chunks of
// addresses and the sorting of the scopes.
#include "store/scope_listing.h"

#include <algorithm>
#include <cstring>
#include <new>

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

}  // namespace

void* ScopeListing::allocate(std::size_t size) {
  size = roundUp8(size);
  if (size > kSlab / 4) {
    slabs_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
    return slabs_.back().get();
  }
  if (size > freeBytes_) {
    slabs_.push_back(std::make_unique_for_overwrite<unsigned char[]>(kSlab));
    free_ = slabs_.back().get();
    freeBytes_ = kSlab;
  }
  void* p = free_;
  free_ += size;
  freeBytes_ -= size;
  return p;
}

ScopeListing::Chunk* ScopeListing::newChunk(std::size_t capacity) {
  return new (allocate(sizeof(Chunk) + capacity)) Chunk{nullptr, static_cast<uint32_t>(capacity), 0};
}

void ScopeListing::add(std::string_view ip, std::string_view scope) {
  auto it = index_.find(scope);
  if (it == index_.end()) {
    auto* name = static_cast<char*>(allocate(scope.size() + 1));
    if (!scope.empty()) std::memcpy(name, scope.data(), scope.size());
    Scope s{std::string_view(name, scope.size()), nullptr, nullptr};
    scopes_.push_back(s);
    it = index_.emplace(s.name, static_cast<uint32_t>(scopes_.size() - 1)).first;
  }
  Scope& s = scopes_[it->second];
  const std::size_t need = lengthPrefixBytes(ip.size()) + ip.size();
  if (s.tail == nullptr || s.tail->capacity - s.tail->used < need) {
    std::size_t capacity = s.tail == nullptr ? kFirstChunk : std::min<std::size_t>(kMaxChunk, 2 * s.tail->capacity);
    Chunk* c = newChunk(std::max(capacity, need));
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
  // The lookup table is needed only while rows come in.
  index_ = {};
  order_.resize(scopes_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [this](uint32_t a, uint32_t b) { return scopes_[a].name < scopes_[b].name; });
}

}  // namespace ferro
