// The CAPI requests made on behalf of the connections, and the B-protocol configurations.
#pragma once

#include <capi20.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capi/connections.h"

namespace capi {

// What Listen gives for a range whose last controller is below its first.
inline constexpr unsigned kInfoNoControllerInRange = 0x1009;

// Requests; each returns the put result unless said otherwise.
// Controllers that listen are remembered (empty masks forget one) for ListenAgain().
unsigned Listen(unsigned firstController, unsigned lastController, uint32_t infoMask,
                uint32_t cipMask);
// The LISTEN of every controller that listens, again (after a new registration).
void ListenAgain();
unsigned Connect(int* id, const char* calledDigits, const char* callingDigits, uint32_t cipMask,
                 uint16_t b1, uint16_t b2, uint16_t b3, const unsigned char* b1Config,
                 const unsigned char* b2Config, const unsigned char* b3Config,
                 const unsigned char* bChannelInfo, const unsigned char* userUserData);
unsigned ConnectResp(int id, uint16_t reject, uint16_t b1, uint16_t b2, uint16_t b3,
                     const unsigned char* b3Config);
unsigned Disconnect(int id);
// 0x2001 unless Connected; 0x300C for a block longer than the registered block length.
unsigned SendData(int id, const void* data, unsigned length, uint16_t handle, uint16_t flags);
unsigned StartDTMFListen(uint16_t applId, int id, uint16_t toneDuration, uint16_t gapDuration,
                         uint16_t characteristics);
// DISCONNECT_B3_REQ on the connection's NCCI, leaving the call up (no initiative mark).
unsigned DisconnectB3(int id);
// SELECT_B_PROTOCOL_REQ on the connection's PLCI with the given message number.
unsigned SelectBProtocol(int id, uint16_t messageNumber, uint16_t b1, uint16_t b2, uint16_t b3,
                         const CapiStruct& b1Config, const CapiStruct& b2Config,
                         const CapiStruct& b3Config);
// Answers a block the window kept; 0x2007 for a handle that is not waiting for its answer.
unsigned DataB3Resp(int id, uint16_t handle);

// B-protocol configurations for fax and voice.
CapiStruct MakeFaxB1Config();
// The station id is cut to 20 bytes (the T.30 limit), never inside a character.
CapiStruct MakeFaxB3Config(uint16_t format, uint16_t resolution, const std::string& stationId);
// Six bytes whose length byte is 0: an empty struct that carries one value word.
std::vector<uint8_t> MakeNullConfig(uint16_t value);
inline constexpr char kFaxHeadLine[] = "ISDN Pellow";

// Requests that nothing in the program calls.
unsigned QueryServices(uint16_t applId, int id);
unsigned ListenSupplementaryServices(uint16_t applId, uint32_t address, uint32_t mask = 0x1F);
unsigned SendDTMF(uint16_t applId, int id, const char* digits);
unsigned StopDTMFListen(uint16_t applId, int id);
unsigned InterrogateForwarding(uint16_t applId, uint32_t address);
unsigned ActivateForwarding(uint16_t applId, uint32_t address, const char* servedUser,
                            const char* forwardedTo);
unsigned DeactivateForwarding(uint16_t applId, uint32_t address, const char* servedUser);
unsigned DeflectCall(uint16_t applId, uint32_t address, const char* deflectTo);
unsigned SendInfoReq(uint16_t applId, int id);

// Tests: the message numbers of FACILITY_REQ and INFO_REQ, and the forwarding handles,
// from the start; the remembered LISTENs forgotten.
void ResetRequestNumbersForTesting();
void ForgetListeningForTesting();

}  // namespace capi
