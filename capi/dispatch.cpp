#include "capi/dispatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "capi/capi_driver.h"
#include "capi/capi_log.h"
#include "capi/driver_connection.h"
#include "capi/driver_io.h"
#include "capi/message_check.h"
#include "capi/requests.h"
#include "capi/wire.h"
#include "platform/app_messages.h"
#include "platform/message_box.h"
#include "settings/option_bits.h"

namespace capi {
namespace {

std::mutex gHookMutex;
std::atomic<bool> gFailHandOver{false};
OptionsReader gOptionsReader;
FaxSwitchHandler gFaxSwitch;

// The received record and its buffer, used by the CAPI worker only. The decoder reads a
// struct's length with a 16-bit offset, so padding of 64 KB keeps every read inside; only
// the bytes of the last message need clearing.
constexpr size_t kMaxMessage = SEND_BUFSIZ;
std::vector<unsigned char> gRxBuffer(kMaxMessage + 65536 + 16);
size_t gRxUsed = 0;
_cmsg gReceived;
unsigned gFetchError = 0;

// libcapi20 receives each message into a buffer of 128 + the registered block length, at
// least 2048 bytes, and cuts a longer frame to that.
size_t receiveBufferSize() {
    return std::max<size_t>(2048, 128 + size_t(RegisteredBlockLength()));
}

WParam wparamOf(int id) {
    return WParam(intptr_t(id));
}

// Builds the answer to an indication: same command and message number and address.
void answer(const _cmsg& ind, const std::function<void(_cmsg&)>& fill = {}) {
    _cmsg a;
    capi_cmsg_header(&a, ApplId(), ind.Command, CAPI_RESP, ind.Messagenumber,
                     ind.adr.adrController);
    if (fill) fill(a);
    PutCapiMessage(a);
}

void disconnectReq(int32_t plci) {
    _cmsg m;
    capi_cmsg_header(&m, ApplId(), CAPI_DISCONNECT, CAPI_REQ, 0, uint32_t(plci));
    PutCapiMessage(m);
}

bool alertAllowed(int id) {
    OptionsReader reader;
    {
        std::lock_guard lock(gHookMutex);
        reader = gOptionsReader;
    }
    std::optional<uint32_t> options = reader ? reader() : std::nullopt;
    if (!options || !(*options & orvelin::settings::OptionBits::ConfiguredMSNOnly)) return true;
    std::string needle(1, ';');
    needle.append(GetCalledPartyDigits(id)).push_back(';');
    return TheConfiguredNumberList().contains(needle);
}

void onConnectInd(const _cmsg& r) {
    int32_t plci = int32_t(r.adr.adrPLCI);
    int id = GetConnectionByPLCI(plci);
    if (id == -1) {
        id = AllocConnection();
        if (id == -1) {
            WriteCapiLog("IND CONNECT Error: Could not allocate resources");
            answer(r, [](_cmsg& a) { a.Reject = 2; });
            return;
        }
        SetPLCI(id, plci);
    }
    SetCIPValue(id, r.CIPValue);
    // Each setter logs a copy it cannot make; a call whose numbers are lost is refused.
    bool stored = SetCallingPartyNumberStruct(id, r.CallingPartyNumber);
    stored = SetCalledPartyNumberStruct(id, r.CalledPartyNumber) && stored;
    stored = SetUserUserDataStruct(id, r.Useruserdata) && stored;
    if (!stored) {
        WriteCapiLog("IND CONNECT Error: Could not allocate resources");
        answer(r, [](_cmsg& a) { a.Reject = 2; });
        FreeConnection(id);
        return;
    }
    if (alertAllowed(id)) {
        _cmsg m;
        capi_cmsg_header(&m, ApplId(), CAPI_ALERT, CAPI_REQ, 0, r.adr.adrPLCI);
        PutCapiMessage(m);
    } else {
        answer(r, [](_cmsg& a) { a.Reject = 2; });
    }
    SetConnectionState(id, D_ConnectPending);
    CapiStruct calling = GetCallingPartyNumberStruct(id);
    uint8_t restricted = calling.size() >= 3 && calling[0] >= 2 ? (calling[2] & 0x20) : 0;
    PostIncomingCall(id, GetCallingPartyDigits(id), GetCalledPartyDigits(id), GetCIPValue(id),
                     GetUserUserDataStruct(id), restricted);
    ChangeState(id, D_ConnectPending, 0);
}

void onDisconnectB3Ind(const _cmsg& r) {
    int32_t address = int32_t(r.adr.adrNCCI);
    int id = GetConnectionByNCCI(address);
    if (id == -1) id = GetSavedConnectionByNCCI(address & 0xFFFF);
    if (id == -1) {
        answer(r);
        return;
    }
    // Fax NCPI (T.30): length, rate, options, format, pages.
    if (r.NCPI && r.NCPI[0] != 0xFF && r.NCPI[0] >= 8) {
        SetFaxFormat(id, int16_t(Le16(r.NCPI + 5)));
        SetFaxPages(id, int16_t(Le16(r.NCPI + 7)));
    }
    SetNCCI(id, -1);
    answer(r);
    ChangeState(id, D_Connected, r.Reason_B3);
    if (GetSwitchToFax(id)) {
        FaxSwitchHandler handler;
        {
            std::lock_guard lock(gHookMutex);
            handler = gFaxSwitch;
        }
        if (handler) handler(id, r.Messagenumber);
    } else if (GetOurInitiative(id)) {
        disconnectReq(GetPLCI(id));
    }
}

// The two lines of whatever is dropped before a handler sees it.
void logDroppedMessage(size_t bytes) {
    WriteCapiLogf("Error: CAPI message of %zu bytes dropped in function Handle_CAPI_Msg", bytes);
}
void logDroppedBlock(unsigned bytes) {
    WriteCapiLogf("Error: data block of %u bytes dropped in function Handle_Indication", bytes);
}

// A DATA_B3_IND holds a receive buffer until it is answered (libcapi20's, or the exchange's
// window when libcapi20 never saw it), so one that is dropped is answered all the same,
// from its header: message number at 6, NCCI at 8, DataHandle at 18 (for a block libcapi20
// fetched, its buffer index). `beside`: the frame never reached libcapi20, and the answer
// goes out beside it (the caller holds the driver's I/O lock).
void answerDroppedBlock(const unsigned char* m, DriverConnection* beside = nullptr) {
    if (m[4] != CAPI_DATA_B3 || m[5] != CAPI_IND) return;
    _cmsg a;
    capi_cmsg_header(&a, ApplId(), CAPI_DATA_B3, CAPI_RESP, Le16(m + 6), Le32(m + 8));
    a.DataHandle = Le16(m + 18);
    if (!beside) {
        PutCapiMessage(a);
        return;
    }
    unsigned char buffer[64];
    capi_cmsg2message(&a, buffer);
    beside->sendFrame(buffer, CAPIMSG_LEN(buffer));
}

void unhandled(const unsigned char* raw, size_t length) {
    if (raw[5] == CAPI_IND) {
        WriteCapiLog("Error: Indication not handled in function Handle_Indication");
    } else if (raw[5] == CAPI_CONF) {
        unsigned info = length >= 14 ? Le16(raw + 12) : 0;
        if (info <= 0x00FF)
            WriteCapiLog("Error: Confirmation not handled in function Handle_Confirmation");
    }
}

// Checks the fetched message against what was received and decodes it into gReceived.
// False: dropped (logged where it is worth a line).
bool decodeReceived(const unsigned char* raw, const DriverFrame* frame) {
    // The message as the exchange sent it; libcapi20 rewrites a short DATA_B3_IND's length.
    size_t sent = frame ? frame->messageLength : Le16(raw);
    size_t received = frame ? std::min(frame->payload, receiveBufferSize()) : kMaxMessage;
    if (sent < 12 || sent > received) {
        logDroppedMessage(sent);
        return false;
    }
    uint8_t command = raw[4], subcommand = raw[5];
    if (subcommand != CAPI_CONF && subcommand != CAPI_IND) return false;
    if (!Decodable(command, subcommand)) {
        unhandled(raw, sent);
        return false;
    }
    size_t length = Le16(raw);
    if (length > kMaxMessage) return false;
    std::memset(gRxBuffer.data(), 0, gRxUsed);
    std::memcpy(gRxBuffer.data(), raw, length);
    gRxUsed = length;
    capi_message2cmsg(&gReceived, gRxBuffer.data());
    if (gReceived.l > length || !StructsInside(gReceived, gRxBuffer.data(), length)) {
        WriteCapiLogf("Error: malformed %s_%s dropped in function Handle_CAPI_Msg",
                      Decode_Command(command), Decode_Sub(subcommand));
        return false;
    }
    // libcapi20 points Data just past the message: the block must have come with it.
    if (command == CAPI_DATA_B3 && subcommand == CAPI_IND && frame &&
        sent + gReceived.DataLength > received) {
        logDroppedBlock(gReceived.DataLength);
        return false;
    }
    return true;
}

void onDataB3Ind(const _cmsg& r) {
    int id = GetConnectionByNCCI(int32_t(r.adr.adrNCCI));
    uint16_t handle = r.DataHandle;
    uint32_t ncci = r.adr.adrNCCI;
    if (r.DataLength > 0 && r.Data != nullptr && r.DataLength <= RegisteredBlockLength()) {
        // Lent before the window sees it: the window may answer it itself, even at once.
        try {
            LendReceiveBuffer(handle, ncci);
        } catch (...) {
            answer(r, [&](_cmsg& a) { a.DataHandle = handle; });
            throw;
        }
        int respond = 1;
        try {
            SendDataReceived(id, r.Data, r.DataLength, handle, &respond);
        } catch (...) {
            // Answered whatever the handler did with it; a second answer is refused.
            AnswerLentReceiveBuffer(handle, ncci, r.Messagenumber);
            throw;
        }
        if (respond) AnswerLentReceiveBuffer(handle, ncci, r.Messagenumber);
        return;
    } else if (r.DataLength > 0) {
        logDroppedBlock(r.DataLength);
    }
    answer(r, [&](_cmsg& a) { a.DataHandle = handle; });
}

void onFacilityInd(const _cmsg& r) {
    uint16_t selector = r.FacilitySelector;
    if (selector != 1) {
        answer(r, [&](_cmsg& a) { a.FacilitySelector = selector; });
        return;
    }
    std::string keys;
    if (const unsigned char* p = r.FacilityIndicationParameter; p && p[0] != 0xFF)
        keys.assign(reinterpret_cast<const char*>(p + 1), p[0]);
    keys.resize(std::min(keys.size(), keys.find('\0')));
    std::string line = "Key: ";
    line.append(keys);
    WriteCapiLog(line);
    int id = GetSavedConnectionByNCCI(int32_t(r.adr.adrNCCI));
    if (auto window = MainWindow()) {
        auto record = std::make_unique<DtmfInfo>();
        record->Keys = keys;
        window->post(platform::WM_CAPI_DTMF, wparamOf(id), 0, std::move(record));
    }
    _cstruct param = r.FacilityIndicationParameter;
    answer(r, [&](_cmsg& a) {
        a.FacilitySelector = 1;
        a.FacilityResponseParameters = param;
    });
}

// The call is over: its window hears so, with the fax result, and the slot is freed right
// after the post.
void postClearedAndFree(int id, unsigned reason) {
    auto record = std::make_unique<ClearedCallInfo>();
    record->FaxFormat = GetFaxFormat(id);
    record->FaxPages = GetFaxPages(id);
    SetConnectionState(id, Disconnected);
    PostStateChange(id, Disconnected, reason, std::move(record));
    FreeConnection(id);
}

}  // namespace

void SetOptionsReader(OptionsReader reader) {
    std::lock_guard lock(gHookMutex);
    gOptionsReader = std::move(reader);
}

void SetFaxSwitchHandler(FaxSwitchHandler handler) {
    std::lock_guard lock(gHookMutex);
    gFaxSwitch = std::move(handler);
}

void ConfiguredNumberList::set(std::string list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
}

std::string ConfiguredNumberList::get() const {
    std::lock_guard lock(mutex_);
    return list_;
}

bool ConfiguredNumberList::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return list_.find(needle) != std::string::npos;
}

