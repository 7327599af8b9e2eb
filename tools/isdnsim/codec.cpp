/*
 * Converts between bytes and CAPI messages for the simulator, using libcapi20 for the message
 * bodies. decodeMessage turns one received message into a Message and keeps a zero-padded copy for
 * the library decoder to read. encodeMessage and frame do the reverse for sending. The small
 * helpers read and write little-endian integers and build CAPI structs and the fax NCPI that the
 * exchange puts into its indications.
 */
#include "tools/isdnsim/codec.h"

#include <algorithm>
#include <cstring>

namespace isdnsim {
namespace {

// Our own decoder copy is padded so libcapi20's unchecked decoder stays inside it.
constexpr size_t kDecodePadding = 1024;

}  // namespace

// Reads low byte first; e.g. bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

// A CAPI struct: length byte, then the content.
Bytes capiStruct(const Bytes& content) {
    // The content is cut to 254 bytes, so the length byte never becomes 0xFF, which content reads
    // as the long form.
    size_t n = std::min<size_t>(content.size(), 254);
    Bytes s(n + 1);
    s[0] = uint8_t(n);
    if (n) std::memcpy(s.data() + 1, content.data(), n);
    return s;
}

// Rate, resolution flag, a zero format word and the page count, each 16-bit little-endian,
// followed by the station id as a struct.
Bytes faxNcpi(uint16_t rate, bool highResolution, uint16_t pages, const std::string& stationId) {
    Bytes n;
    put16(n, rate);
    put16(n, highResolution ? 1 : 0);
    put16(n, 0);  // SFF
    put16(n, pages);
    Bytes id = capiStruct(Bytes(stationId.begin(), stationId.end()));
    n.insert(n.end(), id.begin(), id.end());
    return n;
}

Bytes Message::content(const unsigned char* capiStruct) {
    if (capiStruct == nullptr || capiStruct[0] == 0) return {};
    // 0xFF marks the long form: a 16-bit little-endian length, then content from the fourth byte
    // on.
    if (capiStruct[0] == 0xFF) {
        size_t n = capiStruct[1] | (capiStruct[2] << 8);
        return Bytes(capiStruct + 3, capiStruct + 3 + n);
    }
    return Bytes(capiStruct + 1, capiStruct + 1 + capiStruct[0]);
}

Bytes frame(const Bytes& payload) {
    // Sized first: gcc 12 warns falsely on an insert behind a two-byte list.
    Bytes f(payload.size() + 2);
    // A big-endian length that includes its own two bytes; e.g. a 300-byte payload starts with
    // 0x01, 0x2E.
    f[0] = uint8_t((payload.size() + 2) >> 8);
    f[1] = uint8_t(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), f.begin() + 2);
    return f;
}

Bytes encodeMessage(_cmsg& m, const Bytes& trailing) {
    unsigned char buf[kMaxFrame + 512];
    std::memset(buf, 0, sizeof buf);
    capi_cmsg2message(&m, buf);
    // The message length is read from the first two bytes written by capi_cmsg2message; trailing
    // data follows the message.
    size_t len = le16(buf);
    Bytes payload(buf, buf + len);
    payload.insert(payload.end(), trailing.begin(), trailing.end());
    return payload;
}

std::shared_ptr<Message> decodeMessage(const uint8_t* p, size_t n) {
    size_t msgLen = le16(p);
    // Rejects fewer than 8 bytes or a length beyond the buffer.
    if (msgLen < 8 || msgLen > n) return nullptr;
    auto msg = std::make_shared<Message>();
    msg->received = std::chrono::steady_clock::now();
    msg->bytes.assign(p, p + msgLen);
    msg->padded_ = msg->bytes;
    msg->padded_.resize(msgLen + kDecodePadding, 0);
    capi_message2cmsg(&msg->cmsg, msg->padded_.data());
    if (msg->cmsg.Command == CAPI_DATA_B3 && msg->cmsg.Subcommand == CAPI_REQ) {
        // DATA_B3 request data follows the message and is clipped to the bytes present. cmsg.Data
        // points into msg->data, so it lives as long as the Message.
        size_t len = std::min<size_t>(msg->cmsg.DataLength, n - msgLen);
        msg->data.assign(p + msgLen, p + msgLen + len);
        msg->cmsg.Data = msg->data.data();
    }
    return msg;
}

}  // namespace isdnsim
