/*
 * Builds the application's outgoing CAPI requests and responses and puts them. These cover call
 * setup and clearing, B-protocol selection, data blocks and their answers, and FACILITY requests
 * for DTMF, supplementary services, forwarding and deflection, plus the fax configuration structs.
 * Each message is filled into a _cmsg with capi_cmsg_header and sent through PutCapiMessage, which
 * encodes and puts it under the driver lock. Functions acting on a call take a connection snapshot
 * and call AfterConnectionRead right after each read. FACILITY and INFO requests share one
 * message-number counter, and forwarding requests draw from a second handle counter; one mutex
 * guards both.
 */
#include "capi/requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "capi/capi_driver.h"
#include "capi/capi_log.h"
#include "capi/driver_io.h"

namespace capi {
namespace {

std::mutex gNumberMutex;
// Sixteen bits, so after 65535 it wraps to 0.
uint16_t gRequestCounter = 0;  // message numbers of FACILITY_REQ and INFO_REQ
// Starts at 1, and each forwarding request takes the next value.
uint32_t gForwardingHandle = 1;

uint16_t nextRequestNumber() {
    std::lock_guard lock(gNumberMutex);
    return gRequestCounter++;
}

void putLE16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void putLE32(std::vector<uint8_t>& b, uint32_t v) {
    putLE16(b, uint16_t(v));
    putLE16(b, uint16_t(v >> 16));
}
void putStruct(std::vector<uint8_t>& b, const CapiStruct& s) {
    b.insert(b.end(), s.begin(), s.end());
}
// A length byte says at most 254: 255 announces the long form.
bool fitsStruct(const std::vector<uint8_t>& content) {
    return content.size() <= 254;
}

// The request points at param's bytes without copying them. This works because PutCapiMessage
// encodes the message before it returns, so param only has to live through the call.
unsigned facility(uint16_t applId, uint32_t address, uint16_t selector, const CapiStruct& param) {
    _cmsg m;
    capi_cmsg_header(&m, applId, CAPI_FACILITY, CAPI_REQ, nextRequestNumber(), address);
    m.FacilitySelector = selector;
    m.FacilityRequestParameter = const_cast<unsigned char*>(param.data());
    return PutCapiMessage(m);
}

// Prints the text for the driver's code to stderr and returns 0 whatever that code was, so the
// callers that wrap their result in it always report 0.
unsigned debugResult(unsigned rc) {
    std::fprintf(stderr, "%s\n", Decode_Info(rc));
    return 0;
}

}  // namespace

unsigned Connect(int* outId, const char* calledDigits, const char* callingDigits, uint32_t cipMask,
                 uint16_t b1, uint16_t b2, uint16_t b3, const unsigned char* b1Config,
                 const unsigned char* b2Config, const unsigned char* b3Config,
                 const unsigned char* bChannelInfo, const unsigned char* userUserData) {
    *outId = -1;
    // A number longer than a struct's length byte can say cannot be coded.
    if ((calledDigits && std::strlen(calledDigits) > 253) ||
        (callingDigits && std::strlen(callingDigits) > 252))
        return kInfoIllegalCoding;
    // When no free controller is found, controller 1 is used.
    int controller = GetFreeController();
    if (controller == -1) controller = 1;
    // The id also serves as the CONNECT_REQ message number below, and it is already in outId
    // before the check.
    int id = AllocConnection();
    *outId = id;
    if (id == -1) {
        WriteCapiLog("Error: no available connection identifiers");
        return kInfoResourceError;
    }
    // A call without the numbers it was asked for is not placed.
    if (!SetCalledPartyNumber(id, calledDigits) || !SetCallingPartyNumber(id, callingDigits)) {
        FreeConnection(id);
        *outId = -1;
        return kInfoResourceError;
    }
    SetCIPValue(id, CipValueFromMask(cipMask));
    // Held in locals so that the pointers stored in the message stay valid until the put.
    CapiStruct called = GetCalledPartyNumberStruct(id);
    CapiStruct calling = GetCallingPartyNumberStruct(id);

    _cmsg m;
    // Addressed to the controller, since a call gets its PLCI from the driver only after the
    // request.
    capi_cmsg_header(&m, ApplId(), CAPI_CONNECT, CAPI_REQ, uint16_t(id), uint32_t(controller));
    m.CIPValue = CipValueFromMask(cipMask);
    m.CalledPartyNumber = called.data();
    m.CallingPartyNumber = calling.data();
    m.B1protocol = b1;
    m.B2protocol = b2;
    m.B3protocol = b3;
    m.B1configuration = const_cast<unsigned char*>(b1Config);
    m.B2configuration = const_cast<unsigned char*>(b2Config);
    m.B3configuration = const_cast<unsigned char*>(b3Config);
    m.BChannelinformation = const_cast<unsigned char*>(bChannelInfo);
    m.Useruserdata = const_cast<unsigned char*>(userUserData);
    unsigned rc = PutCapiMessage(m);
    // A refused put frees the connection, so no state stays behind for a call that was never
    // requested.
    if (rc != 0) {
        FreeConnection(id);
        *outId = -1;
        WriteCapiLog("Connect: error in CAPI_PUT_MESSAGE");
    }
    return rc;
}

unsigned ConnectResp(int id, uint16_t reject, uint16_t b1, uint16_t b2, uint16_t b3,
                     const unsigned char* b3Config) {
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), CAPI_CONNECT, CAPI_RESP, 0, uint32_t(GetPLCI(id)));
    m.Reject = reject;
    m.B1protocol = b1;
    m.B2protocol = b2;
    m.B3protocol = b3;
    m.B3configuration = const_cast<unsigned char*>(b3Config);
    return PutCapiMessage(m);
}