ConfiguredNumberList& TheConfiguredNumberList() {
    static ConfiguredNumberList list;
    return list;
}

FetchResult Handle_CAPI_Msg(const DriverFrame* frame) {
    // A fetch takes a receive buffer, and libcapi20 must keep one.
    if (LentReceiveBuffers() + 2 > kReceiveBuffers) {
        gFetchError = kInfoResourceError;
        return FetchResult::Failed;
    }
    unsigned char* raw = nullptr;
    unsigned rc = GetCapiMessageLocked(ApplId(), &raw);
    if (rc == kInfoQueueEmpty) return FetchResult::Empty;
    if (rc != 0 || raw == nullptr) {
        gFetchError = rc;
        return FetchResult::Failed;
    }
    if (!decodeReceived(raw, frame)) {
        answerDroppedBlock(raw);
        return FetchResult::Handled;
    }
    if (gReceived.Subcommand == CAPI_CONF)
        Handle_Confirmation(gReceived);
    else
        Handle_Indication(gReceived);
    return FetchResult::Handled;
}

void Handle_Indication(_cmsg& r) {
    uint32_t address = r.adr.adrController;
    switch (r.Command) {
        case CAPI_CONNECT:
            onConnectInd(r);
            break;
        case CAPI_CONNECT_ACTIVE: {
            int id = GetConnectionByPLCI(int32_t(address));
            answer(r);
            ChangeState(id, D_Connected, 0);
            if (GetOurInitiative(id)) {
                _cmsg m;
                capi_cmsg_header(&m, ApplId(), CAPI_CONNECT_B3, CAPI_REQ, 0, address);
                PutCapiMessage(m);
            }
            break;
        }
        case CAPI_DISCONNECT: {
            int id = GetConnectionByPLCI(int32_t(address));
            unsigned reason = r.Reason;
            if ((reason & 0x3400) == 0x3400) reason |= 0x0080;
            answer(r);
            if (id == -1) break;
            postClearedAndFree(id, reason);
            break;
        }
        case CAPI_INFO: {
            int id = GetConnectionByPLCI(int32_t(address));
            uint16_t number = r.InfoNumber;
            answer(r);
            if (id != -1) PostStateChange(id, number, 0xFFFF);
            break;
        }
        case CAPI_FACILITY:
            onFacilityInd(r);
            break;
        case CAPI_CONNECT_B3: {
            int id = GetConnectionByPLCI(int32_t(address & 0xFFFF));
            SetNCCI(id, int32_t(address));
            SetSavedNCCI(id, int32_t(address & 0xFFFF));
            answer(r, [](_cmsg& a) { a.Reject = 0; });
            ChangeState(id, B_ConnectPending, 0);
            break;
        }
        case CAPI_CONNECT_B3_ACTIVE: {
            int id = GetConnectionByNCCI(int32_t(address));
            SetOurInitiative(id, 0);
            answer(r);
            ChangeState(id, Connected, 0);
            break;
        }
        case CAPI_DISCONNECT_B3:
            onDisconnectB3Ind(r);
            break;
        case CAPI_DATA_B3:
            onDataB3Ind(r);
            break;
        default:
            WriteCapiLog("Error: Indication not handled in function Handle_Indication");
            break;
    }
}

