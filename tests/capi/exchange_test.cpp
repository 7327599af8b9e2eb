// The layer against the simulated exchange through the real libcapi20 remote driver.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "tests/capi/support.h"

namespace capitest {
namespace {

using platform::WM_CAPI_DATA_SENT;
using platform::WM_CAPI_INCOMING_CALL;
using platform::WM_CAPI_STATE_CHANGED;

// True only when both the command and the subcommand match, so a REQ and a RESP of the same
// command are told apart when the tests scan the exchange's record.
bool isMsg(const Message& m, uint8_t cmd, uint8_t sub) {
    return m.command() == cmd && m.subcommand() == sub;
}

// A single Listen call with 1 and 2 as its first arguments must yield one LISTEN_REQ addressed to
// controller 1 and a second addressed to controller 2, each with the same masks.
TEST_F(ExchangeTest, ListenSendsTheConfiguredMasksPerController) {
    EXPECT_EQ(capi::Listen(1, 2, 0x18, 0x10012), 0u);
    auto first = ex.waitFor(CAPI_LISTEN, CAPI_REQ);
    ASSERT_TRUE(first);
    // The second request is matched by its address, so it cannot be the first request found again.
    auto second = ex.waitFor(
        [](const Message& m) { return isMsg(m, CAPI_LISTEN, CAPI_REQ) && m.address() == 2; });
    ASSERT_TRUE(second);
    for (auto& m : {first, second}) {
        EXPECT_EQ(m->cmsg.InfoMask, 0x18u);
        EXPECT_EQ(m->cmsg.CIPmask, 0x10012u);
        EXPECT_EQ(m->cmsg.CIPmask2, 0u);
        // Message number 0 on both shows that these requests share one number rather than taking
        // consecutive ones.
        EXPECT_EQ(m->number(), 0);
    }
    EXPECT_EQ(first->address(), 1u);
    // Only the return code is checked here; the call with a reversed pair returns 0x1009 instead
    // of 0.
    EXPECT_EQ(capi::Listen(2, 1, 1, 1), 0x1009u);

    // The exchange refuses a controller it does not have.
    EXPECT_EQ(capi::Listen(3, 3, 1, 0x10012), 0u);
    EXPECT_TRUE(WaitLog(
        "Error: CAPI Listen not activated. Could be caused by incorrect Info Mask or CIP value."));
    EXPECT_TRUE(WaitLog("Listen error: Illegal Controller / PLCI / NCCI"));
}

// Tests that start from an exchange the application is already listening to, with helpers that
// find its messages for one call.
class CallTest : public ListeningExchangeTest {
  protected:
    void SetUp() override {
        ListeningExchangeTest::SetUp();
        // A fatal failure in the base SetUp leaves no listening exchange, so the wait below is
        // skipped.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ex.waitUntil([] { return true; }));
    }
    // Waits for the exchange to record the application's message for this call.
    isdnsim::MessagePtr sent(uint8_t cmd, uint8_t sub, uint32_t plci, size_t from = 0) {
        // The exchange's PLCI and the message's address are compared on their low 16 bits only, so
        // a message sent to an NCCI of this call matches as well as one sent to the PLCI. The from
        // index skips messages recorded before it.
        return ex.waitFor(
            [&](const Message& m) { return isMsg(m, cmd, sub) && (m.address() & 0xFFFF) == plci; },
            from);
    }
};

TEST_F(CallTest, IncomingCallIsAlertedAndPostedWithItsDetails) {
    CallSetup setup;
    setup.calling = "0301234567";
    // The restricted presentation byte 0xA0 is expected to arrive as PresentationRestricted 0x20
    // further down.
    setup.callingPresentation = 0xA0;  // restricted
    setup.called = "456";
    setup.cip = 16;
    setup.userUserData = {'h', 'i'};
    uint32_t plci = 0;
    // Window messages posted before this index belong to earlier activity, so every search below
    // starts from it.
    size_t from = win->count();
    int id = ring(setup, &plci);
    // The first call on an empty table gets connection id 0.
    ASSERT_EQ(id, 0);

    auto alert = sent(CAPI_ALERT, CAPI_REQ, plci);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->address(), plci);
    // The ALERT_REQ goes to the call's own PLCI and carries message number 0.
    EXPECT_EQ(alert->number(), 0);

    ASSERT_TRUE(win->waitState(id, capi::D_ConnectPending, from));
    auto all = win->all();
    auto call = std::find_if(all.begin() + long(from), all.end(),
                             [](auto& d) { return d.id == WM_CAPI_INCOMING_CALL; });
    ASSERT_NE(call, all.end());
    auto* info = call->as<capi::IncomingCallInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(call->connection, id);
    EXPECT_EQ(info->CallingNumber, "0301234567");
    EXPECT_EQ(info->CalledNumber, "456");
    EXPECT_EQ(info->CIPValue, 16);
    ASSERT_TRUE(info->UserUserData);
    // The two bytes of user-user data arrive as a struct with its length byte in front: {'h','i'}
    // becomes {2,'h','i'}.
    EXPECT_EQ(*info->UserUserData, (std::vector<uint8_t>{2, 'h', 'i'}));
    EXPECT_EQ(info->PresentationRestricted, 0x20);
    // The state change follows the incoming call, never precedes it.
    auto before = std::find_if(all.begin() + long(from), call,
                               [](auto& d) { return d.id == WM_CAPI_STATE_CHANGED; });
    EXPECT_EQ(before, call);
    auto after =
        std::find_if(call, all.end(), [](auto& d) { return d.id == WM_CAPI_STATE_CHANGED; });
    ASSERT_NE(after, all.end());
    EXPECT_EQ(after->low(), unsigned(capi::D_ConnectPending));
    // The state message carries the state in its low part and 0 in its high part.
    EXPECT_EQ(after->high(), 0u);
    EXPECT_EQ(capi::GetConnectionState(id), capi::D_ConnectPending);
    EXPECT_EQ(capi::GetPLCI(id), int32_t(plci));
    EXPECT_EQ(capi::GetController(id), 1);
    EXPECT_EQ(capi::GetCIPValue(id), 16);