unsigned Disconnect(int id) {
    // State, mark and address in one step: a clearing that arrives meanwhile must not send
    // the request to an address the call no longer has.
    const std::optional<ConnectionView> c = ReadConnectionToClear(id);
    AfterConnectionRead(id);
    if (!c) return 0;
    uint8_t command = 0;
    uint32_t address = 0;
    // With a B3 link up or pending, only that link is cleared, at its NCCI. Before it, or while it
    // closes, the whole call is cleared at its PLCI.
    if (c->state == B_ConnectPending || c->state == Connected) {
        command = CAPI_DISCONNECT_B3;
        address = uint32_t(c->ncci);
    } else if (c->state == D_ConnectPending || c->state == D_Connected ||
               c->state == B_DisconnectPending) {
        command = CAPI_DISCONNECT;
        address = uint32_t(c->plci);
    } else {
        // In any other state nothing is sent and 0 is returned.
        return 0;
    }
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), command, CAPI_REQ, 0, address);
    return PutCapiMessage(m);
}

unsigned DisconnectB3(int id) {
    const std::optional<ConnectionView> c = ReadConnection(id);
    AfterConnectionRead(id);
    // An NCCI of -1 means there is no B3 link, which is reported as the wrong state rather than
    // ignored.
    if (!c || c->ncci == -1) return kInfoWrongState;
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), CAPI_DISCONNECT_B3, CAPI_REQ, 0, uint32_t(c->ncci));
    return PutCapiMessage(m);
}

// The caller supplies the message number, unlike the other requests here, which use 0 or the
// shared counter.
unsigned SelectBProtocol(int id, uint16_t messageNumber, uint16_t b1, uint16_t b2, uint16_t b3,
                         const CapiStruct& b1Config, const CapiStruct& b2Config,
                         const CapiStruct& b3Config) {
    const std::optional<ConnectionView> c = ReadConnection(id);
    AfterConnectionRead(id);
    if (!c) return kInfoWrongState;
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), CAPI_SELECT_B_PROTOCOL, CAPI_REQ, messageNumber,
                     uint32_t(c->plci));
    m.B1protocol = b1;
    m.B2protocol = b2;
    m.B3protocol = b3;
    m.B1configuration = const_cast<unsigned char*>(b1Config.data());
    m.B2configuration = const_cast<unsigned char*>(b2Config.data());
    m.B3configuration = const_cast<unsigned char*>(b3Config.data());
    return PutCapiMessage(m);
}

unsigned SendData(int id, const void* data, unsigned length, uint16_t handle, uint16_t flags) {
    const std::optional<ConnectionView> c = ReadConnection(id);
    AfterConnectionRead(id);
    // Data goes only over a fully connected call.
    if (!c || c->state != Connected) return kInfoWrongState;
    // The driver copies the block into a buffer of the registered block length.
    if (length > RegisteredBlockLength()) return kInfoDataLength;
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), CAPI_DATA_B3, CAPI_REQ, 0, uint32_t(c->ncci));
    m.Data = static_cast<unsigned char*>(const_cast<void*>(data));
    m.DataLength = uint16_t(length);
    m.DataHandle = handle;
    m.Flags = flags;
    return PutCapiMessage(m);
}

