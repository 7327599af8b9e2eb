#include "capi/driver_io.h"

#include <map>
#include <mutex>

#include "capi/capi_driver.h"

namespace capi {
namespace {

// Serialises libcapi20's put and get: its remote driver shares state between them.
std::mutex gIoMutex;

// Receive buffer index -> NCCI. Never destroyed, as the registration: CAPI's own thread may
// still register (and so forget them) while the program ends.
struct Lent {
    std::mutex mutex;
    std::map<uint16_t, uint32_t> byHandle;
};
Lent& lent() {
    static Lent* l = new Lent;
    return *l;
}

// libcapi20 takes the buffers back itself at these answers.
void noteAnswer(const _cmsg& m) {
    if (m.Subcommand != CAPI_RESP) return;
    std::lock_guard lock(lent().mutex);
    if (m.Command == CAPI_DATA_B3)
        lent().byHandle.erase(m.DataHandle);
    else if (m.Command == CAPI_DISCONNECT_B3)
        std::erase_if(lent().byHandle, [&](auto& e) { return e.second == m.adr.adrNCCI; });
}

}  // namespace

unsigned PutCapiMessage(_cmsg& message) {
    // capi_put_cmsg encodes into one static 2 KB buffer; encode here instead. Requests carry
    // at most a few structs of up to 255 bytes each.
    unsigned char buffer[8192];
    std::lock_guard lock(gIoMutex);
    capi_cmsg2message(&message, buffer);
    noteAnswer(message);
    return CAPI20_PutMessage(buffer, uint16_t(message.ApplId));
}

void LendReceiveBuffer(uint16_t handle, uint32_t ncci) {
    std::lock_guard lock(lent().mutex);
    lent().byHandle[handle] = ncci;
}

unsigned AnswerLentReceiveBuffer(uint16_t handle, uint32_t ncci, uint16_t messageNumber) {
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), CAPI_DATA_B3, CAPI_RESP, messageNumber, ncci);
    m.DataHandle = handle;
    unsigned char buffer[64];
    capi_cmsg2message(&m, buffer);
    // The check, the put and the count change in one step with respect to the worker's get.
    std::lock_guard io(gIoMutex);
    {
        std::lock_guard lock(lent().mutex);
        auto it = lent().byHandle.find(handle);
        if (it == lent().byHandle.end() || it->second != ncci) return kInfoIllegalCoding;
        lent().byHandle.erase(it);
    }
    return CAPI20_PutMessage(buffer, uint16_t(m.ApplId));
}

size_t LentReceiveBuffers() {
    std::lock_guard lock(lent().mutex);
    return lent().byHandle.size();
}

void ForgetLentReceiveBuffers() {
    std::lock_guard lock(lent().mutex);
    lent().byHandle.clear();
}

unsigned GetCapiMessageLocked(uint16_t applId, unsigned char** message) {
    std::lock_guard lock(gIoMutex);
    return CAPI20_GetMessage(applId, message);
}

std::mutex& DriverIoMutex() {
    return gIoMutex;
}

}  // namespace capi