    // Without a calling number: empty digits and no restriction; presentation allowed: 0.
    CallSetup anonymous;
    // With no calling number, the posted number is empty and PresentationRestricted is 0; a call
    // without user-user data posts the empty struct {0}.
    anonymous.calling.reset();
    anonymous.called = "457";
    int id2 = ring(anonymous);
    CallSetup allowed;
    allowed.called = "458";
    int id3 = ring(allowed);
    auto calls = win->of(WM_CAPI_INCOMING_CALL);
    // Three incoming calls in all: the detailed one, the anonymous one and the allowed one, in
    // that order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].connection, id2);
    EXPECT_EQ(calls[1].as<capi::IncomingCallInfo>()->CallingNumber, "");
    EXPECT_EQ(calls[1].as<capi::IncomingCallInfo>()->PresentationRestricted, 0);
    EXPECT_EQ(*calls[1].as<capi::IncomingCallInfo>()->UserUserData, std::vector<uint8_t>{0});
    EXPECT_EQ(calls[2].connection, id3);
    EXPECT_EQ(calls[2].as<capi::IncomingCallInfo>()->PresentationRestricted, 0);
}

TEST_F(CallTest, ConfiguredNumberRuleRefusesOtherNumbersButPostsThemAll) {
    // With this options value the configured-number rule applies; the list below decides which
    // called numbers are alerted.
    capi::SetOptionsReader([] { return std::optional<uint32_t>(0x100000); });
    capi::TheConfiguredNumberList().set(";123;0;456;1;");
    CallSetup to456;
    to456.called = "456";
    uint32_t p456 = 0, p4567 = 0;
    // The call to 456 is rung before the start index is taken, so the state waits below only look
    // at what followed the second call.
    int id456 = ring(to456, &p456);
    CallSetup to4567;
    to4567.called = "4567";
    size_t from = win->count();
    // 4567 begins with 456 but is still refused, so the called number is matched whole, not by
    // prefix.
    int id4567 = ring(to4567, &p4567);

    EXPECT_TRUE(sent(CAPI_ALERT, CAPI_REQ, p456));
    auto refusal = sent(CAPI_CONNECT, CAPI_RESP, p4567);
    ASSERT_TRUE(refusal);
    // The refusal is a CONNECT_RESP with Reject 2, sent without any ALERT_REQ for that PLCI.
    EXPECT_EQ(refusal->cmsg.Reject, 2);
    EXPECT_TRUE(win->waitState(id4567, capi::D_ConnectPending, from));
    // The refused call is still posted to the window: two incoming calls, one alerted and one
    // refused.
    EXPECT_EQ(win->of(WM_CAPI_INCOMING_CALL).size(), 2u);
    // The exchange's DISCONNECT_IND ends the refused call and frees its slot.
    EXPECT_TRUE(win->waitState(id4567, capi::Disconnected, from));
    EXPECT_TRUE(ex.waitUntil([&] { return !capi::IsConnectionInUse(id4567); }));
    // Clearing the refused call leaves the alerted one where it was.
    EXPECT_EQ(capi::GetConnectionState(id456), capi::D_ConnectPending);
    // Only the call to 456 was alerted.
    EXPECT_EQ(ex.find(CAPI_ALERT, CAPI_REQ).size(), 1u);

    // Settings that cannot be read: every call is alerted.
    capi::SetOptionsReader([] { return std::optional<uint32_t>(); });
    uint32_t p = 0;
    CallSetup other;
    other.called = "999";
    ring(other, &p);
    EXPECT_TRUE(sent(CAPI_ALERT, CAPI_REQ, p));
}

TEST_F(CallTest, EleventhCallIsRefusedWithoutASlot) {
    std::vector<int> ids;
    // The table holds ten connections, so the ten calls take ids 0 to 9 in order.
    for (int i = 0; i < 10; ++i) {
        CallSetup s;
        s.called = "45" + std::to_string(i);
        ids.push_back(ring(s));
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    CallSetup eleventh;
    eleventh.called = "999";
    // The exchange's own ring is used because no connection id is expected; only the PLCI is
    // needed to find the refusal.
    uint32_t plci = ex.ring(eleventh);
    auto refusal = sent(CAPI_CONNECT, CAPI_RESP, plci);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->cmsg.Reject, 2);
    EXPECT_TRUE(WaitLog("IND CONNECT Error: Could not allocate resources"));
    // The refused eleventh call is not posted, unlike a call refused by the number rule, and the
    // ten held slots stay in use.
    EXPECT_EQ(win->of(WM_CAPI_INCOMING_CALL).size(), 10u);
    for (int id : ids) EXPECT_TRUE(capi::IsConnectionInUse(id));
    EXPECT_EQ(ex.find(CAPI_ALERT, CAPI_REQ).size(), 10u);

    // And an outgoing call finds no slot either.
    int out = 5;
    EXPECT_EQ(
        capi::Connect(&out, "123", "456", 1, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        0x1108u);
    EXPECT_EQ(out, -1);
    EXPECT_TRUE(LogHas("Error: no available connection identifiers"));
    // With no slot, no CONNECT_REQ reaches the exchange at all.
    EXPECT_TRUE(ex.find(CAPI_CONNECT, CAPI_REQ).empty());
}

// A struct copy that cannot be made is logged with the setter's line and leaves the empty
// struct; a call that would go on without its numbers is refused, and the worker goes on.
TEST_F(CallTest, StructCopiesThatCannotBeMadeAreLoggedAndTheCallRefused) {
    // A struct of four content bytes behind its length byte, used for every struct setter below.
    const unsigned char number[] = {4, 0x00, 0x80, '1', '2'};
    // Each entry pairs a setter with the getter of the struct it fills and the log line its failed
    // copy writes.
    struct Setter {
        const char* logged;
        std::function<bool(int)> set;
        std::function<capi::CapiStruct(int)> field;
    };
    const Setter setters[] = {
        {"CalledPartyNumberStruct = NULL in SetCalledPartyNumber",
         [](int id) { return capi::SetCalledPartyNumber(id, "123"); },
         capi::GetCalledPartyNumberStruct},
        {"CalledPartyNumberStruct = NULL in SetCalledPartyNumberStruct",
         [&](int id) { return capi::SetCalledPartyNumberStruct(id, number); },
         capi::GetCalledPartyNumberStruct},
        {"CallingPartyNumberStruct = NULL in SetCallingPartyNumber",
         [](int id) { return capi::SetCallingPartyNumber(id, "456"); },
         capi::GetCallingPartyNumberStruct},
        {"CallingPartyNumberStruct = NULL in SetCallingPartyNumberStruct",
         [&](int id) { return capi::SetCallingPartyNumberStruct(id, number); },
         capi::GetCallingPartyNumberStruct},
        {"UserUserDataStruct = NULL in SetUserUserDataStruct",
         [&](int id) { return capi::SetUserUserDataStruct(id, number); },
         [](int id) { return *capi::GetUserUserDataStruct(id); }},
    };
    // A slot is taken directly, without a call, so the setters can be tried in isolation; it is
    // freed again after the loop.
    const int slot = capi::AllocConnection();
    for (const Setter& c : setters) {
        SCOPED_TRACE(c.logged);
        // The first set succeeds and fills the struct, so the empty struct seen after the failure
        // comes from the failed copy itself.
        ASSERT_TRUE(c.set(slot));
        EXPECT_NE(c.field(slot), capi::kEmptyStruct);
        // Only the next struct copy fails, so the setter's own copy fails and later ones succeed.
        capi::FailStructCopiesForTesting(1);
        EXPECT_FALSE(c.set(slot));
        EXPECT_TRUE(LogHas(c.logged));
        EXPECT_EQ(c.field(slot), capi::kEmptyStruct);
    }
    capi::FreeConnection(slot);

    // An incoming call: refused, never posted, its slot free again.
    capi::FailStructCopiesForTesting(1);
    uint32_t plci = ex.ring(CallSetup{});
    auto refusal = sent(CAPI_CONNECT, CAPI_RESP, plci);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->cmsg.Reject, 2);
    EXPECT_TRUE(WaitLog("IND CONNECT Error: Could not allocate resources"));
    EXPECT_TRUE(LogHas("CallingPartyNumberStruct = NULL in SetCallingPartyNumberStruct"));
    EXPECT_TRUE(ex.find(CAPI_ALERT, CAPI_REQ).empty());
    // A call whose setup failed is refused before it is alerted or posted, and slot 0 is released.
    EXPECT_TRUE(win->of(WM_CAPI_INCOMING_CALL).empty());
    EXPECT_TRUE(ex.waitUntil([] { return !capi::IsConnectionInUse(0); }));

    // An outgoing call: not placed.
    int out = 5;
    // The same single failure during an outgoing Connect returns 0x1108 and -1, as when no slot is
    // free, and leaves slot 0 free.
    capi::FailStructCopiesForTesting(1);
    EXPECT_EQ(
        capi::Connect(&out, "123", "456", 1, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        0x1108u);
    EXPECT_EQ(out, -1);
    EXPECT_FALSE(capi::IsConnectionInUse(0));
    EXPECT_TRUE(ex.find(CAPI_CONNECT, CAPI_REQ).empty());

    // The next call goes through as ever.
    EXPECT_EQ(ring(CallSetup{}), 0);
}

// Requests read a connection's state and its address together: when the far end clears
// right after the read (the seam holds the request there until the worker has handled the
// clearing), no request goes to a link or call the connection no longer has.
TEST_F(CallTest, DisconnectDuringAFarEndClearingNeverAddressesNothing) {
    struct Case {
        const char* name;
        // True makes the far end clear the whole call with reason 0x3490; false clears only the B3
        // link.
        bool wholeCall;  // the far end hangs up, else it clears the B3 link only
        // The state the window must show before the held request goes on: D_Connected after a B3
        // clearing, Disconnected after a hang-up.
        int stateAfter;
        // The command the request sends, which is looked for at the exchange once the hook has let
        // the request go.
        uint8_t command;  // what the request sends
        std::function<void(int id)> request;
    };
    static const uint8_t block[4] = {1, 2, 3, 4};
    const Case cases[] = {
        {"Disconnect", false, capi::D_Connected, CAPI_DISCONNECT_B3,
         [](int id) { capi::Disconnect(id); }},
        {"DisconnectB3", false, capi::D_Connected, CAPI_DISCONNECT_B3,
         [](int id) { capi::DisconnectB3(id); }},
        {"SendData", false, capi::D_Connected, CAPI_DATA_B3,
         [](int id) { capi::SendData(id, block, sizeof block, 1, 0); }},
        {"SelectBProtocol", true, capi::Disconnected, CAPI_SELECT_B_PROTOCOL,
         [](int id) {
             capi::SelectBProtocol(id, 0, 4, 4, 4, capi::kEmptyStruct, capi::kEmptyStruct,
                                   capi::kEmptyStruct);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t plci = 0;
        // Each case starts from a fresh call with a B3 link, so each case clears its own
        // connection.
        const int id = ringAndConnect("456", &plci);
        ASSERT_GE(id, 0);
        // Both marks are taken before the request so that the clearing and the request it held are
        // the only things seen after them.
        const size_t from = ex.messageCount();
        const size_t posted = win->count();
        int held = 0;
        // The hook runs on the connection read; only its first run clears and then blocks until
        // the window has the new state, so the request goes on with an address that was read
        // before the clearing was handled.
        capi::SetConnectionReadHookForTesting([&](int) {
            if (held++ != 0) return;
            if (c.wholeCall)
                ex.hangUp(plci, 0x3490);
            else
                ex.clearB3(plci, 0);
            EXPECT_TRUE(win->waitState(id, c.stateAfter, posted));
        });
        c.request(id);
        // The hook is removed before any later read, so the clearing is triggered once per case;
        // held must then be exactly 1.
        capi::SetConnectionReadHookForTesting({});
        EXPECT_EQ(held, 1);
        // The request still goes out, to the address it read: the exchange refuses it.
        auto sent = ex.waitFor(c.command, CAPI_REQ, from);
        ASSERT_TRUE(sent);
        // The address the request read is a real one, never all ones, and its low 16 bits are
        // still the call's PLCI.
        EXPECT_NE(sent->address(), 0xFFFFFFFFu);
        EXPECT_EQ(sent->address() & 0xFFFF, plci & 0xFFFF);
        if (!c.wholeCall) {
            // After a B3-only clearing the call itself is still up, so it is hung up here to leave
            // no connection behind for the next case.
            ex.hangUp(plci, 0x3490);
            ASSERT_TRUE(win->waitState(id, capi::Disconnected, posted));
        }
    }
    // No lookup by NCCI failed in any case, even though each request ran after a clearing.
    EXPECT_FALSE(LogHas("INVAL NCCI in GetConnectionByNCCI"));
}

TEST_F(CallTest, AcceptedCallCarriesDataBothWaysAndOneDisconnectClearsIt) {
    uint32_t plci = 0;
    size_t from = win->count();
    int id = ringAndConnect("456", &plci);
    ASSERT_EQ(id, 0);
    auto resp = sent(CAPI_CONNECT, CAPI_RESP, plci);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->cmsg.Reject, 0);
    // Accepting with defaults gives B1 and B2 protocol 1 and B3 protocol 0.
    EXPECT_EQ(resp->cmsg.B1protocol, 1);
    EXPECT_EQ(resp->cmsg.B2protocol, 1);
    EXPECT_EQ(resp->cmsg.B3protocol, 0);
    // An accepted incoming call passes through D_Connected and B_ConnectPending to Connected, each
    // posted in order after the start index.
    for (int state : {capi::D_Connected, capi::B_ConnectPending, capi::Connected})
        EXPECT_TRUE(win->waitState(id, state, from)) << state;
    uint32_t ncci = ex.ncciOf(plci);
    EXPECT_EQ(capi::GetNCCI(id), int32_t(ncci));
    // An incoming call was not placed by the application, so GetOurInitiative is 0.
    EXPECT_EQ(capi::GetOurInitiative(id), 0);

    // Line audio from the exchange: more blocks than the window, each handed to the
    // window synchronously and answered with the exchange's own handle.
    Bytes audio(160 * 40);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 7);
    ASSERT_TRUE(ex.sendData(plci, audio));
    // The exchange has nothing left to deliver once every block it sent has been answered.
    ASSERT_TRUE(ex.waitUntil([&] { return ex.pendingData(plci) == 0; }));
    {
        // The received bytes are collected on another thread, so they are read under its mutex.
        std::lock_guard lock(dataMutex);
        EXPECT_EQ(dataReceived, audio);
    }
    auto resps = ex.find(CAPI_DATA_B3, CAPI_RESP);
    ASSERT_EQ(resps.size(), 40u);
    for (size_t i = 0; i < resps.size(); ++i) {
        // Each response echoes the exchange's data handle: block i is answered with handle i and
        // addressed to the call's NCCI.
        EXPECT_EQ(resps[i]->cmsg.DataHandle, i) << "block " << i;
        EXPECT_EQ(resps[i]->address(), ncci);
    }

    // The greeting from the application: blocks up to the registered length.
    Bytes greeting(2048 * 3 + 100);
    for (size_t i = 0; i < greeting.size(); ++i) greeting[i] = uint8_t(i ^ 0x5A);
    uint16_t handle = 100;
    for (size_t off = 0; off < greeting.size(); off += 2048, ++handle) {
        unsigned n = unsigned(std::min<size_t>(2048, greeting.size() - off));
        EXPECT_EQ(capi::SendData(id, greeting.data() + off, n, handle, 0), 0u);
    }
    // The last block has handle 103, so its DATA_SENT message shows the whole greeting has been
    // confirmed; its low part is 0.
    auto lastSent = win->waitFor(
        [](const Delivered& d) { return d.id == WM_CAPI_DATA_SENT && d.high() == 103; });
    ASSERT_TRUE(lastSent);
    EXPECT_EQ(lastSent->connection, id);
    EXPECT_EQ(lastSent->low(), 0u);
    EXPECT_EQ(ex.receivedData(plci), greeting);
    // One byte over the 2048 registered length returns 0x300C, and an id of -1 returns 0x2001;
    // neither block is sent.
    EXPECT_EQ(capi::SendData(id, greeting.data(), 2049, 1, 0), 0x300Cu);
    EXPECT_EQ(capi::SendData(-1, greeting.data(), 10, 1, 0), 0x2001u);

    // One Disconnect: B3 first, then the call, without a further request.
    size_t mark = ex.messageCount();
    size_t winMark = win->count();
    EXPECT_EQ(capi::Disconnect(id), 0u);
    auto b3 = ex.waitFor(CAPI_DISCONNECT_B3, CAPI_REQ, mark);
    ASSERT_TRUE(b3);
    EXPECT_EQ(b3->address(), ncci);
    auto d = ex.waitFor(CAPI_DISCONNECT, CAPI_REQ, mark);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address(), plci);
    // The window sees the B3 link go down to D_Connected before the call itself goes through
    // D_DisconnectPending to Disconnected.
    for (int state : {capi::B_DisconnectPending, capi::D_Connected, capi::D_DisconnectPending,
                      capi::Disconnected})
        EXPECT_TRUE(win->waitState(id, state, winMark)) << state;
    EXPECT_TRUE(ex.waitUntil([&] { return !capi::IsConnectionInUse(id); }));
    // Once the slot is free, SendData on the old id fails with 0x2001 as it does for -1.
    EXPECT_EQ(capi::SendData(id, greeting.data(), 10, 1, 0), 0x2001u);
    // Nothing left to clear.
    size_t before = ex.messageCount();
    // A second Disconnect on a free slot returns 0 and sends no message at all.
    EXPECT_EQ(capi::Disconnect(id), 0u);
    EXPECT_EQ(ex.messageCount(), before);
}

TEST_F(CallTest, FacilityRequestsAndFaxAcceptanceCarryTheirStructs) {
    uint32_t plci = 0;
    int id = ring(CallSetup{}, &plci);
    Bytes b3 = capi::MakeFaxB3Config(0, 1, "4930123");
    // Accepting with protocols 4, 4, 4 and a fax B3 configuration instead of the defaults.
    ASSERT_EQ(capi::ConnectResp(id, 0, 4, 4, 4, b3.data()), 0u);
    auto resp = sent(CAPI_CONNECT, CAPI_RESP, plci);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->cmsg.B1protocol, 4);
    EXPECT_EQ(resp->cmsg.B3protocol, 4);
    // The B3 configuration struct sent carries the bytes of b3 between its first byte and its
    // last.
    EXPECT_EQ(Message::content(resp->cmsg.B3configuration), Bytes(b3.begin() + 1, b3.end() - 1));
    ASSERT_TRUE(win->waitState(id, capi::Connected));
    uint32_t ncci = ex.ncciOf(plci);