void Handle_Confirmation(_cmsg& r) {
    uint32_t address = r.adr.adrController;
    bool ok = r.Info <= 0x00FF;
    switch (r.Command) {
        case CAPI_CONNECT: {
            int id = r.Messagenumber;
            // Only a slot that waits for its CONNECT_CONF may take the PLCI (the message
            // number is whatever the exchange echoed), checked and taken in one step: the
            // window's time-out may give the slot up meanwhile.
            const bool waiting = ok ? BindUnboundConnection(id, int32_t(address))
                                    : FreeUnboundConnection(id);
            if (!waiting) {
                WriteCapiLog(
                    "Error: invalid message number in CONNECT_CONF in function Handle_Confirmation");
                break;
            }
            if (ok) {
                ChangeState(id, D_ConnectPending, 0);
            } else {
                // The refusal's Info goes out as the clearing reason: 0 would read as a
                // normal clearing, and a text message as delivered.
                PostStateChange(id, D_ConnectPending, 0);
                PostStateChange(id, Disconnected, r.Info);
            }
            break;
        }
        case CAPI_DISCONNECT: {
            int id = GetConnectionByPLCI(int32_t(address));
            if (ok)
                ChangeState(id, D_DisconnectPending, 0);
            else if (id == -1)
                WriteCapiLog(
                    "Error: invalid PLCI in DISCONNECT_CONF in function Handle_Confirmation");
            break;
        }
        case CAPI_CONNECT_B3: {
            int id = GetConnectionByPLCI(int32_t(address & 0xFFFF));
            if (ok) {
                SetNCCI(id, int32_t(address));
                ChangeState(id, B_ConnectPending, 0);
            } else if (id == -1) {
                WriteCapiLog(
                    "Error: invalid PLCI in CONNECT_B3_CONF in function Handle_Confirmation");
            } else {
                disconnectReq(GetPLCI(id));
            }
            break;
        }
        case CAPI_DISCONNECT_B3: {
            int id = GetConnectionByNCCI(int32_t(address));
            if (ok) {
                SetOurInitiative(id, 1);
                ChangeState(id, B_DisconnectPending, 0);
            } else if (id == -1) {
                WriteCapiLog(
                    "Error: invalid NCCI in DISCONNECT_B3_CONF in function Handle_Confirmation");
            }
            break;
        }
        case CAPI_DATA_B3:
            PostDataSent(GetConnectionByNCCI(int32_t(address)), r.DataHandle, r.Info);
            break;
        case CAPI_LISTEN:
            if (!ok) {
                WriteCapiLog(
                    "Error: CAPI Listen not activated. Could be caused by incorrect Info Mask or CIP value.");
                // The window's line for a LISTEN the driver refused, with the reason.
                WriteCapiLogf("Listen error: %s", Decode_Info(r.Info));
            }
            break;
        case CAPI_ALERT:
        case CAPI_INFO:
        case CAPI_FACILITY:
            break;
        default:
            if (ok) WriteCapiLog("Error: Confirmation not handled in function Handle_Confirmation");
            break;
    }
}

