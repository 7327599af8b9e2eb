// The caller form's history: one caller's calls picked out of the program's call ring, apart
// from the list that shows them. The ring is the program's memory, read only; the walk never
// leaves the ring's `count` records and never reads past a text field's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {

// Bytes of one record of the call ring.
inline constexpr std::size_t kCallRecordBytes = 583;

struct HistoryCall {
    std::uint32_t arrival = 0;  // seconds since 1 January 1901
    std::string to;             // the called number
    std::string comment;
    std::uint32_t state = 0;
    int kind = 0;  // 0 voice, 1 fax, 2 data
};

// The kind of call a CIP value names.
int callKind(unsigned cip);

// The calls from `number` in `ring` (`count` records, the slot at `head` next to be taken),
// oldest first; the head's slot is never read. A head outside the ring gives none.
std::vector<HistoryCall> callerHistory(const unsigned char* ring, int count, int head,
                                       const std::string& number);

}  // namespace tessaly
