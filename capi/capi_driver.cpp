/*
 * Wraps libcapi20's operations so that each gives a fixed not-installed result until LoadCapiDll
 * switches them on, and keeps one process-wide registration behind a mutex. RegisterCAPI checks
 * the driver and caps the controller count. It then registers through registerApplication and
 * reads every controller's profile, manufacturer, version and serial once. Finally it stores the
 * id, block length, window and controller list together under the lock. ReleaseCAPI and
 * RegisterAgain clear or replace the id. The query functions answer from the stored registration
 * while the id is nonzero, and ask the driver only when it is zero.
 */
#include "capi/capi_driver.h"

#include <capi20.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "capi/capi_log.h"
#include "capi/connections.h"
#include "capi/driver_connection.h"
#include "capi/driver_io.h"
#include "capi/target.h"

namespace capi {
namespace {

// Set by LoadCapiDll and cleared by FreeCapiDll. Every wrapper below tests it first, so before
// loading they return kInfoNotInstalled, nullptr, -1 or false without calling libcapi20.
std::atomic<bool> gLoaded{false};

// All fields change only under mutex. An applId of 0 means not registered, and the queries then
// ignore controllers.
struct Registration {
    std::mutex mutex;
    uint16_t applId = 0;
    unsigned blockLength = 0;
    std::shared_ptr<MessageTarget> window;
    std::vector<ControllerInfo> controllers;  // read at registration, index 0 = controller 1
};
// Never destroyed: a registration abandoned to a driver that does not answer may still
// come back on CAPI's own thread while the program ends.
Registration& reg() {
    static Registration* r = new Registration;
    return *r;
}

// CAPI numbers controllers 1 to 127; a driver's count above that is not believed.
constexpr int kMaxControllers = 127;

// The controller count is profile bytes 0 and 1, little-endian. Bytes 0x02,0x00 give 2. Bytes
// 0x2C,0x01 give 300, which RegisterCAPI then cuts to 127.
int profileControllers(const unsigned char* profile) {
    return profile[0] | (profile[1] << 8);
}

// libcapi20 keeps the pointers it is given; these live for the whole process.
char gHost[256];
char gDriver[] = "rcapi";

// Splits at the last colon, so a host that contains colons keeps them. A port that is not all
// digits, is 0, or is above 65535 leaves libcapi20's own choice. For example "exchange:5000"
// selects port 5000, while "exchange:" and "exchange:70000" change nothing.
void configureFromEnvironment() {
    const char* remote = std::getenv("ORVELIN_CAPI_REMOTE");
    if (!remote) return;
    std::string text(remote);
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return;
    char* end = nullptr;
    unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) return;
    SetRemoteExchange(text.substr(0, colon), uint16_t(port));
}

// Stops at the first zero byte or after `most` bytes, so a driver text without a terminator still
// gives a bounded string.
std::string textOf(const unsigned char* text, size_t most) {
    const char* p = reinterpret_cast<const char*>(text);
    return std::string(p, strnlen(p, most));
}

}  // namespace

// The host is copied into the static gHost (at most 255 bytes) because libcapi20 keeps the
// pointer, not the text.
void SetRemoteExchange(const std::string& host, uint16_t port) {
    std::snprintf(gHost, sizeof gHost, "%s", host.c_str());
    capi20ext_set_driver(gDriver);
    capi20ext_set_host(gHost);
    capi20ext_set_port(port);
}

int LoadCapiDll() {
    // A put to a vanished remote driver raises SIGPIPE; the put's result reports it instead.
    ::signal(SIGPIPE, SIG_IGN);
    // libcapi20 traces to stderr unless told otherwise. Before its first call, so that a
    // TRACELEVEL in the user's libcapi20 configuration, read then, still decides.
    static std::once_flag quiet;
    std::call_once(quiet, [] { capi20ext_set_tracelevel(0); });
    // The environment is read on the first load and on any load after FreeCapiDll. A repeated load
    // while already loaded keeps the current setting.
    if (!gLoaded) configureFromEnvironment();
    gLoaded = true;
    return 1;
}

void FreeCapiDll() {
    gLoaded = false;
}

bool CapiDllLoaded() {
    return gLoaded;
}