bool PostIncomingCall(int id, const std::string& callingDigits, const std::string& calledDigits,
                      uint16_t cipValue, std::optional<CapiStruct> userUserData,
                      uint8_t presentationRestricted) {
    auto window = MainWindow();
    if (!window) return false;
    auto record = std::make_unique<IncomingCallInfo>();
    record->CallingNumber = callingDigits;
    record->CalledNumber = calledDigits;
    record->CIPValue = cipValue;
    record->UserUserData = std::move(userUserData);
    record->PresentationRestricted = presentationRestricted;
    return window->post(platform::WM_CAPI_INCOMING_CALL, wparamOf(id), 0, std::move(record));
}

bool PostStateChange(int id, unsigned value, unsigned reason, RecordPtr record) {
    auto window = MainWindow();
    if (!window) return false;
    uint32_t l = (value & 0xFFFF) | ((reason & 0xFFFF) << 16);
    return window->post(platform::WM_CAPI_STATE_CHANGED, wparamOf(id), LParam(l),
                        std::move(record));
}

bool PostDataSent(int id, uint16_t dataHandle, uint16_t info) {
    auto window = MainWindow();
    if (!window) return false;
    uint32_t l = (uint32_t(dataHandle) << 16) | info;
    return window->post(platform::WM_CAPI_DATA_SENT, wparamOf(id), LParam(l), nullptr);
}

