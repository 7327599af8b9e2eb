// The simulated exchange's wire codec: the remote driver's frames, CAPI messages in and out,
// and the struct parameters the exchange builds. No sockets, no state: tests use it to forge
// what a broken exchange would send.
//
// Guarantees: `frame` writes any payload as given (an oversized one too, so tests can forge
// lengths); `decodeMessage` never lets libcapi20's unchecked decoder read past its own padded
// copy; `capiStruct` cuts content at 254 bytes rather than write a length that lies.
#pragma once

#include <capi20.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace isdnsim {

using Bytes = std::vector<uint8_t>;

// Largest frame the remote driver sends or takes, its length word included.
inline constexpr size_t kMaxFrame = 4096;

uint16_t le16(const uint8_t* p);
uint32_t le32(const uint8_t* p);
void put16(Bytes& b, uint16_t v);
void put32(Bytes& b, uint32_t v);

// A CAPI struct: length byte, then the content.
Bytes capiStruct(const Bytes& content);

// T.30 NCPI content: rate, options (bit 0: high resolution), format (0: SFF), pages and the
// station id as a struct.
Bytes faxNcpi(uint16_t rate, bool highResolution, uint16_t pages, const std::string& stationId);

// One frame around `payload`: a big-endian u16 length that counts itself, then the payload.
Bytes frame(const Bytes& payload);

// The message libcapi20 encodes from `m`, then `trailing` (a data block).
Bytes encodeMessage(_cmsg& m, const Bytes& trailing = {});

struct Message;
// A message the application sent, from a frame's payload of `n` bytes; null when its length
// word is below a header or past the payload.
std::shared_ptr<Message> decodeMessage(const uint8_t* payload, size_t n);

// One message the application sent, decoded with libcapi20's own decoder.
struct Message {
    Bytes bytes;  // the CAPI message as received
    std::chrono::steady_clock::time_point received;
    Bytes data;    // DATA_B3_REQ: the block that followed the message
    _cmsg cmsg{};  // decoded; its struct pointers point into an owned, padded copy
    uint8_t command() const { return cmsg.Command; }
    uint8_t subcommand() const { return cmsg.Subcommand; }
    uint16_t number() const { return cmsg.Messagenumber; }
    uint32_t address() const { return cmsg.adr.adrController; }
    // Content of a struct parameter (without its length byte); empty for an empty struct.
    static Bytes content(const unsigned char* capiStruct);

  private:
    friend std::shared_ptr<Message> decodeMessage(const uint8_t* payload, size_t n);
    Bytes padded_;
};
using MessagePtr = std::shared_ptr<const Message>;

}  // namespace isdnsim
