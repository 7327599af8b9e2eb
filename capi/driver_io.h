// The driver's put and get under one lock, and the receive buffers a DATA_B3_IND lends.
#pragma once

#include <capi20.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "capi/capi_driver.h"
#include "capi/connections.h"

namespace capi {

// Encodes into a private buffer and puts it, serialised with the worker's get.
unsigned PutCapiMessage(_cmsg& message);

// libcapi20's receive buffers (2 + connections x (blocks + 1)) held by DATA_B3_IND blocks
// that are not answered yet, by the buffer index libcapi20 puts in DataHandle. libcapi20
// breaks for good once every buffer is taken, and aborts on a second DATA_B3_RESP for one
// buffer: the worker fetches only while two are left, and a handle is answered once.
inline constexpr unsigned kReceiveBuffers = 2 + kMaxLogicalConnections * (kMaxB3Blocks + 1);
void LendReceiveBuffer(uint16_t handle, uint32_t ncci);
// DATA_B3_RESP for a lent buffer, which counts as lent until libcapi20 has it back;
// 0x2007 when that handle is not lent on that NCCI (answered already).
unsigned AnswerLentReceiveBuffer(uint16_t handle, uint32_t ncci, uint16_t messageNumber);
size_t LentReceiveBuffers();
void ForgetLentReceiveBuffers();
// The driver's get under the same lock (CAPI worker only).
unsigned GetCapiMessageLocked(uint16_t applId, unsigned char** message);
// The lock of the driver's put and get, for what is sent beside the driver.
std::mutex& DriverIoMutex();

}  // namespace capi
