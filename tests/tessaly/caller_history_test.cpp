// One caller's calls picked out of the call ring, without the form's list.
#include "tessaly/caller_history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Size in bytes of one call record; slots lie back to back in the flat buffer, so slot n starts at
// n * 583 (slot 2 at 1166).
constexpr std::size_t kRecord = 583;

// Stores v little-endian, low byte first, so 0x01020304 lands as the bytes 04 03 02 01.
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// A call record: id at 0, arrival at 20, state at 28, CIP at 36, caller at 44, called
// number at 119, comment at 194.
void putCall(std::vector<unsigned char>& ring, int slot, std::uint32_t id, const char* caller,
             std::uint32_t arrival = 0, const char* to = "", std::uint16_t cip = 1) {
    // The ring must already hold at least slot + 1 records, because every write below goes
    // straight into it.
    unsigned char* r = ring.data() + std::size_t(slot) * kRecord;
    put32(r, id);
    put32(r + 20, arrival);
    // Every record gets state 3, so a test can check that the state is carried into the history.
    put32(r + 28, 3);
    // The CIP is stored as two little-endian bytes, so a value above 255 keeps its high byte.
    r[36] = std::uint8_t(cip);
    r[37] = std::uint8_t(cip >> 8);
    // Strings are copied without a terminator and rely on the zero-filled vector to end them; the
    // caller field has 75 bytes before the called number at 119.
    std::memcpy(r + 44, caller, std::strlen(caller));
    std::memcpy(r + 119, to, std::strlen(to));
    std::memcpy(r + 194, "a comment", 9);
}

// With the head at slot 1 of 4, the walk goes forward through slots 2, 3 and 0. Slot 3 drops out
// because its id is 0. That leaves the arrivals 300 then 100, in walk order.
TEST(CallerHistory, WalksFromAfterTheHeadAndSkipsTheHead) {
    std::vector<unsigned char> ring(4 * kRecord);
    putCall(ring, 0, 1, "0123", 100, "10");
    putCall(ring, 1, 2, "0123", 200, "11");  // the head: never shown
    putCall(ring, 2, 3, "0123", 300, "12");
    putCall(ring, 3, 0, "0123", 400, "13");  // no id: an empty slot
    const std::vector<tessaly::HistoryCall> calls = tessaly::callerHistory(ring.data(), 4, 1, "0123");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arrival, 300u);
    EXPECT_EQ(calls[0].to, "12");
    EXPECT_EQ(calls[1].arrival, 100u);
    EXPECT_EQ(calls[1].to, "10");
    EXPECT_EQ(calls[1].comment, "a comment");
    EXPECT_EQ(calls[1].state, 3u);
}

// Head 0 is skipped, so only slots 1 to 3 are searched. "0123" matches slot 1 but not the longer
// "01234". The empty number matches only slot 3's empty caller. The prefix "012" matches nothing.
TEST(CallerHistory, OnlyTheExactNumberMatches) {
    std::vector<unsigned char> ring(4 * kRecord);
    putCall(ring, 1, 1, "0123");
    putCall(ring, 2, 2, "01234");
    putCall(ring, 3, 3, "");
    EXPECT_EQ(tessaly::callerHistory(ring.data(), 4, 0, "0123").size(), 1u);
    EXPECT_EQ(tessaly::callerHistory(ring.data(), 4, 0, "").size(), 1u) << "no number delivered";
    EXPECT_EQ(tessaly::callerHistory(ring.data(), 4, 0, "012").size(), 0u);
}

// Each pair puts the head below 0 or at count, or gives an empty or negative ring, and a null ring
// is checked separately. Each of these returns an empty list instead of reading the buffer.
TEST(CallerHistory, AHeadOutsideTheRingListsNothing) {
    std::vector<unsigned char> ring(2 * kRecord);
    putCall(ring, 0, 1, "0123");
    putCall(ring, 1, 2, "0123");
    for (const auto& [count, head] : {std::pair{2, -1}, {2, 2}, {0, 0}, {-1, 0}})
        EXPECT_TRUE(tessaly::callerHistory(ring.data(), count, head, "0123").empty())
            << count << " " << head;
    EXPECT_TRUE(tessaly::callerHistory(nullptr, 2, 0, "0123").empty());
}

TEST(CallerHistory, KindFollowsTheCip) {
    // 1 fax for 17 and 18; 2 data for 2, 3, 6 to 9, 19 to 25, 27 and 28; 0 voice otherwise.
    for (unsigned cip = 0; cip < 300; ++cip) {
        int kind = 0;
        if (cip == 17 || cip == 18) kind = 1;
        for (unsigned data : {2u, 3u, 6u, 7u, 8u, 9u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 27u, 28u})
            if (cip == data) kind = 2;
        EXPECT_EQ(tessaly::callKind(cip), kind) << cip;
    }
    std::vector<unsigned char> ring(2 * kRecord);
    putCall(ring, 1, 1, "0123", 0, "", 0x0111);  // 16 bits: 273, not 17
    putCall(ring, 0, 1, "0123", 0, "", 18);
    // Both records have id 1. Head 0 leaves only slot 1, whose CIP 273 is voice, 0. Head 1 leaves
    // only slot 0, whose CIP 18 is fax, 1.
    EXPECT_EQ(tessaly::callerHistory(ring.data(), 2, 0, "0123").at(0).kind, 0);
    EXPECT_EQ(tessaly::callerHistory(ring.data(), 2, 1, "0123").at(0).kind, 1);
}

}  // namespace
