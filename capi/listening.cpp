/*
 * Sends LISTEN_REQ to each controller in a range and records the masks each controller now listens
 * with, so that ListenAgain can send them again later. The record changes only after the driver
 * accepts the put, and masks of all zeros remove a controller from it.
 */
#include <map>
#include <mutex>

#include "capi/capi_driver.h"
#include "capi/driver_io.h"
#include "capi/requests.h"

namespace capi {
namespace {

std::mutex gListenMutex;
std::map<unsigned, std::pair<uint32_t, uint32_t>> gListening;  // controller -> info, CIP

}  // namespace

// Stops at the first put the driver refuses and returns its code. With first 1 and last 3 and a
// refusal at 2, only controller 1 is recorded and controller 3 is never asked.
unsigned Listen(unsigned first, unsigned last, uint32_t infoMask, uint32_t cipMask) {
    if (last < first) return kInfoNoControllerInRange;
    for (unsigned c = first; c <= last; ++c) {
        _cmsg m;
        // Not libcapi20's LISTEN_REQ(): its upper-case constructors put the message too.
        capi_cmsg_header(&m, ApplId(), CAPI_LISTEN, CAPI_REQ, 0, c);
        m.InfoMask = infoMask;
        m.CIPmask = cipMask;
        unsigned rc = PutCapiMessage(m);
        if (rc != 0) return rc;
        std::lock_guard lock(gListenMutex);
        if (infoMask == 0 && cipMask == 0)
            gListening.erase(c);
        else
            gListening[c] = {infoMask, cipMask};
    }
    return 0;
}

void ListenAgain() {
    std::map<unsigned, std::pair<uint32_t, uint32_t>> listening;
    {
        std::lock_guard lock(gListenMutex);
        // Copies the map under the lock and sends without holding it, because Listen takes the
        // same non-recursive mutex for each controller.
        listening = gListening;
    }
    for (auto& [c, masks] : listening) Listen(c, c, masks.first, masks.second);
}

void ForgetListeningForTesting() {
    std::lock_guard lock(gListenMutex);
    gListening.clear();
}

}  // namespace capi