    size_t mark = ex.messageCount();
    // Four FACILITY_REQs and one INFO_REQ are sent in a row; waiting for the INFO_REQ shows the
    // four sent before it have arrived.
    ASSERT_EQ(capi::StartDTMFListen(capi::ApplId(), id, 0, 0, 0), 0u);
    ASSERT_EQ(capi::StartDTMFListen(capi::ApplId(), id, 40, 50, 3), 0u);
    ASSERT_EQ(capi::StopDTMFListen(capi::ApplId(), id), 0u);
    ASSERT_EQ(capi::SendDTMF(capi::ApplId(), id, "12"), 0u);
    ASSERT_EQ(capi::SendInfoReq(capi::ApplId(), id), 0u);
    ASSERT_TRUE(ex.waitFor(CAPI_INFO, CAPI_REQ, mark));
    auto reqs = ex.find(CAPI_FACILITY, CAPI_REQ);
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        // Message numbers count up across the requests: the facility requests carry 0 to 3 and the
        // INFO_REQ after them 4.
        EXPECT_EQ(reqs[i]->number(), i) << "counted message numbers";
        EXPECT_EQ(reqs[i]->address(), ncci);
        EXPECT_EQ(reqs[i]->cmsg.FacilitySelector, 1);
    }
    // Parameters are little-endian words: function 1 with zero values sends only {1,0}.
    EXPECT_EQ(Message::content(reqs[0]->cmsg.FacilityRequestParameter), (Bytes{1, 0}));
    // Function 1 with 40 and 50 as words, an empty struct, then the 3 as a two-byte word inside a
    // struct of length 2.
    EXPECT_EQ(Message::content(reqs[1]->cmsg.FacilityRequestParameter),
              (Bytes{1, 0, 40, 0, 50, 0, 0, 2, 3, 0}));
    // Stopping is function 2 with nothing after it.
    EXPECT_EQ(Message::content(reqs[2]->cmsg.FacilityRequestParameter), (Bytes{2, 0}));
    // Sending digits is function 3, two words of 50, then the digits "12" behind their length
    // byte.
    EXPECT_EQ(Message::content(reqs[3]->cmsg.FacilityRequestParameter),
              (Bytes{3, 0, 50, 0, 50, 0, 2, '1', '2'}));
    auto info = ex.find(CAPI_INFO, CAPI_REQ);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]->number(), 4);
    // The INFO_REQ goes to address 1, not to the call's NCCI.
    EXPECT_EQ(info[0]->address(), 1u);
}

