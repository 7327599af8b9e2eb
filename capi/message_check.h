// The CAPI layer's judgement of a received message before any handler sees it: which
// messages libcapi20's decoder can read at all, and whether what it decoded lies inside the
// message. Pure functions, no state, no lock.
//
// Guarantees: `Decodable` is false for every pair the decoder has no parameter list for (it
// would crash on them); `StructsInside` is false as soon as one decoded struct, its length
// field or its content reaches outside the message.
#pragma once

#include <capi20.h>

#include <cstddef>
#include <cstdint>

namespace capi {

// The pairs libcapi20's decoder has a parameter list for; it crashes on any other.
bool Decodable(uint8_t command, uint8_t subcommand);

// Every struct the decoder found in `m` lies inside the `length` bytes at `message`, the
// buffer it decoded.
bool StructsInside(const _cmsg& m, const unsigned char* message, size_t length);

}  // namespace capi
