// An allocator for buffers that grow large for one request and are freed
// when it ends (a request head, the read buffer behind it).
//
// Blocks of 64 KiB and more are mapped from the system on their own and
// unmapped when freed, so their pages go back at once.  From the general
// heap such a block, once freed, would stay resident in the thread's arena
// (and the growth steps that led to it with it): a connection that received
// one 1 MiB head would keep costing its peak long after.  Smaller blocks
// come from the heap as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ferro {

template <class T>
class MappedAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kMapFrom = 64 * 1024;  // bytes

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = bytes < kMapFrom ? std::malloc(bytes)
                               : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      std::free(p);
    } else {
      ::munmap(p, bytes);
    }
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ferro
