// Socket layer: the listener's accept back-off and the replaceable accept call (the
// guarantees are in accept_backoff.h). The accept function is swapped atomically, so a
// test may swap it while sockets of other threads accept.
#include "link/accept_backoff.h"

#include <algorithm>
#include <atomic>

namespace orvelin::link {

namespace {

std::atomic<AcceptFunction> acceptFunction{nullptr};

}  // namespace

void setAcceptFunction(AcceptFunction function) {
    acceptFunction = function;
}

int acceptConnection(int fd, sockaddr* address, socklen_t* length, int flags) {
    const AcceptFunction takeConnection = acceptFunction ? acceptFunction.load() : ::accept4;
    return takeConnection(fd, address, length, flags);
}

std::int64_t AcceptBackoff::nextWait() {
    const std::int64_t wait = waitMs_;
    waitMs_ = std::min(waitMs_ * 2, kAcceptRetryMaxMs);
    return wait;
}

}  // namespace orvelin::link
