// The one length prefix of the packed byte runs (request header fields,
// the scope listing's address texts): a length written 7 bits a byte, low
// bits first, the top bit saying that another byte follows.  A length below
// 128 costs one byte.
//
// The reader trusts its input: it reads only what the writer of the same
// buffer wrote, never bytes from outside.
#pragma once

#include <cstddef>

namespace ferro {

// How many bytes the prefix of `len` takes.
constexpr std::size_t lengthPrefixBytes(std::size_t len) {
  std::size_t n = 1;
  while (len >= 0x80) {
    len >>= 7;
    ++n;
  }
  return n;
}

// Writes the prefix of `len` at p (lengthPrefixBytes(len) bytes); returns
// the byte after it.
inline unsigned char* writeLengthPrefix(unsigned char* p, std::size_t len) {
  while (len >= 0x80) {
    *p++ = static_cast<unsigned char>(len | 0x80);
    len >>= 7;
  }
  *p++ = static_cast<unsigned char>(len);
  return p;
}

// Reads the prefix at p into *len; returns the byte after it.
inline const unsigned char* readLengthPrefix(const unsigned char* p, std::size_t* len) {
  std::size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  *len = v;
  return p;
}

}  // namespace ferro
