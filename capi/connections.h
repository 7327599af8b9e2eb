// The table of ten logical connections. The requests made on their behalf are in
// requests.h, the driver's put and get with its lent receive buffers in driver_io.h.
//
// Connection ids are slot indexes 0..9; -1 means none. Any other value (for instance a
// message number echoed by the exchange) is treated like -1, so no id from outside can
// index past the table. The table is shared by the CAPI worker (dispatch) and the window
// thread (requests); every access takes the table lock, which is never held across a put,
// a post or a send.
//
// States (CAPI 2.0 PLCI/NCCI states), and who moves a connection between them:
//   Disconnected --CONNECT_IND / CONNECT_CONF ok--> D_ConnectPending
//   D_ConnectPending --CONNECT_ACTIVE_IND--> D_Connected
//   D_Connected --CONNECT_B3_IND / CONNECT_B3_CONF ok--> B_ConnectPending
//   B_ConnectPending --CONNECT_B3_ACTIVE_IND--> Connected
//   Connected --DISCONNECT_B3_CONF ok--> B_DisconnectPending
//   any B3 state --DISCONNECT_B3_IND--> D_Connected
//   any --DISCONNECT_CONF ok--> D_DisconnectPending --DISCONNECT_IND--> Disconnected (freed)
// Requests never change a state themselves; the dispatch does (ChangeState(), and for a
// slot it binds or frees, SetConnectionState() and BindUnboundConnection()).
#pragma once

#include <capi20.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capi/capi_driver.h"

namespace capi {

enum ConnectionState : int {
    Disconnected = 0,
    D_ConnectPending = 1,
    D_Connected = 2,
    B_ConnectPending = 3,
    Connected = 4,
    B_DisconnectPending = 5,
    D_DisconnectPending = 6,
};
// The state's name, which is also its diagnostic text; "" for other values.
const char* ConnectionStateName(int state);

inline constexpr int kConnectionCount = 10;

// A CAPI struct as on the wire: length byte, then the content. An empty struct is {0}.
using CapiStruct = std::vector<uint8_t>;
inline const CapiStruct kEmptyStruct{0};
// Copies a received struct; a null pointer gives the empty struct.
CapiStruct CopyStruct(const unsigned char* capiStruct);
// Prefixes the content with its length byte; the caller has checked that it fits (254).
CapiStruct AsStruct(std::vector<uint8_t> content);
// Number structs from digit strings (null: the empty struct).
CapiStruct CalledNumberStruct(const char* digits);   // type octet 0x80, then the digits
CapiStruct CallingNumberStruct(const char* digits);  // 0x00, presentation 0x80, digits
// Digit views: the content after the type octet (called) or after the type and
// presentation octets (calling), up to the first zero byte.
std::string CalledDigits(const CapiStruct& s);
std::string CallingDigits(const CapiStruct& s);
// 0 for an empty mask, else 1 + the index of the lowest set bit, at most 31.
uint16_t CipValueFromMask(uint32_t cipMask);

// Table management.
void ClearConnectionTable();
int AllocConnection();
void FreeConnection(int id);

// Accessors; neutral values for -1 or a free slot.
bool IsConnectionInUse(int id);
int32_t GetPLCI(int id);
int32_t GetNCCI(int id);
int GetController(int id);
int GetConnectionState(int id);
uint16_t GetCIPValue(int id);
int GetOurInitiative(int id);
int GetSwitchToFax(int id);
int16_t GetFaxFormat(int id);
int16_t GetFaxPages(int id);
std::optional<CapiStruct> GetUserUserDataStruct(int id);  // nullopt for -1
CapiStruct GetCalledPartyNumberStruct(int id);
CapiStruct GetCallingPartyNumberStruct(int id);
std::string GetCalledPartyDigits(int id);
std::string GetCallingPartyDigits(int id);

void SetPLCI(int id, int32_t plci);  // also Controller = plci & 0xFF
void SetNCCI(int id, int32_t ncci);
void SetSavedNCCI(int id, int32_t ncci);
void SetConnectionState(int id, int state);
void SetOurInitiative(int id, int value);
void SetCIPValue(int id, uint16_t cip);
void SetSwitchToFax(int id, int value);
void SetFaxFormat(int id, int16_t format);
void SetFaxPages(int id, int16_t pages);

// Struct setters: false when nothing was stored, or when the copy could not be made (logged;
// the field is then the empty struct).
bool SetCalledPartyNumber(int id, const char* digits);
bool SetCalledPartyNumberStruct(int id, const unsigned char* capiStruct);
bool SetCallingPartyNumber(int id, const char* digits);
bool SetCallingPartyNumberStruct(int id, const unsigned char* capiStruct);
bool SetUserUserDataStruct(int id, const unsigned char* capiStruct);
// Tests: the next `count` struct copies fail as if memory had run out.
void FailStructCopiesForTesting(unsigned count);

// Look-ups: the first slot in use that matches, or -1.
int GetConnectionByPLCI(int32_t plci);
int GetConnectionByNCCI(int32_t ncci);
// Low 16 bits against the saved NCCI of the call's last B3 link.
int GetSavedConnectionByNCCI(int32_t ncci);
int CountConnectionsOnController(int controller);
int GetFreeController();

// Stores the state and posts WM_CAPI_STATE_CHANGED (also for a free slot).
void ChangeState(int id, int state, unsigned reason);

// The state and both addresses of a connection in use, read in one hold of the table lock:
// a request that read them apart could address a link the worker has cleared meanwhile.
struct ConnectionView {
    int state = Disconnected;
    int32_t plci = -1;
    int32_t ncci = -1;
};
std::optional<ConnectionView> ReadConnection(int id);
// The same, and in the same hold marks a clearing as ours when the call is up or on its way.
std::optional<ConnectionView> ReadConnectionToClear(int id);

// A slot that waits for its CONNECT_CONF (in use, no PLCI, Disconnected) is unbound. Each
// checks and acts in one hold of the table lock, so the worker's CONNECT_CONF and the
// window's time-out cannot both have the slot.
// Binds the PLCI: state D_ConnectPending, our initiative. False when the slot is not unbound.
bool BindUnboundConnection(int id, int32_t plci);
// Frees the slot. False when it is bound (the call is then to be disconnected) or free.
bool FreeUnboundConnection(int id);

// Tests: runs on the requesting thread, without the table lock, where a request could be
// overtaken by the worker: after Disconnect, DisconnectB3, SelectBProtocol, SendData and
// DataB3Resp have read their connection, and before FreeUnboundConnection looks.
void SetConnectionReadHookForTesting(std::function<void(int id)> hook);
void AfterConnectionRead(int id);

// Tests: forget the whole table, the request numbers, the lent buffers and the LISTENs.
void ResetConnectionsForTesting();

}  // namespace capi
