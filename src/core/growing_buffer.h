// A byte buffer that grows without ever holding two copies of a large
// content.
//
// Up to kHeapPart bytes it lives on the heap, where memory that earlier
// requests freed is reused without new page faults (a small body costs no
// system call; growing it may copy, at most kHeapPart bytes).  Beyond that
// it moves once into an anonymous mapping of its own, which mremap(2)
// enlarges in place or moves by its page tables.  So a large buffer of n
// bytes costs about n bytes of resident memory however it grew (capacity
// not written yet is address space, not memory), and its pages go back to
// the system the moment it is freed.  Running out of memory throws
// std::bad_alloc, as the standard containers do.
#pragma once

#include <cstddef>
#include <cstring>

namespace ferro {

class GrowingBuffer {
 public:
  // The largest size kept on the heap.
  static constexpr std::size_t kHeapPart = 512 * 1024;

  GrowingBuffer() = default;
  ~GrowingBuffer() { release(); }
  GrowingBuffer(GrowingBuffer&& other) noexcept { take(other); }
  GrowingBuffer& operator=(GrowingBuffer&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Makes the buffer n bytes longer and returns where those bytes begin
  // (their content is unset); valid until the buffer grows again.
  char* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(const char* p, std::size_t n) {
    if (n > 0) std::memcpy(extend(n), p, n);
  }
  void push_back(char c) { *extend(1) = c; }
  // Drops the bytes from offset n on (n <= size()).
  void truncate(std::size_t n) { size_ = n; }

 private:
  void grow(std::size_t more);
  void release() noexcept;
  void take(GrowingBuffer& other) noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace ferro
