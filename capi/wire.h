// Little-endian words and CAPI structs as they lie in a message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capi {

inline uint16_t Le16(const unsigned char* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A struct's bytes with its length field: one byte, or 0xFF and a word for the long form.
// The caller has checked that the length field itself is there.
inline size_t StructSize(const unsigned char* s) {
    return s[0] == 0xFF ? 3 + size_t(Le16(s + 1)) : 1 + size_t(s[0]);
}

}  // namespace capi