unsigned StartDTMFListen(uint16_t applId, int id, uint16_t tone, uint16_t gap,
                         uint16_t characteristics) {
    std::vector<uint8_t> c;
    putLE16(c, 1);  // start DTMF listen
    // When all three are zero the parameters are left out and only the function code is sent.
    if (tone != 0 || gap != 0 || characteristics != 0) {
        putLE16(c, tone);
        putLE16(c, gap);
        // An empty struct for the digits, then a two-byte struct that holds the characteristics.
        c.push_back(0);  // no DTMF digits
        c.push_back(2);
        putLE16(c, characteristics);
    }
    // Selector 1, sent to the call's NCCI.
    return facility(applId, uint32_t(GetNCCI(id)), 1, AsStruct(std::move(c)));
}

// Answers only while connected and otherwise returns 0 without putting anything.
unsigned DataB3Resp(int id, uint16_t handle) {
    const std::optional<ConnectionView> c = ReadConnection(id);
    AfterConnectionRead(id);
    if (!c || c->state != Connected) return 0;
    // A handle that is not lent on this NCCI gets 0x2007 and no put, so a second answer for one
    // buffer never reaches the driver.
    return AnswerLentReceiveBuffer(handle, uint32_t(c->ncci), 0);
}

CapiStruct MakeFaxB1Config() {
    std::vector<uint8_t> c;
    putLE16(c, 9600);  // maximum bit rate
    putLE16(c, 0);     // transmit level
    putLE16(c, 0);
    putLE16(c, 0);
    return AsStruct(std::move(c));
}

// Cuts the id to 20 bytes, then steps back over UTF-8 continuation bytes. For a two-byte character
// at indexes 19 and 20, index 20 is a continuation byte, so keep drops to 19 and the character is
// left out whole.
CapiStruct MakeFaxB3Config(uint16_t format, uint16_t resolution, const std::string& stationId) {
    // At most 20 bytes, never part of a character.
    size_t keep = std::min<size_t>(stationId.size(), 20);
    if (keep < stationId.size())
        while (keep > 0 && (static_cast<unsigned char>(stationId[keep]) & 0xC0) == 0x80) --keep;
    std::string sid = stationId.substr(0, keep);
    std::vector<uint8_t> c;
    // Resolution is written before format, the reverse of the parameter order.
    putLE16(c, resolution);
    putLE16(c, format);
    putStruct(c, AsStruct({sid.begin(), sid.end()}));
    std::string head = kFaxHeadLine;
    putStruct(c, AsStruct({head.begin(), head.end()}));
    CapiStruct s = AsStruct(std::move(c));
    s.push_back(0);
    return s;
}

// Six plain bytes, not wrapped by AsStruct: a zero, the 16-bit words 0 and value, and a closing
// zero.
std::vector<uint8_t> MakeNullConfig(uint16_t value) {
    std::vector<uint8_t> c{0};
    putLE16(c, 0);
    putLE16(c, value);
    c.push_back(0);
    return c;
}

// Supplementary services function 0 with an empty parameter struct, sent to the call's controller.
unsigned QueryServices(uint16_t applId, int id) {
    std::vector<uint8_t> c;
    putLE16(c, 0x0000);
    c.push_back(0);
    return facility(applId, uint32_t(GetController(id)), 3, AsStruct(std::move(c)));
}

// Function 1 with a four-byte struct holding the mask.
unsigned ListenSupplementaryServices(uint16_t applId, uint32_t address, uint32_t mask) {
    std::vector<uint8_t> c;
    putLE16(c, 0x0001);
    c.push_back(4);
    putLE32(c, mask);
    return debugResult(facility(applId, address, 3, AsStruct(std::move(c))));
}

unsigned SendDTMF(uint16_t applId, int id, const char* digits) {
    // At most 240 digits, and a null pointer sends an empty struct.
    std::string d = digits ? std::string(digits).substr(0, 240) : "";
    std::vector<uint8_t> c;
    putLE16(c, 0x0003);
    // Two fixed 16-bit values of 50 come before the digits.
    putLE16(c, 50);
    putLE16(c, 50);
    putStruct(c, AsStruct({d.begin(), d.end()}));
    return facility(applId, uint32_t(GetNCCI(id)), 1, AsStruct(std::move(c)));
}

unsigned StopDTMFListen(uint16_t applId, int id) {
    std::vector<uint8_t> c;
    putLE16(c, 0x0002);
    return facility(applId, uint32_t(GetNCCI(id)), 1, AsStruct(std::move(c)));
}

