// The growing buffer: heap growth for small sizes, then one anonymous
// mapping enlarged by mremap(2).
#include "core/growing_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace ferro {

namespace {

std::size_t roundToPages(std::size_t n) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages; with 4096-byte pages, 5000 becomes 8192.
  return (n + page - 1) / page * page;
}

}  // namespace

void GrowingBuffer::grow(std::size_t more) {
  // Bounding need by SIZE_MAX / 4 keeps size_ + more from wrapping.
  if (more > SIZE_MAX / 4 - size_) throw std::bad_alloc();
  const std::size_t need = size_ + more;
  if (need <= kHeapPart) {
    const std::size_t capacity =
        std::min(kHeapPart, std::max({need, capacity_ * 2, std::size_t{256}}));
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return;
  }
  // Doubling costs address space only: pages not written are never resident.
  const std::size_t capacity = roundToPages(std::max(need, capacity_ * 2));
  void* p;
  if (mapped_) {
    p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // The heap content is copied into the mapping once, on the switch; afterwards mremap moves
    // pages, never bytes.
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

void GrowingBuffer::release() noexcept {
  // mapped_ picks munmap or free to match how data_ was obtained.
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void GrowingBuffer::take(GrowingBuffer& other) noexcept {
  // other is left empty, so its destructor frees nothing; operator= releases this buffer before
  // calling here.
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  mapped_ = std::exchange(other.mapped_, false);
}

}  // namespace ferro