uint16_t CAPI20_Register(unsigned messageBufferSize, unsigned maxLogicalConnections,
                         unsigned maxB3Blocks, unsigned maxB3BlockLength, unsigned* error) {
    (void)messageBufferSize;  // libcapi20 sizes the message buffer itself
    // When not loaded, the failure goes out through error as kInfoRegisterNotInstalled, and id 0
    // marks the failure.
    if (!gLoaded) {
        if (error) *error = kInfoRegisterNotInstalled;
        return 0;
    }
    unsigned id = 0;
    unsigned rc = capi20_register(maxLogicalConnections, maxB3Blocks, maxB3BlockLength, &id);
    if (error) *error = rc;
    // Any nonzero rc yields id 0, so callers can test the id alone.
    return rc == 0 ? uint16_t(id) : 0;
}

unsigned CAPI20_Release(uint16_t applId) {
    return gLoaded ? capi20_release(applId) : kInfoNotInstalled;
}

unsigned CAPI20_PutMessage(unsigned char* message, uint16_t applId) {
    return gLoaded ? capi20_put_message(applId, message) : kInfoNotInstalled;
}

unsigned CAPI20_GetMessage(uint16_t applId, unsigned char** message) {
    return gLoaded ? capi20_get_message(applId, message) : kInfoNotInstalled;
}

unsigned CAPI20_WaitForSignal(uint16_t applId, timeval* timeout) {
    return gLoaded ? capi20_waitformessage(applId, timeout) : kInfoNotInstalled;
}

unsigned char* CAPI20_GetManufacturer(unsigned char* buffer, unsigned controller) {
    if (!gLoaded) return nullptr;
    // The 64-byte caller buffer is zeroed and only 63 bytes are copied into it, so byte 63 always
    // stays a terminator even when the driver's text fills its own buffer.
    std::memset(buffer, 0, 64);
    unsigned char text[80] = {};
    if (!capi20_get_manufacturer(controller, text)) return nullptr;
    std::memcpy(buffer, text, 63);
    return buffer;
}

unsigned char* CAPI20_GetVersion(unsigned char* buffer, unsigned controller) {
    if (!gLoaded) return nullptr;
    // libcapi20 gives four 32-bit numbers; the caller keeps the low byte of each.
    unsigned char raw[16] = {};
    if (!capi20_get_version(controller, raw)) return nullptr;
    for (int i = 0; i < 4; ++i) buffer[i] = raw[4 * i];
    return buffer;
}

unsigned char* CAPI20_GetSerialNumber(unsigned char* buffer, unsigned controller) {
    if (!gLoaded) return nullptr;
    unsigned char text[16] = {};
    if (!capi20_get_serial_number(controller, text)) return nullptr;
    // Seven bytes are copied and byte 7 is forced to zero, so the 8-byte result is always
    // terminated.
    std::memcpy(buffer, text, 7);
    buffer[7] = 0;
    return buffer;
}

unsigned CAPI20_GetProfile(unsigned controller, unsigned char* buffer) {
    return gLoaded ? capi20_get_profile(controller, buffer) : kInfoNotInstalled;
}

bool CAPI20_IsInstalled() {
    return gLoaded && capi20_isinstalled() == 0;
}

int CAPI20_FileNo(uint16_t applId) {
    return gLoaded ? capi20_fileno(applId) : -1;
}

// One registration with the driver; 0 (logged) when it is refused.
static uint16_t registerApplication(unsigned b3BlockLength) {
    unsigned error = 0;
    uint16_t id = CAPI20_Register(kMessageBufferSize, kMaxLogicalConnections, kMaxB3Blocks,
                                  b3BlockLength, &error);
    // Id 0 covers both the not-loaded case and a refusal, because CAPI20_Register returns 0
    // whenever rc is nonzero.
    if (id == 0 || error != 0) {
        WriteCapiLogf(
            "Error: 0x%04X registering the application with id: 0x%04X in function RegisterCAPI",
            error, id);
        return 0;
    }
    SetNoDelay(CAPI20_FileNo(id));
    ForgetLentReceiveBuffers();  // a new registration has all its buffers
    return id;
}

