// The accept back-off of a listening socket, part of the socket layer (stream_socket.h).
//
// Guarantees: an accept that ran out of descriptors or memory is tried again only after a
// wait, kAcceptRetryFirstMs the first time and twice as long each time after, never more
// than kAcceptRetryMaxMs; an accept that succeeds makes the next wait the first again. A
// shortage that lasts therefore costs a few wake-ups a second, never a spin, and the
// connection stays queued meanwhile. The accept call itself is replaceable, so tests can
// run out of descriptors without the whole process running out.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/app_window.h"

namespace orvelin::link {

// Timer of a listening socket's window: an accept that ran out of descriptors or memory
// waits for it before the next try (the connection stays queued meanwhile).
inline constexpr platform::TimerId kAcceptRetryTimer = 2;
inline constexpr std::int64_t kAcceptRetryFirstMs = 100;
inline constexpr std::int64_t kAcceptRetryMaxMs = 2000;

// The call that takes a waiting connection, accept4 unless replaced. Tests replace it to
// run out of descriptors without the whole process running out. nullptr restores it.
using AcceptFunction = int (*)(int fd, sockaddr* address, socklen_t* length, int flags);
void setAcceptFunction(AcceptFunction function);

// Takes a waiting connection through the current accept function.
int acceptConnection(int fd, sockaddr* address, socklen_t* length, int flags);

// The waits of one listening socket.
class AcceptBackoff {
  public:
    // The wait before the next try; the one after it doubles, up to kAcceptRetryMaxMs.
    std::int64_t nextWait();
    // An accept succeeded (or the socket starts anew): the next wait is the first.
    void reset() { waitMs_ = kAcceptRetryFirstMs; }

  private:
    std::int64_t waitMs_ = kAcceptRetryFirstMs;
};

}  // namespace orvelin::link
