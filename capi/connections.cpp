/*
 * Keeps a fixed table of kConnectionCount call slots behind one mutex and offers the accessors,
 * setters and look-ups that the CAPI dispatch and the requests use to reach it. Getters give a
 * neutral value for an invalid or free slot, and plain setters ignore such a slot. The struct
 * setters build their copy before they take the lock and swap it in under it. Binding or freeing a
 * slot that waits for its CONNECT_CONF checks and acts in one hold of the lock. For tests, a read
 * hook and a count of forced copy failures can be set.
 */
#include "capi/connections.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "capi/capi_driver.h"
#include "capi/capi_log.h"
#include "capi/dispatch.h"
#include "capi/driver_io.h"
#include "capi/requests.h"
#include "capi/wire.h"

namespace capi {
namespace {


// One call slot. PLCI, NCCI, SavedNCCI and Controller start at -1, meaning not assigned yet, and
// FaxFormat starts at -1 with no fax result. Every field except InUse keeps its value after the
// slot is freed, until AllocConnection resets the slot.
struct ConnectionEntry {
    int32_t InUse = 0;
    int32_t PLCI = -1;
    int32_t NCCI = -1;
    int32_t SavedNCCI = -1;
    int32_t Controller = -1;
    int32_t State = Disconnected;
    int32_t OurInitiative = 0;
    CapiStruct CalledPartyNumberStruct = kEmptyStruct;
    CapiStruct CallingPartyNumberStruct = kEmptyStruct;
    uint16_t CIPValue = 0;
    int32_t SwitchToFax = 0;
    int16_t FaxFormat = -1;
    int16_t FaxPages = 0;
    CapiStruct UserUserDataStruct = kEmptyStruct;
};

// Guards every field of every slot in gTable.
std::mutex gTableMutex;
std::array<ConnectionEntry, kConnectionCount> gTable;

std::mutex gHookMutex;
// Lets AfterConnectionRead return without touching gHookMutex while no hook is set.
std::atomic<bool> gHookSet{false};
std::function<void(int)> gReadHook;

bool validId(int id) {
    return id >= 0 && id < kConnectionCount;
}

// The slot when id is valid and in use; caller holds the table lock.
ConnectionEntry* used(int id) {
    if (!validId(id) || !gTable[id].InUse) return nullptr;
    return &gTable[id];
}

// A slot whose CONNECT_REQ waits for its CONFIRMATION; caller holds the table lock.
bool unbound(const ConnectionEntry& e) {
    return e.PLCI == -1 && e.State == Disconnected;
}

ConnectionView viewOf(const ConnectionEntry& e) {
    return ConnectionView{e.State, e.PLCI, e.NCCI};
}

// Returns neutral when the slot is invalid or free. Callers cast neutral to their own return type,
// so that both branches of the conditional share that type.
template <class F>
auto withSlot(int id, auto neutral, F read) {
    std::lock_guard lock(gTableMutex);
    ConnectionEntry* e = used(id);
    return e ? read(*e) : neutral;
}

template <class F>
void updateSlot(int id, F write) {
    std::lock_guard lock(gTableMutex);
    if (ConnectionEntry* e = used(id)) write(*e);
}

// Number of upcoming struct copies that are to fail; FailStructCopiesForTesting sets it.
std::atomic<unsigned> gFailCopies{0};

// Shared body of the struct setters: the log texts differ per setter. The copy is made by
// `make` (null source: the empty struct); a copy that cannot be made leaves the empty struct.
bool setStruct(int id, CapiStruct ConnectionEntry::*field, const char* fieldName,
               const std::function<CapiStruct()>& make, const char* name, bool logInvalid) {
    if (!validId(id)) {
        if (logInvalid) WriteCapiLogf("INVAL CONNECTION ID in %s", name);
        return false;
    }
    CapiStruct value;
    bool made = true;
    // The copy is built before the table lock is taken. A null source passes no make, so it can
    // neither fail nor use up a forced failure.
    try {
        if (make) {
            if (gFailCopies > 0) {
                --gFailCopies;
                throw std::bad_alloc();
            }
            value = make();
        } else {
            value = kEmptyStruct;
        }
    } catch (const std::bad_alloc&) {
        made = false;
    }
    {
        // InUse is checked only after the copy, so a slot freed while the copy was made is left
        // untouched.
        std::lock_guard lock(gTableMutex);
        ConnectionEntry& e = gTable[id];
        if (!e.InUse) {
            if (logInvalid) WriteCapiLogf("Connection not in use in %s", name);
            return false;
        }
        // After the swap, the old contents sit in value and are destroyed once the lock has been
        // released.
        if (made)
            (e.*field).swap(value);
        else
            (e.*field).assign(kEmptyStruct.begin(), kEmptyStruct.end());  // fits any copy's space
    }
    // Logged after the lock is released, since the table lock is never held across other work.
    if (!made) WriteCapiLogf("%s = NULL in %s", fieldName, name);
    return made;
}

}  // namespace

const char* ConnectionStateName(int state) {
    static const char* const names[] = {
        "Disconnected", "D_ConnectPending",    "D_Connected",        "B_ConnectPending",
        "Connected",    "B_DisconnectPending", "D_DisconnectPending"};
    // Exactly seven names, one for each ConnectionState value 0..6.
    return state >= 0 && state < 7 ? names[state] : "";
}

CapiStruct CopyStruct(const unsigned char* s) {
    if (s == nullptr) return kEmptyStruct;
    // A first byte of 0xFF marks the 3-byte long form. Since header cancels out, the end pointer
    // is s + StructSize(s), and the copy keeps the length header.
    size_t header = s[0] == 0xFF ? 3 : 1;
    return CapiStruct(s, s + header + StructSize(s) - header);
}

CapiStruct AsStruct(std::vector<uint8_t> content) {
    // The length byte is the content size cut to 8 bits. For example, {0x80,'4','2'} becomes
    // {3,0x80,'4','2'}.
    content.insert(content.begin(), uint8_t(content.size()));
    return content;
}

CapiStruct CalledNumberStruct(const char* digits) {
    if (!digits) return kEmptyStruct;
    // CalledNumberStruct("42") gives {3,0x80,'4','2'}.
    std::vector<uint8_t> c{0x80};
    c.insert(c.end(), digits, digits + std::strlen(digits));
    return AsStruct(std::move(c));
}

CapiStruct CallingNumberStruct(const char* digits) {
    if (!digits) return kEmptyStruct;
    // CallingNumberStruct("42") gives {4,0x00,0x80,'4','2'}.
    std::vector<uint8_t> c{0x00, 0x80};
    c.insert(c.end(), digits, digits + std::strlen(digits));
    return AsStruct(std::move(c));
}

namespace {
std::string digitsFrom(const CapiStruct& s, size_t skip) {
    // Gives "" for an empty vector, a long-form struct, or content shorter than the octets to
    // skip. end clamps a declared length to the bytes actually held. For example,
    // {4,0x00,0x80,'4','2'} with skip 2 gives end 5 and "42".
    if (s.empty() || s[0] == 0xFF || s[0] < skip) return "";
    size_t end = std::min<size_t>(s.size(), 1 + s[0]);
    std::string out(s.begin() + 1 + skip, s.begin() + end);
    // When there is no zero byte, find gives npos and the whole string is kept.
    return out.substr(0, out.find('\0'));
}
}  // namespace

std::string CalledDigits(const CapiStruct& s) {
    return digitsFrom(s, 1);
}
std::string CallingDigits(const CapiStruct& s) {
    return digitsFrom(s, 2);
}

uint16_t CipValueFromMask(uint32_t cipMask) {
    if (cipMask == 0) return 0;
    // For example, mask 0x10 has ctz 4 and gives 5, and mask 0x80000000 gives 32, which is clamped
    // to 31.
    return uint16_t(std::min(1 + __builtin_ctz(cipMask), 31));
}

void ClearConnectionTable() {
    std::lock_guard lock(gTableMutex);
    // Clears only InUse; every other field stays until AllocConnection takes the slot again.
    for (auto& e : gTable) e.InUse = 0;
}

int AllocConnection() {
    std::lock_guard lock(gTableMutex);
    for (int id = 0; id < kConnectionCount; ++id) {
        if (gTable[id].InUse) continue;
        // The whole entry is reset here, which is why a freed slot's fax result stays readable
        // until this point.
        gTable[id] = ConnectionEntry{};
        gTable[id].InUse = 1;
        return id;
    }
    return -1;
}

void FreeConnection(int id) {
    std::lock_guard lock(gTableMutex);
    ConnectionEntry* e = used(id);
    if (!e) return;
    // Only the three structs are reset to empty; the PLCI, state and fax result stay as they were.
    e->InUse = 0;
    e->CalledPartyNumberStruct = kEmptyStruct;
    e->CallingPartyNumberStruct = kEmptyStruct;
    e->UserUserDataStruct = kEmptyStruct;
}

bool IsConnectionInUse(int id) {
    return withSlot(id, false, [](auto&) { return true; });
}
int32_t GetPLCI(int id) {
    // A free slot reads 0, while a slot in use that has no PLCI yet reads -1.
    return withSlot(id, int32_t(0), [](auto& e) { return e.PLCI; });
}
int32_t GetNCCI(int id) {
    return withSlot(id, int32_t(0), [](auto& e) { return e.NCCI; });
}
int GetController(int id) {
    return withSlot(id, -1, [](auto& e) { return int(e.Controller); });
}
int GetConnectionState(int id) {
    return withSlot(id, -1, [](auto& e) { return int(e.State); });
}
uint16_t GetCIPValue(int id) {
    return withSlot(id, uint16_t(0), [](auto& e) { return e.CIPValue; });
}
int GetOurInitiative(int id) {
    return withSlot(id, 0, [](auto& e) { return int(e.OurInitiative); });
}
int GetSwitchToFax(int id) {
    return withSlot(id, 0, [](auto& e) { return int(e.SwitchToFax); });
}

// The fax result stays readable in a free slot until the slot is taken again.
int16_t GetFaxFormat(int id) {
    // Checks only that the id is in range, not InUse, so a freed slot still answers.
    if (!validId(id)) return -1;
    std::lock_guard lock(gTableMutex);
    return gTable[id].FaxFormat;
}
int16_t GetFaxPages(int id) {
    if (!validId(id)) return 0;
    std::lock_guard lock(gTableMutex);
    return gTable[id].FaxPages;
}

std::optional<CapiStruct> GetUserUserDataStruct(int id) {
    // nullopt only for an id out of range. A free slot returns its stored struct, which is the
    // empty one after FreeConnection.
    if (!validId(id)) return std::nullopt;
    std::lock_guard lock(gTableMutex);
    return gTable[id].UserUserDataStruct;
}
CapiStruct GetCalledPartyNumberStruct(int id) {
    if (!validId(id)) return kEmptyStruct;
    std::lock_guard lock(gTableMutex);
    return gTable[id].CalledPartyNumberStruct;
}
CapiStruct GetCallingPartyNumberStruct(int id) {
    if (!validId(id)) return kEmptyStruct;
    std::lock_guard lock(gTableMutex);
    return gTable[id].CallingPartyNumberStruct;
}
std::string GetCalledPartyDigits(int id) {
    return CalledDigits(GetCalledPartyNumberStruct(id));
}
std::string GetCallingPartyDigits(int id) {
    return CallingDigits(GetCallingPartyNumberStruct(id));
}

void SetPLCI(int id, int32_t plci) {
    updateSlot(id, [&](auto& e) {
        e.PLCI = plci;
        // The controller is the low byte of the PLCI; PLCI 0x0101 gives controller 1.
        e.Controller = plci & 0xFF;
    });
}
void SetNCCI(int id, int32_t ncci) {
    updateSlot(id, [&](auto& e) { e.NCCI = ncci; });
}
void SetSavedNCCI(int id, int32_t ncci) {
    updateSlot(id, [&](auto& e) { e.SavedNCCI = ncci; });
}
void SetConnectionState(int id, int state) {
    updateSlot(id, [&](auto& e) { e.State = state; });
}
void SetOurInitiative(int id, int v) {
    updateSlot(id, [&](auto& e) { e.OurInitiative = v; });
}
void SetCIPValue(int id, uint16_t cip) {
    updateSlot(id, [&](auto& e) { e.CIPValue = cip; });
}
void SetSwitchToFax(int id, int v) {
    updateSlot(id, [&](auto& e) { e.SwitchToFax = v; });
}
void SetFaxFormat(int id, int16_t f) {
    updateSlot(id, [&](auto& e) { e.FaxFormat = f; });
}
void SetFaxPages(int id, int16_t p) {
    updateSlot(id, [&](auto& e) { e.FaxPages = p; });
}

bool SetCalledPartyNumber(int id, const char* digits) {
    // Null digits pass no make, so the field becomes the empty struct and true is returned.
    return setStruct(id, &ConnectionEntry::CalledPartyNumberStruct, "CalledPartyNumberStruct",
                     digits ? std::function([=] { return CalledNumberStruct(digits); }) : nullptr,
                     "SetCalledPartyNumber", true);
}
bool SetCalledPartyNumberStruct(int id, const unsigned char* capiStruct) {
    return setStruct(id, &ConnectionEntry::CalledPartyNumberStruct, "CalledPartyNumberStruct",
                     capiStruct ? std::function([=] { return CopyStruct(capiStruct); }) : nullptr,
                     "SetCalledPartyNumberStruct", true);
}
bool SetCallingPartyNumber(int id, const char* digits) {
    return setStruct(id, &ConnectionEntry::CallingPartyNumberStruct, "CallingPartyNumberStruct",
                     digits ? std::function([=] { return CallingNumberStruct(digits); }) : nullptr,
                     "SetCallingPartyNumber", true);
}
bool SetCallingPartyNumberStruct(int id, const unsigned char* capiStruct) {
    // With false, an invalid id or a free slot goes unlogged here; only a failed copy is logged.
    return setStruct(id, &ConnectionEntry::CallingPartyNumberStruct, "CallingPartyNumberStruct",
                     capiStruct ? std::function([=] { return CopyStruct(capiStruct); }) : nullptr,
                     "SetCallingPartyNumberStruct", false);
}
bool SetUserUserDataStruct(int id, const unsigned char* capiStruct) {
    return setStruct(id, &ConnectionEntry::UserUserDataStruct, "UserUserDataStruct",
                     capiStruct ? std::function([=] { return CopyStruct(capiStruct); }) : nullptr,
                     "SetUserUserDataStruct", true);
}

void FailStructCopiesForTesting(unsigned count) {
    gFailCopies = count;
}

int GetConnectionByPLCI(int32_t plci) {
    // -1 is refused because it is the PLCI of every slot in use that has none yet, and such a slot
    // would match.
    if (plci == -1) {
        WriteCapiLog("INVAL PLCI in GetConnectionByPLCI");
        return -1;
    }
    std::lock_guard lock(gTableMutex);
    for (int id = 0; id < kConnectionCount; ++id)
        if (gTable[id].InUse && gTable[id].PLCI == plci) return id;
    return -1;
}

int GetConnectionByNCCI(int32_t ncci) {
    // Slots whose B3 link has cleared hold NCCI -1, so -1 would match them.
    if (ncci == -1) {
        WriteCapiLog("INVAL NCCI in GetConnectionByNCCI");
        return -1;
    }
    std::lock_guard lock(gTableMutex);
    for (int id = 0; id < kConnectionCount; ++id)
        if (gTable[id].InUse && gTable[id].NCCI == ncci) return id;
    return -1;
}

int GetSavedConnectionByNCCI(int32_t ncci) {
    if (ncci == -1) {
        WriteCapiLog("INVAL NCCI in GetSavedConnectionByNCCI");
        return -1;
    }
    std::lock_guard lock(gTableMutex);
    for (int id = 0; id < kConnectionCount; ++id) {
        const ConnectionEntry& e = gTable[id];
        // A slot that never had a B3 link has nothing saved to match.
        if (e.InUse && e.SavedNCCI != -1 && (e.SavedNCCI & 0xFFFF) == (ncci & 0xFFFF)) return id;
    }
    return -1;
}

int CountConnectionsOnController(int controller) {
    // -1 is the controller of every slot without a PLCI, so those slots are never counted.
    if (controller == -1) return 0;
    std::lock_guard lock(gTableMutex);
    int n = 0;
    for (auto& e : gTable)
        if (e.InUse && e.Controller == controller) ++n;
    return n;
}

int GetFreeController() {
    int controllers = GetNumberOfControllers();
    // Controllers are numbered from 1. Each count takes its own hold of the lock, so a slot may be
    // taken between the check and its use.
    for (int c = 1; c <= controllers; ++c)
        if (GetNumberOfBChannels(c) > CountConnectionsOnController(c)) return c;
    return -1;
}

void ChangeState(int id, int state, unsigned reason) {
    // An invalid id is only logged and posts nothing. For a free slot, the store is skipped but
    // the post still goes out.
    if (!validId(id)) {
        WriteCapiLog("Invalid ConnectionID in ChangeState");
        return;
    }
    SetConnectionState(id, state);
    PostStateChange(id, unsigned(state), reason);
}

std::optional<ConnectionView> ReadConnection(int id) {
    std::lock_guard lock(gTableMutex);
    const ConnectionEntry* e = used(id);
    if (!e) return std::nullopt;
    return viewOf(*e);
}

std::optional<ConnectionView> ReadConnectionToClear(int id) {
    std::lock_guard lock(gTableMutex);
    ConnectionEntry* e = used(id);
    if (!e) return std::nullopt;
    // Disconnected and D_DisconnectPending leave OurInitiative as it was.
    switch (e->State) {
        case D_ConnectPending:
        case D_Connected:
        case B_ConnectPending:
        case Connected:
        case B_DisconnectPending:
            e->OurInitiative = 1;
            break;
        default:
            break;
    }
    return viewOf(*e);
}

bool BindUnboundConnection(int id, int32_t plci) {
    std::lock_guard lock(gTableMutex);
    ConnectionEntry* e = used(id);
    // Only a slot in use that has no PLCI and is Disconnected may be bound. A second CONNECT_CONF
    // for the same slot finds the PLCI set and is refused.
    if (!e || !unbound(*e)) return false;
    e->PLCI = plci;
    e->Controller = plci & 0xFF;
    e->OurInitiative = 1;
    e->State = D_ConnectPending;
    return true;
}

bool FreeUnboundConnection(int id) {
    AfterConnectionRead(id);
    std::lock_guard lock(gTableMutex);
    ConnectionEntry* e = used(id);
    if (!e || !unbound(*e)) return false;
    e->InUse = 0;
    e->CalledPartyNumberStruct = kEmptyStruct;
    e->CallingPartyNumberStruct = kEmptyStruct;
    e->UserUserDataStruct = kEmptyStruct;
    return true;
}

void SetConnectionReadHookForTesting(std::function<void(int id)> hook) {
    std::lock_guard lock(gHookMutex);
    // The flag is set together with the hook, under the hook mutex. AfterConnectionRead reads the
    // flag without the lock and then copies the hook under it.
    gHookSet = bool(hook);
    gReadHook = std::move(hook);
}

void AfterConnectionRead(int id) {
    if (!gHookSet) return;
    std::function<void(int)> hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = gReadHook;
    }
    // The hook is called outside gHookMutex, so it may itself set a new hook or take the table
    // lock.
    if (hook) hook(id);
}

void ResetConnectionsForTesting() {
    {
        std::lock_guard lock(gTableMutex);
        // Resets every field of every slot to its defaults, unlike ClearConnectionTable, which
        // clears only InUse.
        gTable = {};
    }
    ResetRequestNumbersForTesting();
    ForgetLentReceiveBuffers();
    ForgetListeningForTesting();
    SetConnectionReadHookForTesting({});
}

}  // namespace capi