namespace {
uint32_t nextForwardingHandle() {
    std::lock_guard lock(gNumberMutex);
    return gForwardingHandle++;
}
CapiStruct partyNumber(const char* digits) {
    // At most 250 digits, so with the leading byte the content stays under the 254-byte limit.
    std::string d = digits ? std::string(digits).substr(0, 250) : "";
    std::vector<uint8_t> c{0x00};  // type of number / numbering plan
    c.insert(c.end(), d.begin(), d.end());
    return AsStruct(std::move(c));
}
}  // namespace

// Sends function 0x000B and then 0x000C, each with its own new handle. The second goes out only
// when the first was put.
unsigned InterrogateForwarding(uint16_t applId, uint32_t address) {
    std::vector<uint8_t> p;
    putLE32(p, nextForwardingHandle());
    putLE16(p, 0);   // unconditional
    putLE16(p, 0);   // all basic services
    p.push_back(0);  // all served users
    std::vector<uint8_t> c;
    putLE16(c, 0x000B);
    putStruct(c, AsStruct(std::move(p)));
    unsigned rc = facility(applId, address, 3, AsStruct(std::move(c)));
    if (rc == 0) {
        std::vector<uint8_t> q;
        putLE32(q, nextForwardingHandle());
        std::vector<uint8_t> n;
        putLE16(n, 0x000C);
        putStruct(n, AsStruct(std::move(q)));
        rc = facility(applId, address, 3, AsStruct(std::move(n)));
    }
    return debugResult(rc);
}

unsigned ActivateForwarding(uint16_t applId, uint32_t address, const char* servedUser,
                            const char* forwardedTo) {
    std::vector<uint8_t> p;
    putLE32(p, nextForwardingHandle());
    putLE16(p, 0);
    putLE16(p, 0);
    putStruct(p, partyNumber(servedUser));
    putStruct(p, partyNumber(forwardedTo));
    p.push_back(0);  // no subaddress
    // Each number fits alone, but two 250-digit numbers make p over 500 bytes, which no single
    // struct can carry.
    if (!fitsStruct(p)) return debugResult(kInfoIllegalCoding);
    std::vector<uint8_t> c;
    putLE16(c, 0x0009);
    putStruct(c, AsStruct(std::move(p)));
    // Checked again because the outer struct adds two bytes of function code to p's struct.
    if (!fitsStruct(c)) return debugResult(kInfoIllegalCoding);
    return debugResult(facility(applId, address, 3, AsStruct(std::move(c))));
}

unsigned DeactivateForwarding(uint16_t applId, uint32_t address, const char* servedUser) {
    std::vector<uint8_t> p;
    putLE32(p, nextForwardingHandle());
    putLE16(p, 0);
    putLE16(p, 0);
    putStruct(p, partyNumber(servedUser));
    // One long number can still push p past the limit.
    if (!fitsStruct(p)) return debugResult(kInfoIllegalCoding);
    std::vector<uint8_t> c;
    putLE16(c, 0x000A);
    putStruct(c, AsStruct(std::move(p)));
    if (!fitsStruct(c)) return debugResult(kInfoIllegalCoding);
    return debugResult(facility(applId, address, 3, AsStruct(std::move(c))));
}

unsigned DeflectCall(uint16_t applId, uint32_t address, const char* deflectTo) {
    std::vector<uint8_t> p;
    putLE16(p, 1);  // presentation allowed
    // A deflection target that is too long is refused before anything is sent.
    putStruct(p, partyNumber(deflectTo));
    p.push_back(0);
    if (!fitsStruct(p)) return debugResult(kInfoIllegalCoding);
    std::vector<uint8_t> c;
    putLE16(c, 0x000D);
    putStruct(c, AsStruct(std::move(p)));
    if (!fitsStruct(c)) return debugResult(kInfoIllegalCoding);
    return debugResult(facility(applId, address, 3, AsStruct(std::move(c))));
}

unsigned SendInfoReq(uint16_t applId, int id) {
    _cmsg m;
    // Uses the shared request counter and is addressed to the call's controller.
    capi_cmsg_header(&m, applId, CAPI_INFO, CAPI_REQ, nextRequestNumber(),
                     uint32_t(GetController(id)));
    return PutCapiMessage(m);
}

// Puts both counters back to their starting values, 0 and 1.
void ResetRequestNumbersForTesting() {
    std::lock_guard lock(gNumberMutex);
    gRequestCounter = 0;
    gForwardingHandle = 1;
}

}  // namespace capi
