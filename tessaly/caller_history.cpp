/*
 * Picks one caller's calls out of the call ring by comparing each record's fixed-width number
 * field with the given number. Records are read at fixed byte offsets, with four-byte values in
 * little-endian order and texts bounded by their field size.
 */
#include "tessaly/caller_history.h"

#include <cstring>

namespace tessaly {
namespace {

// strnlen stops at the field's size, so a field with no zero byte gives all `size` bytes and
// nothing beyond it.
std::string fieldText(const unsigned char* record, std::size_t offset, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(record + offset);
    return std::string(p, strnlen(p, size));
}

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

int callKind(unsigned cip) {
    if (cip == 17 || cip == 18) return 1;
    if (cip == 2 || cip == 3 || (cip >= 6 && cip <= 9) || (cip >= 19 && cip <= 25) || cip == 27 ||
        cip == 28)
        return 2;
    return 0;
}

std::vector<HistoryCall> callerHistory(const unsigned char* ring, int count, int head,
                                       const std::string& number) {
    std::vector<HistoryCall> calls;
    if (!ring || count <= 0 || head < 0 || head >= count) return calls;  // no walk past the ring
    // The walk starts just after the head and wraps; with count 4 and head 2 it visits 3, 0, 1.
    // With count 1 it visits nothing.
    for (int n = (head + 1) % count; n != head; n = (n + 1) % count) {
        const unsigned char* r = ring + std::size_t(n) * kCallRecordBytes;
        // A record whose first four bytes are zero is passed over, as is any record whose number
        // field differs from `number`.
        if (le32(r) == 0 || fieldText(r, 44, 25) != number) continue;
        calls.push_back({.arrival = le32(r + 20),
                         .to = fieldText(r, 119, 25),
                         .comment = fieldText(r, 194, 129),
                         .state = le32(r + 28),
                         .kind = callKind(unsigned(r[36] | r[37] << 8))});
    }
    return calls;
}

}  // namespace tessaly