// The supplementary-service requests nothing in the program sends: selector 3, the function
// word and its parameters; a request whose parameters do not fit a struct is not sent.
TEST_F(CallTest, SupplementaryServiceRequestsCarryTheirFunctionAndParameters) {
    int id = ring(CallSetup{});
    const std::string tooLong(250, '1');
    struct Case {
        const char* what;
        std::function<void()> send;
        // An empty list means the request must send no FACILITY_REQ at all; address is then
        // unused.
        std::vector<Bytes> contents;  // of the FACILITY_REQs it sends, in order
        uint32_t address;
    };
    const Case cases[] = {
        {"QueryServices", [&] { capi::QueryServices(capi::ApplId(), id); }, {{0, 0, 0}}, 1},
        {"ListenSupplementaryServices",
         [] { capi::ListenSupplementaryServices(capi::ApplId(), 0x101); },
         {{1, 0, 4, 0x1F, 0, 0, 0}}, 0x101},
        {"InterrogateForwarding", [] { capi::InterrogateForwarding(capi::ApplId(), 0x101); },
         {{0x0B, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0x0C, 0, 4, 2, 0, 0, 0}}, 0x101},
        {"ActivateForwarding", [] { capi::ActivateForwarding(capi::ApplId(), 0x101, "12", "34"); },
         {{0x09, 0, 17, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, '1', '2', 3, 0, '3', '4', 0}}, 0x101},
        {"DeactivateForwarding", [] { capi::DeactivateForwarding(capi::ApplId(), 0x101, "12"); },
         {{0x0A, 0, 12, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, '1', '2'}}, 0x101},
        {"DeflectCall", [] { capi::DeflectCall(capi::ApplId(), 0x101, "34"); },
         {{0x0D, 0, 7, 1, 0, 3, 0, '3', '4', 0}}, 0x101},
        {"DeactivateForwarding, 250 digits",
         [&] { capi::DeactivateForwarding(capi::ApplId(), 0x101, tooLong.c_str()); }, {}, 0},
        {"DeflectCall, 250 digits",
         [&] { capi::DeflectCall(capi::ApplId(), 0x101, tooLong.c_str()); }, {}, 0},
        {"ActivateForwarding, two long numbers",
         [&] {
             const std::string half(125, '2');
             capi::ActivateForwarding(capi::ApplId(), 0x101, half.c_str(), half.c_str());
         },
         {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = ex.messageCount();
        // Any FACILITY_REQ the case sends must arrive before the marker INFO_REQ sent next, so all
        // of them lie between the mark and the marker.
        c.send();
        // A marker request shows that everything before it has arrived.
        ASSERT_EQ(capi::SendInfoReq(capi::ApplId(), id), 0u);
        ASSERT_TRUE(ex.waitFor(CAPI_INFO, CAPI_REQ, mark));
        std::vector<Bytes> contents;
        auto all = ex.messages();
        for (size_t i = mark; i < all.size(); ++i) {
            // Only facility requests are collected; the marker INFO_REQ in the same range is
            // skipped.
            if (!isMsg(*all[i], CAPI_FACILITY, CAPI_REQ)) continue;
            // Supplementary services use selector 3, unlike the DTMF requests with selector 1.
            EXPECT_EQ(all[i]->cmsg.FacilitySelector, 3);
            EXPECT_EQ(all[i]->address(), c.address);
            contents.push_back(Message::content(all[i]->cmsg.FacilityRequestParameter));
        }
        EXPECT_EQ(contents, c.contents);
    }
}

TEST_F(CallTest, FarEndReasonsArePostedWithTheNetworkBitSet) {
    uint32_t p1 = 0, p2 = 0;
    CallSetup a;
    a.called = "456";
    int id1 = ring(a, &p1);
    CallSetup b;
    b.called = "457";
    int id2 = ring(b, &p2);
    // Both calls ring before the start index, so only their clearings are searched for after it.
    size_t from = win->count();
    ex.hangUp(p1, 0x3410);
    ex.hangUp(p2, 0x3301);
    auto c1 = win->waitState(id1, capi::Disconnected, from);
    auto c2 = win->waitState(id2, capi::Disconnected, from);
    ASSERT_TRUE(c1 && c2);
    // The far end's 0x3410 is posted as 0x3490, with 0x80 added, while 0x3301 is posted unchanged.
    EXPECT_EQ(c1->high(), 0x3490u);
    EXPECT_EQ(c2->high(), 0x3301u);
    // The application answers the exchange's DISCONNECT_IND, and both slots become free
    // afterwards.
    EXPECT_TRUE(sent(CAPI_DISCONNECT, CAPI_RESP, p1));
    EXPECT_TRUE(ex.waitUntil([&] { return !capi::IsConnectionInUse(id1); }));
    EXPECT_TRUE(ex.waitUntil([&] { return !capi::IsConnectionInUse(id2); }));
}

TEST_F(CallTest, InfoIndicationPostsTheInfoNumberAndKeepsTheState) {
    uint32_t plci = 0;
    CallSetup s;
    int id = ring(s, &plci);
    ASSERT_TRUE(win->waitState(id, capi::D_ConnectPending));
    size_t from = win->count();
    ex.sendInfo(plci, 0x8045, {0x02, 0x80, 0x90});
    // An info indication is posted as a state-change message whose high part is 0xFFFF and whose
    // low part is the info number.
    auto info = win->waitFor(
        [&](const Delivered& d) { return d.id == WM_CAPI_STATE_CHANGED && d.high() == 0xFFFF; },
        from);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->connection, id);
    EXPECT_EQ(info->low(), 0x8045u);
    EXPECT_TRUE(sent(CAPI_INFO, CAPI_RESP, plci));
    // Posting the info number leaves the connection's own state at D_ConnectPending.
    EXPECT_EQ(capi::GetConnectionState(id), capi::D_ConnectPending);
}

TEST_F(CallTest, DtmfReachesTheConnectionByTheLowSixteenBits) {
    uint32_t p0 = 0, plci = 0;
    // A first call takes connection 0, so the DTMF below must be routed to connection 1 and not to
    // the first slot.
    ringAndConnect("455", &p0);
    int id = ringAndConnect("456", &plci);
    ASSERT_EQ(id, 1);
    size_t from = win->count();
    size_t mark = ex.messageCount();
    ex.sendDtmf(plci, "X");
    auto dtmf =
        win->waitFor([](const Delivered& d) { return d.id == platform::WM_CAPI_DTMF; }, from);
    ASSERT_TRUE(dtmf);
    EXPECT_EQ(dtmf->connection, id);
    EXPECT_EQ(dtmf->as<capi::DtmfInfo>()->Keys, "X");
    EXPECT_TRUE(WaitLog("Key: X"));
    auto resp = ex.waitFor(CAPI_FACILITY, CAPI_RESP, mark);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->cmsg.FacilitySelector, 1);
    // Received digits are answered with a FACILITY_RESP of selector 1 that carries the digits
    // back, addressed to the call's NCCI.
    EXPECT_EQ(Message::content(resp->cmsg.FacilityResponseParameters), Bytes{'X'});
    EXPECT_EQ(resp->address(), ex.ncciOf(plci));

    // After the B3 link is gone, the call's PLCI still finds it.
    ex.clearB3(plci, 0);
    ASSERT_TRUE(win->waitState(id, capi::D_Connected, from));
    size_t from2 = win->count();
    ex.sendDtmf(plci, "12#");
    auto later =
        win->waitFor([](const Delivered& d) { return d.id == platform::WM_CAPI_DTMF; }, from2);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->connection, id);
    EXPECT_EQ(later->as<capi::DtmfInfo>()->Keys, "12#");

    // Digits with a line feed among them stay in their own line of the log.
    ex.sendDtmf(plci, "4\n5");
    EXPECT_TRUE(WaitLog("Key: 4 5"));
}

