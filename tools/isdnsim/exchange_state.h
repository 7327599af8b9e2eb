// The exchange's own state, shared by its server (isdnsim.cpp) and its calls (calls.cpp); not
// for tests. Every member is guarded by Exchange::mu_ and touched on the exchange's thread or
// under that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "tools/isdnsim/isdnsim.h"

namespace isdnsim {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kT30 = 4;             // B protocol 4 on all three levels: fax group 3
constexpr uint32_t kLineRate = 8000;     // bytes per second of a transparent B channel
constexpr uint16_t kFaxBitRate = 9600;   // the modem rate the fax link reports
// A line idle for longer than this starts its clock again instead of catching up.
constexpr auto kIdleLine = std::chrono::milliseconds(100);

struct Exchange::Conn {
    int fd = -1;
    Bytes in;
    bool registered = false;
    uint16_t applId = 1;
    uint16_t window = 7;                                       // MaxBDataBlocks of the registration
    std::map<unsigned, std::pair<uint32_t, uint32_t>> listen;  // controller -> info, CIP mask
};

struct Exchange::Call {
    App* app = nullptr;
    uint32_t plci = 0;
    uint32_t ncci = 0;
    bool incoming = true;
    CallState state = CallState::Ringing;
    std::deque<Bytes> queue;   // line audio not yet sent
    unsigned outstanding = 0;  // DATA_B3_IND not yet answered
    uint16_t handle = 0;
    Bytes received;
    BProtocols protocols{1, 1, 0};
    uint16_t b3Links = 0;
    std::optional<FaxDocument> fax;  // to send once a T.30 link is up
    bool faxFlowing = false;
    bool faxDone = false;
    Clock::time_point nextSend{};  // when the next block to the application may leave
    Clock::time_point lineFree{};  // when the application's queued blocks are on the line
    struct PendingConfirm {
        Clock::time_point due;
        uint16_t number;
        uint32_t address;
        uint16_t handle;
    };
    std::deque<PendingConfirm> confirms;

    uint32_t lineRate() const { return protocols.b3 == kT30 ? kFaxBitRate / 8 : kLineRate; }
    Clock::duration lineTime(size_t bytes) const {
        return std::chrono::microseconds(int64_t(bytes) * 1000000 / lineRate());
    }
    void newNcci() {
        b3Links = uint16_t(b3Links % 0x7FFF + 1);
        ncci = plci | (uint32_t(b3Links) << 16);
    }
};

}  // namespace isdnsim
