// What the block layer (index_block.cpp) and the tag layer (index_tag.cpp) share:
// the key comparisons, written inline because a seek runs them a few dozen times,
// and taking a block record; not for use elsewhere.
#pragma once

#include "xbase/index.h"
#include "xbase/byte_fields.h"
#include "xbase/decimal_keys.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace index4blocks {

// Bytes compared as unsigned, eight at a time: keys are short and this runs
// a few dozen times a seek, where a library call costs more than the work.
inline int bytesCmp(const void* a, const void* b, size_t len) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; len >= 8; len -= 8, x += 8, y += 8) {
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u == v) continue;
    // Byte order decides: the first byte must weigh most whatever the host's order.
    if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap64(u), v = __builtin_bswap64(v);
    return u < v ? -1 : 1;
  }
  for (; len > 0; --len, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}
inline int cmpC(const void* a, const void* b, size_t len) { return bytesCmp(a, b, len); }
inline int cmpCdesc(const void* a, const void* b, size_t len) { return -bytesCmp(a, b, len); }
inline int cmpN(const void* a, const void* b, size_t) {
  return c4bcdCmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
inline int cmpNdesc(const void* a, const void* b, size_t len) { return -cmpN(a, b, len); }
inline int cmpD(const void* a, const void* b, size_t) {
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (std::fabs(x - y) <= 1e-13) return 0;
  return x > y ? 2 : -1;
}
inline int cmpDdesc(const void* a, const void* b, size_t len) { return -cmpD(a, b, len); }

inline void setK(B4BLOCK* b, int k) { xbase_bytes::put32(b->data, static_cast<uint32_t>(k)); }

// A block record and its image; `wholeImage` false: the caller reads the
// block over it, and only the slack past the block is cleared.
B4BLOCK* takeBlock(TAG4* t, int32_t fileBlock, bool wholeImage);

} // namespace index4blocks