LResult SendDataReceived(int id, const uint8_t* data, uint16_t length, uint16_t handle,
                         int* respond) {
    if (gFailHandOver) throw std::bad_alloc();
    auto window = MainWindow();
    if (!window) return 0;
    auto record = std::make_unique<ReceivedDataInfo>();
    record->Data = data;
    record->DataLength = length;
    record->DataHandle = handle;
    record->Respond = respond;
    return window->send(platform::WM_CAPI_DATA_RECEIVED, wparamOf(id), 0, std::move(record))
        .value_or(0);
}

// ---- CAPI worker ----

namespace {

std::thread gWorker;
std::atomic<bool> gStop{false};
std::atomic<bool> gRunning{false};
std::mutex gBackoffMutex;
std::condition_variable gBackoff;

// Waits on the stop flag; true when stopping.
bool pauseWorker(std::chrono::milliseconds time) {
    std::unique_lock lock(gBackoffMutex);
    return gBackoff.wait_for(lock, time, [] { return gStop.load(); });
}

// Whether libcapi20 can read the whole frame safely.
bool driverCanRead(const DriverFrame& frame) {
    // rcapi moves the block of a DATA_B3_IND shorter than 30 bytes to offset 30,
    // unchecked: a block that does not fit would overrun its receive buffer.
    if (frame.dataIndication && frame.messageLength < 30 &&
        30 + frame.dataLength > receiveBufferSize())
        return false;
    // rcapi takes the header, and a DATA_B3_IND's DataLength, from its receive buffer
    // whatever the frame held: from a shorter frame it would read an earlier message's
    // bytes, a length among them. (An empty frame is read as no message.)
    return frame.payload == 0 ||
           (frame.payload >= kCapiHeaderSize &&
            !(frame.dataIndication && frame.payload < kDataIndicationHead));
}

// What the worker does with what the driver's connection holds. This is the one place that
// judges a frame before libcapi20 reads it; decodeReceived() then judges the message.
enum class FrameAction {
    Fetch,    // a whole frame libcapi20 can read
    Wait,     // nothing whole yet
    Drop,     // a frame libcapi20 must not read: taken off the stream beside it
    Skip,     // longer than any reader takes: taken off the stream beside it
    Restart,  // the stream cannot be followed: a new registration
    Lost,     // the exchange closed the connection
};

FrameAction judge(DriverConnection::Wait seen, const DriverFrame& frame) {
    switch (seen) {
        case DriverConnection::Wait::Frame:
            return driverCanRead(frame) ? FrameAction::Fetch : FrameAction::Drop;
        case DriverConnection::Wait::Timeout:
            return FrameAction::Wait;
        case DriverConnection::Wait::Oversized:
            return FrameAction::Skip;
        case DriverConnection::Wait::Corrupt:
            return FrameAction::Restart;
        case DriverConnection::Wait::Closed:
            break;
    }
    return FrameAction::Lost;
}

// Takes a frame off the stream beside libcapi20, logged, and answers a data block among
// them with the exchange's own handle. False when its bytes did not come: the stream is
// then out of step.
bool takeFrame(DriverConnection& connection, const DriverFrame& frame, FrameAction action) {
    std::lock_guard io(DriverIoMutex());
    const auto wait = std::chrono::seconds(action == FrameAction::Skip ? 5 : 1);
    if (!connection.discard(frame.length, wait)) return false;
    if (action == FrameAction::Drop && frame.dataIndication &&
        frame.payload >= kDataIndicationHead + 2) {
        logDroppedBlock(unsigned(frame.dataLength));
        answerDroppedBlock(frame.head, &connection);
    } else {
        logDroppedMessage(frame.length >= 2 ? frame.length - 2 : 0);  // without the length word
    }
    return true;
}

// The calls of a connection that is gone are gone with it.
void clearAllConnections() {
    for (int id = 0; id < kConnectionCount; ++id) {
        if (IsConnectionInUse(id)) postClearedAndFree(id, kReasonLineLost);
    }
}

// No reader can find the next frame: start over on a new registration (libcapi20 has no way
// to skip what it has not read). False when the driver refused it: the window hears that
// CAPI is lost.
bool startOver(std::unique_ptr<DriverConnection>& connection, uint16_t& applId) {
    WriteCapiLog("Error: unreadable frame from the ISDN driver");
    connection.reset();
    clearAllConnections();
    applId = RegisterAgain();
    if (applId == 0) {
        if (auto window = MainWindow()) window->post(platform::WM_CAPI_LOST, 0, 0, nullptr);
        return false;
    }
    WriteCapiLog("Registered again with the ISDN driver");
    connection = std::make_unique<DriverConnection>(CAPI20_FileNo(applId));
    ListenAgain();
    return true;
}

// A wait the driver itself failed: said, and tried again a second later.
void reportWaitError(unsigned rc) {
    char text[512];
    std::snprintf(text, sizeof text, "CAPI error 0x%04x (%s)", rc, Decode_Info(rc));
    WriteCapiLog(text);
    // A box that waited for the user would stop all CAPI traffic meanwhile.
    platform::notifyBox(text, "Orvelin", platform::BoxIcon::Error);
    pauseWorker(std::chrono::seconds(1));
}

// One fetch and its dispatch; a message whose handling ran out of memory is dropped.
FetchResult fetchOne(const DriverFrame* queued) {
    try {
        return Handle_CAPI_Msg(queued);
    } catch (const std::bad_alloc&) {
        try {
            WriteCapiLog("Error: out of memory in function Handle_CAPI_Msg");
        } catch (const std::bad_alloc&) {
        }
    }
    return FetchResult::Handled;
}

void workerLoop(uint16_t applId) {
    auto connection = std::make_unique<DriverConnection>(CAPI20_FileNo(applId));
    const std::chrono::milliseconds firstRetry{10}, lastRetry{1000};
    std::chrono::milliseconds retry = firstRetry;
    bool failing = false;
    while (!gStop) {
        timeval slice{0, long(kWorkerWaitSlice.count()) * 1000};
        DriverFrame frame;
        const DriverFrame* queued = nullptr;
        if (connection->watched()) {
            const auto seen = connection->waitForFrame(kWorkerWaitSlice, frame);
            if (gStop) break;
            FrameAction action = judge(seen, frame);
            if (action == FrameAction::Drop || action == FrameAction::Skip) {
                if (takeFrame(*connection, frame, action)) continue;
                action = FrameAction::Restart;
            }
            if (action == FrameAction::Restart) {
                if (startOver(connection, applId)) continue;
                action = FrameAction::Lost;
            }
            if (action == FrameAction::Lost) {
                WriteCapiLog("Error: connection to the ISDN driver lost");
                break;
            }
            if (action == FrameAction::Fetch) queued = &frame;
            // The socket was the wait; the driver's own, without waiting, still reports its
            // state (released, not installed).
            slice = {0, 0};
        }
        unsigned rc = CAPI20_WaitForSignal(applId, &slice);
        if (gStop) break;
        if (rc == kInfoIllegalApplication) break;
        // The slice ran out, or the rest of a frame is still on its way.
        if (rc == kInfoQueueEmpty || (rc == 0 && connection->watched() && !queued)) continue;
        if (rc != 0) {
            reportWaitError(rc);
            continue;
        }
        // An empty fetch (an empty frame, or nothing after all) is no news.
        if (fetchOne(queued) != FetchResult::Failed) {
            failing = false;
            retry = firstRetry;
            continue;
        }
        if (gFetchError == kInfoIllegalApplication) break;
        // For instance every receive buffer lent to the window: retry, gently, and say so once.
        if (!failing)
            WriteCapiLogf("CAPI error 0x%04x (%s) in function Handle_CAPI_Msg", gFetchError,
                          Decode_Info(gFetchError));
        failing = true;
        pauseWorker(retry);
        retry = std::min(retry * 2, lastRetry);
    }
    gRunning = false;
}

}  // namespace

bool StartCapiWorker() {
    if (gWorker.joinable()) return false;
    gStop = false;
    gRunning = true;
    gWorker = std::thread(workerLoop, ApplId());
    return true;
}

void StopCapiWorker(const std::function<void(std::thread&)>& join) {
    if (!gWorker.joinable()) return;
    {
        std::lock_guard lock(gBackoffMutex);
        gStop = true;
    }
    gBackoff.notify_all();
    int fd = CAPI20_FileNo(ApplId());
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (join)
        join(gWorker);
    else
        gWorker.join();
    if (gWorker.joinable()) gWorker.join();
}

bool CapiWorkerRunning() {
    return gRunning;
}

void FailDataHandOverForTesting(bool fail) {
    gFailHandOver = fail;
}

void ResetDispatchForTesting() {
    FailDataHandOverForTesting(false);
    SetOptionsReader({});
    SetFaxSwitchHandler({});
    TheConfiguredNumberList().set("");
}

}  // namespace capi