TEST_F(CallTest, FaxSwitchAndNcpiAtTheEndOfTheB3Link) {
    uint32_t plci = 0;
    int id = ringAndConnect("456", &plci);
    // Before any fax NCPI the format is -1 and the page count 0.
    EXPECT_EQ(capi::GetFaxFormat(id), -1);
    EXPECT_EQ(capi::GetFaxPages(id), 0);
    // A short NCPI is not a fax NCPI.
    ex.clearB3(plci, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    ASSERT_TRUE(win->waitState(id, capi::D_Connected));
    EXPECT_EQ(capi::GetFaxFormat(id), -1);
    EXPECT_EQ(capi::GetFaxPages(id), 0);

    std::atomic<int> switchedId{-2};
    // The handler runs when a call marked for fax loses its B3 link; it sends SELECT_B_PROTOCOL to
    // the call's PLCI and records which connection was switched.
    capi::SetFaxSwitchHandler([&](int sid, uint16_t) {
        // As the line handler does: new B protocols for fax.
        _cmsg m;
        capi_cmsg_header(&m, capi::ApplId(), CAPI_SELECT_B_PROTOCOL, CAPI_REQ, 0,
                         uint32_t(capi::GetPLCI(sid)));
        capi::PutCapiMessage(m);
        switchedId = sid;
    });
    // Bring a B3 link up again from the exchange side and mark the call for fax.
    capi::SetSwitchToFax(id, 1);
    size_t mark = ex.messageCount();
    _cmsg b3;
    // The NCCI is the PLCI with 0x20000 added, so its low 16 bits still find the call.
    capi_cmsg_header(&b3, 0, CAPI_CONNECT_B3, CAPI_IND, 900, plci | 0x20000);
    ex.sendToApplication(b3);
    ASSERT_TRUE(ex.waitFor(CAPI_CONNECT_B3, CAPI_RESP, mark));
    size_t from = win->count();
    // NCPI of T.30: rate, options, format 0 (SFF), 3 pages.
    Bytes ncpi{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    _cmsg end;
    // The NCPI is sent as a struct: a length byte of 9 in front of its nine bytes.
    Bytes ncpiStruct{uint8_t(ncpi.size())};
    ncpiStruct.insert(ncpiStruct.end(), ncpi.begin(), ncpi.end());
    capi_cmsg_header(&end, 0, CAPI_DISCONNECT_B3, CAPI_IND, 901, plci | 0x20000);
    end.NCPI = ncpiStruct.data();
    ex.sendToApplication(end);
    ASSERT_TRUE(win->waitState(id, capi::D_Connected, from));
    // The switch handler ran for this connection, and the NCPI gave format 0 and 3 pages.
    EXPECT_TRUE(ex.waitUntil([&] { return switchedId == id; }));
    EXPECT_EQ(capi::GetFaxFormat(id), 0);
    EXPECT_EQ(capi::GetFaxPages(id), 3);
    EXPECT_TRUE(ex.waitFor(CAPI_SELECT_B_PROTOCOL, CAPI_REQ, mark));
    // The exchange's confirmation of the handler's SELECT_B_PROTOCOL_REQ is not handled and only
    // logged.
    EXPECT_TRUE(WaitLog("Error: Confirmation not handled in function Handle_Confirmation"));
    // The fax result travels with the cleared call, after the slot is gone.
    size_t f2 = win->count();
    ex.hangUp(plci, 0x3490);
    auto cleared = win->waitState(id, capi::Disconnected, f2);
    ASSERT_TRUE(cleared);
    // The cleared-call message still carries the fax pages and format read from the NCPI before
    // the hang-up.
    auto* result = cleared->as<capi::ClearedCallInfo>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->FaxPages, 3);
    EXPECT_EQ(result->FaxFormat, 0);
}

TEST_F(CallTest, OutgoingCallCarriesItsUserUserDataAndComesUp) {
    Bytes uud{5, 'H', 'e', 'l', 'l', 'o'};
    int id = -1;
    size_t from = win->count();
    // An outgoing call with CIP 2, no B protocol structs and user-user data
    // {5,'H','e','l','l','o'}.
    ASSERT_EQ(capi::Connect(&id, "01701234", "456", 0x2, 1, 1, 0, nullptr, nullptr, nullptr,
                            nullptr, uud.data()),
              0u);
    EXPECT_EQ(id, 0);
    auto req = ex.waitFor(CAPI_CONNECT, CAPI_REQ);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->number(), 0);
    EXPECT_EQ(req->address(), 1u);
    EXPECT_EQ(req->cmsg.CIPValue, 2);
    // The called number struct starts with 0x80 before its digits; the calling number struct
    // starts with 0x00, 0x80.
    EXPECT_EQ(Message::content(req->cmsg.CalledPartyNumber),
              (Bytes{0x80, '0', '1', '7', '0', '1', '2', '3', '4'}));
    EXPECT_EQ(Message::content(req->cmsg.CallingPartyNumber), (Bytes{0x00, 0x80, '4', '5', '6'}));
    // The user-user data reaches the exchange without its length byte in the content.
    EXPECT_EQ(Message::content(req->cmsg.Useruserdata), (Bytes{'H', 'e', 'l', 'l', 'o'}));
    for (int state :
         {capi::D_ConnectPending, capi::D_Connected, capi::B_ConnectPending, capi::Connected})
        EXPECT_TRUE(win->waitState(id, state, from)) << state;
    uint32_t plci = ex.lastOutgoingCall();
    EXPECT_EQ(capi::GetPLCI(id), int32_t(plci));
    // An outgoing call that came up sends CONNECT_B3_REQ to the PLCI the exchange gave it.
    EXPECT_TRUE(sent(CAPI_CONNECT_B3, CAPI_REQ, plci));
    EXPECT_EQ(capi::GetCalledPartyDigits(id), "01701234");
    EXPECT_EQ(capi::GetCallingPartyDigits(id), "456");
}