int RegisterCAPI(std::shared_ptr<MessageTarget> window, unsigned b3BlockLength) {
    if (!CAPI20_IsInstalled()) {
        WriteCapiLog("Error: ISDN-driver not installed");
        return 0;
    }
    int controllers = GetNumberOfControllers();
    if (controllers == 0) {
        WriteCapiLog("Error: No ISDN-controller installed");
        return 0;
    }
    // For example, a driver that reports 200 controllers logs "controllers 128 to 200 ignored",
    // and the registration goes on with 127.
    if (controllers > kMaxControllers) {
        WriteCapiLogf("Error: the ISDN driver reports %d controllers; controllers %d to %d ignored",
                      controllers, kMaxControllers + 1, controllers);
        controllers = kMaxControllers;
    }
    const uint16_t id = registerApplication(b3BlockLength);
    if (id == 0) return 0;
    // Everything the layer and the window need of the controllers, read once now.
    std::vector<ControllerInfo> infos(static_cast<size_t>(controllers));
    // A failed profile call stores zeros, so that controller's B-channel count reads 0. A failed
    // text call leaves manufacturer or serial empty, and a failed version call leaves the zeroed
    // default.
    for (int c = 1; c <= controllers; ++c) {
        ControllerInfo& info = infos[size_t(c - 1)];
        if (CAPI20_GetProfile(unsigned(c), info.profile.data()) != 0) info.profile.fill(0);
        unsigned char text[64] = {};
        if (CAPI20_GetManufacturer(text, unsigned(c))) info.manufacturer = textOf(text, 63);
        CAPI20_GetVersion(info.version.data(), unsigned(c));
        unsigned char serial[8] = {};
        if (CAPI20_GetSerialNumber(serial, unsigned(c))) info.serial = textOf(serial, 7);
    }
    // Everything is published in one locked step after all the driver calls, so the lock is never
    // held while waiting on the driver.
    std::lock_guard lock(reg().mutex);
    reg().applId = id;
    reg().blockLength = b3BlockLength;
    reg().window = std::move(window);
    reg().controllers = std::move(infos);
    return controllers;
}

void ReleaseCAPI() {
    uint16_t id;
    {
        // The id is cleared under the lock before the driver call, so the queries stop using the
        // stored controllers at once. The release itself runs outside the lock.
        std::lock_guard lock(reg().mutex);
        id = reg().applId;
        reg().applId = 0;
        reg().controllers.clear();
    }
    unsigned rc = CAPI20_Release(id);
    if (rc != 0)
        WriteCapiLogf(
            "Error: 0x%04x deregistering the application in function ReleaseCAPI Id: 0x%04X", rc,
            id);
}

uint16_t RegisterAgain() {
    uint16_t old;
    unsigned length;
    {
        std::lock_guard lock(reg().mutex);
        old = reg().applId;
        length = reg().blockLength;
    }
    // Without a current registration nothing is released and 0 is returned.
    if (old == 0) return 0;
    CAPI20_Release(old);
    const uint16_t id = registerApplication(length);
    std::lock_guard lock(reg().mutex);
    // Refused: the released id is gone, and the layer answers as not registered.
    reg().applId = id;
    // On success the controller list read by the first registration is kept. On refusal it is
    // cleared together with the id.
    if (id == 0) reg().controllers.clear();
    return id;
}

uint16_t ApplId() {
    std::lock_guard lock(reg().mutex);
    return reg().applId;
}

unsigned RegisteredBlockLength() {
    std::lock_guard lock(reg().mutex);
    return reg().blockLength;
}

std::shared_ptr<MessageTarget> MainWindow() {
    std::lock_guard lock(reg().mutex);
    return reg().window;
}

// Returns a copy, so the caller can keep it after the lock is released and after a later release.
std::optional<ControllerInfo> RegisteredController(int controller) {
    std::lock_guard lock(reg().mutex);
    auto& all = reg().controllers;
    if (reg().applId == 0 || controller < 1 || size_t(controller) > all.size()) return std::nullopt;
    return all[size_t(controller - 1)];
}

int GetNumberOfControllers() {
    {
        std::lock_guard lock(reg().mutex);
        // While registered, this is the stored count, at most 127.
        if (reg().applId != 0) return int(reg().controllers.size());
    }
    unsigned char profile[64] = {};
    if (CAPI20_GetProfile(0, profile) != 0) return 0;
    return profileControllers(profile);
}

// The B-channel count is profile bytes 2 and 3, little-endian, so 0x1E,0x00 gives 30. While
// registered, controller 0 or a number past the list gives 0. While not registered, controller 0
// is asked of the driver as it is.
int GetNumberOfBChannels(int controller) {
    if (controller < 0) return 0;
    {
        std::lock_guard lock(reg().mutex);
        if (reg().applId != 0) {
            auto& all = reg().controllers;
            if (controller < 1 || size_t(controller) > all.size()) return 0;
            const auto& p = all[size_t(controller - 1)].profile;
            return p[2] | (p[3] << 8);
        }
    }
    unsigned char profile[64] = {};
    if (CAPI20_GetProfile(unsigned(controller), profile) != 0) return 0;
    return profile[2] | (profile[3] << 8);
}

}  // namespace capi