TEST_F(CallTest, FailedConnectConfirmationFreesTheSlot) {
    // The exchange now answers CONNECT_REQ with info 0x2003 instead of success.
    ex.configure([](isdnsim::Options& o) { o.connectConfInfo = 0x2003; });
    int id = -1;
    size_t from = win->count();
    // Connect itself still returns 0 and id 0; the failure arrives later with the confirmation.
    ASSERT_EQ(
        capi::Connect(&id, "123", nullptr, 1, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        0u);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(win->waitState(id, capi::Disconnected, from));
    std::vector<unsigned> states;
    for (auto& d : win->of(WM_CAPI_STATE_CHANGED))
        if (d.connection == id) states.push_back(d.low());
    // The refused call goes straight from D_ConnectPending to Disconnected, never through
    // D_Connected.
    EXPECT_EQ(states, (std::vector<unsigned>{capi::D_ConnectPending, capi::Disconnected}));
    unsigned reason = 0;
    for (auto& d : win->of(WM_CAPI_STATE_CHANGED))
        if (d.connection == id && d.low() == capi::Disconnected) reason = d.high();
    // The posted reason is the confirmation's info 0x2003 unchanged.
    EXPECT_EQ(reason, 0x2003u) << "the refusal is no normal clearing";
    EXPECT_TRUE(ex.waitUntil([&] { return !capi::IsConnectionInUse(id); }));
    // The slot is free for the next call.
    ex.configure([](isdnsim::Options& o) { o.connectConfInfo = 0; });
    int again = -1;
    ASSERT_EQ(capi::Connect(&again, "123", nullptr, 1, 1, 1, 0, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
              0u);
    EXPECT_EQ(again, 0);
    ex.configure([](isdnsim::Options& o) { o.connectConfInfo = 0; });
}

}  // namespace
}  // namespace capitest
