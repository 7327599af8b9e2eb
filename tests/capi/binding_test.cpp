// The driver binding: absent-driver values, registration and profile queries.
#include <stdlib.h>

#include <cstring>
#include <future>

#include "tests/capi/support.h"

namespace capitest {
namespace {

// Each test runs with the driver library unloaded and writes to a fresh log. TearDown loads the
// library again, so later tests find a driver.
class UnboundDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capi::SetCapiLogPath(TestDir() + "/binding.txt");
        // Removing the old log means LogLines sees only the lines written by this test.
        std::remove(capi::CapiLogPath().c_str());
        capi::FreeCapiDll();
    }
    void TearDown() override { capi::LoadCapiDll(); }
};

// Unbound, every wrapper returns a fixed value without reaching a driver: 0, null, -1 or false, or
// the error codes shown.
TEST_F(UnboundDriverTest, EveryWrapperGivesItsAbsentValue) {
    unsigned error = 0;
    // Registration returns no application id and reports 0x1009 through the error pointer.
    EXPECT_EQ(capi::CAPI20_Register(3072, 2, 7, 2048, &error), 0);
    EXPECT_EQ(error, 0x1009u);
    EXPECT_EQ(capi::CAPI20_Release(1), 0x1109u);
    unsigned char msg[32] = {};
    unsigned char* out = nullptr;
    EXPECT_EQ(capi::CAPI20_PutMessage(msg, 1), 0x1109u);
    EXPECT_EQ(capi::CAPI20_GetMessage(1, &out), 0x1109u);
    timeval tv{0, 0};
    EXPECT_EQ(capi::CAPI20_WaitForSignal(1, &tv), 0x1109u);
    unsigned char buf[64];
    EXPECT_EQ(capi::CAPI20_GetManufacturer(buf), nullptr);
    EXPECT_EQ(capi::CAPI20_GetVersion(buf), nullptr);
    EXPECT_EQ(capi::CAPI20_GetSerialNumber(buf), nullptr);
    EXPECT_EQ(capi::CAPI20_GetProfile(1, buf), 0x1109u);
    EXPECT_FALSE(capi::CAPI20_IsInstalled());
    EXPECT_EQ(capi::CAPI20_FileNo(1), -1);
    EXPECT_EQ(capi::GetNumberOfControllers(), 0);
    EXPECT_EQ(capi::GetNumberOfBChannels(1), 0);
    EXPECT_EQ(capi::GetFreeController(), -1);

    // Of all these calls, only RegisterCAPI writes to the log, and it writes exactly one line.
    EXPECT_EQ(capi::RegisterCAPI(std::make_shared<RecordingTarget>(), 2048), 0);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Error: ISDN-driver not installed"});
}

TEST_F(UnboundDriverTest, ConnectWhosePutFailsGivesBackItsSlot) {
    // Empties the connection table so that the slot Connect takes is slot 0.
    capi::ResetConnectionsForTesting();
    int id = 3;
    EXPECT_EQ(
        capi::Connect(&id, "123", "456", 1, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        0x1109u);
    // The failed put sets the caller's id to -1 and frees the slot that Connect had taken.
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(capi::IsConnectionInUse(0));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Connect: error in CAPI_PUT_MESSAGE"});
    // Numbers too long for a CAPI struct are refused before a slot is taken.
    std::string longNumber(300, '1');
    // A 300-digit number is refused with 0x2007 before any slot or put, which is why the log still
    // holds one line.
    EXPECT_EQ(capi::Connect(&id, longNumber.c_str(), nullptr, 1, 1, 1, 0, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
              0x2007u);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(capi::Listen(1, 1, 1, 1), 0x1109u);

    // Disconnect sends by state; an attempted put shows as 0x1109 here.
    int slot = capi::AllocConnection();
    // In these two states Disconnect sends nothing, returns 0 and leaves the initiative flag at 0.
    for (int state : {capi::Disconnected, capi::D_DisconnectPending}) {
        capi::SetConnectionState(slot, state);
        EXPECT_EQ(capi::Disconnect(slot), 0u) << state;
        EXPECT_EQ(capi::GetOurInitiative(slot), 0);
    }
    for (int state : {capi::D_ConnectPending, capi::D_Connected, capi::B_ConnectPending,
                      capi::Connected, capi::B_DisconnectPending}) {
        // The flag is cleared before each state, so a 1 afterwards shows that Disconnect itself
        // set it, even though its put failed.
        capi::SetOurInitiative(slot, 0);
        capi::SetConnectionState(slot, state);
        EXPECT_EQ(capi::Disconnect(slot), 0x1109u) << state;
        EXPECT_EQ(capi::GetOurInitiative(slot), 1);
        EXPECT_EQ(capi::GetConnectionState(slot), state);  // only confirmations move it
    }
}

// The shared exchange offers two controllers, and only controller 1 is fax capable.
TEST_F(ExchangeTest, ProfileAndIdentityOfTheControllers) {
    EXPECT_EQ(capi::GetNumberOfControllers(), 2);
    EXPECT_EQ(capi::GetNumberOfBChannels(1), 2);
    EXPECT_EQ(capi::GetNumberOfBChannels(-1), 0);
    EXPECT_EQ(capi::GetNumberOfBChannels(9), 0);  // no such controller: the call fails
    unsigned char profile[64] = {};
    ASSERT_EQ(capi::CAPI20_GetProfile(1, profile), 0u);
    // Reads the little-endian 32-bit word at byte offset off of the profile.
    auto mask = [&](int off) {
        return uint32_t(profile[off]) | uint32_t(profile[off + 1]) << 8 |
               uint32_t(profile[off + 2]) << 16 | uint32_t(profile[off + 3]) << 24;
    };
    EXPECT_EQ(mask(4) & 0x3F, 0x01u);
    // Bit 0x10 must be set in the three words at offsets 8, 12 and 16 for controller 1, and clear
    // at offset 8 for controller 2.
    for (int off : {8, 12, 16}) EXPECT_TRUE(mask(off) & 0x10) << "fax on controller 1";
    ASSERT_EQ(capi::CAPI20_GetProfile(2, profile), 0u);
    EXPECT_FALSE(mask(8) & 0x10);

    unsigned char text[64];
    ASSERT_NE(capi::CAPI20_GetManufacturer(text, 1), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Test Exchange");
    unsigned char version[4];
    ASSERT_NE(capi::CAPI20_GetVersion(version, 1), nullptr);
    EXPECT_EQ(std::vector<int>(version, version + 4), (std::vector<int>{2, 0, 1, 0}));
    unsigned char serial[8];
    ASSERT_NE(capi::CAPI20_GetSerialNumber(serial, 1), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(serial), "7654321");
    EXPECT_TRUE(capi::CAPI20_IsInstalled());
    // The registered application has a file descriptor while the driver is installed.
    EXPECT_GE(capi::CAPI20_FileNo(capi::ApplId()), 0);
    EXPECT_NE(capi::ApplId(), 0);  // its value is the driver's business

    // The registration kept the same for each controller.
    for (int c : {1, 2}) {
        SCOPED_TRACE(c);
        auto info = capi::RegisteredController(c);
        ASSERT_TRUE(info);
        ASSERT_EQ(capi::CAPI20_GetProfile(unsigned(c), profile), 0u);
        EXPECT_TRUE(std::equal(info->profile.begin(), info->profile.end(), profile));
        EXPECT_EQ(info->manufacturer, "Test Exchange");
        EXPECT_EQ(info->serial, "7654321");
        EXPECT_EQ(std::vector<int>(info->version.begin(), info->version.end()),
                  (std::vector<int>{2, 0, 1, 0}));
    }
    EXPECT_FALSE(capi::RegisteredController(0));
    EXPECT_FALSE(capi::RegisteredController(3));
}

// A driver that stops answering its operations: what the window asks after the
// registration is answered without it, and a text message still goes out.
TEST_F(ExchangeTest, AStalledDriverNeverHoldsTheControllerQueries) {
    // The exchange stops answering. The queries run on another thread, so a query that blocks
    // shows up as a timeout instead of a hung test.
    ex.configure([](isdnsim::Options& o) { o.stallOperations = true; });
    size_t mark = ex.messageCount();
    auto asked = std::async(std::launch::async, [] {
        std::vector<int> got{capi::GetNumberOfControllers(), capi::GetNumberOfBChannels(1),
                             capi::GetNumberOfBChannels(2), capi::GetFreeController(),
                             capi::RegisteredController(2) ? 1 : 0};
        int id = -1;
        got.push_back(int(capi::Connect(&id, "0190", "456", 1, 1, 1, 0, nullptr, nullptr, nullptr,
                                        nullptr, nullptr)));
        return got;
    });
    const bool done = asked.wait_for(3s) == std::future_status::ready;
    // Stalling is switched off before the check, so a thread that is stuck can finish and the
    // future can be collected.
    ex.configure([](isdnsim::Options& o) { o.stallOperations = false; });
    EXPECT_TRUE(done) << "a query waited for the driver";
    // Two controllers, two B channels on each, free controller 1, controller 2 registered, and
    // Connect returning 0: all answered from what registration kept.
    EXPECT_EQ(asked.get(), (std::vector<int>{2, 2, 2, 1, 1, 0}));
    auto req = ex.waitFor(CAPI_CONNECT, CAPI_REQ, mark);
    ASSERT_TRUE(req);
    // The CONNECT_REQ still reaches the exchange, addressed to controller 1.
    EXPECT_EQ(req->address(), 1u);
}

TEST_F(ExchangeTest, FreeControllerIsTheFirstWithAnIdleBChannel) {
    // Listening on controller 1 lets the rings below become connections there.
    ASSERT_EQ(capi::Listen(1, 1, 1, 0x10012), 0u);
    ASSERT_TRUE(ex.waitFor(CAPI_LISTEN, CAPI_REQ));
    EXPECT_EQ(capi::GetFreeController(), 1);
    ring(isdnsim::CallSetup{});
    EXPECT_EQ(capi::CountConnectionsOnController(1), 1);
    EXPECT_EQ(capi::GetFreeController(), 1);
    ring(isdnsim::CallSetup{});
    EXPECT_EQ(capi::CountConnectionsOnController(1), 2);
    // With two connections on controller 1, its two B channels are taken, so the first controller
    // with an idle one is 2.
    EXPECT_EQ(capi::GetFreeController(), 2);
    EXPECT_EQ(capi::CountConnectionsOnController(-1), 0);
}

TEST_F(UnboundDriverTest, ExchangeAddressFromTheEnvironment) {
    // The shared exchange's port is kept, so the layer can be pointed back at it at the end.
    uint16_t port = TheExchange().port();
    ::setenv("ORVELIN_CAPI_REMOTE", "localhost:1234", 1);
    capi::LoadCapiDll();
    EXPECT_STREQ(capi20ext_get_driver(), "rcapi");
    EXPECT_STREQ(capi20ext_get_host(), "localhost");
    EXPECT_EQ(capi20ext_get_port(), 1234);
    capi::FreeCapiDll();
    // Each malformed value has no colon, an empty port, a port above 65535 or trailing letters.
    // None of them changes the port, which stays at 1234 from the last good load.
    for (const char* bad : {"localhost", "localhost:", "localhost:99999", "localhost:12x"}) {
        ::setenv("ORVELIN_CAPI_REMOTE", bad, 1);
        capi::LoadCapiDll();
        EXPECT_EQ(capi20ext_get_port(), 1234) << bad;
        capi::FreeCapiDll();
    }
    ::unsetenv("ORVELIN_CAPI_REMOTE");
    capi::SetRemoteExchange("127.0.0.1", port);
}

// Registration failures, each with its log line.
// CAPI numbers controllers 1 to 127: a driver that reports more is taken at 127, and the
// log says which were left out.
TEST(Registration, AControllerCountAbove127IsTakenAt127) {
    capi::SetCapiLogPath(TestDir() + "/many-controllers.txt");
    std::remove(capi::CapiLogPath().c_str());
    isdnsim::Options o;
    // An exchange of its own with 3000 controllers. At the end the layer is pointed back at the
    // shared exchange.
    o.controllers.assign(3000, isdnsim::Profile{});
    isdnsim::Exchange ex(o);
    capi::SetRemoteExchange("127.0.0.1", ex.port());
    ASSERT_EQ(capi::LoadCapiDll(), 1);
    auto target = std::make_shared<RecordingTarget>();
    // RegisterCAPI returns the number of controllers it took, capped at 127.
    EXPECT_EQ(capi::RegisterCAPI(target, 2048), 127);
    EXPECT_EQ(capi::GetNumberOfControllers(), 127);
    EXPECT_TRUE(capi::RegisteredController(127));
    EXPECT_FALSE(capi::RegisteredController(128));
    EXPECT_TRUE(LogHas("Error: the ISDN driver reports 3000 controllers; controllers 128 to 3000 ignored"));
    capi::ReleaseCAPI();
    capi::SetRemoteExchange("127.0.0.1", TheExchange().port());
}

TEST(Registration, FailuresAreLoggedAndGiveNoControllers) {
    auto& ex = TheExchange();
    capi::SetCapiLogPath(TestDir() + "/register.txt");
    std::remove(capi::CapiLogPath().c_str());
    ASSERT_EQ(capi::LoadCapiDll(), 1);
    auto target = std::make_shared<RecordingTarget>();

    // A nonzero profile info leaves no controllers: the queries give 0 and registration logs that
    // no controller is installed.
    ex.configure([](isdnsim::Options& o) { o.profileInfo = 0x2002; });
    EXPECT_EQ(capi::GetNumberOfControllers(), 0);
    EXPECT_EQ(capi::GetNumberOfBChannels(1), 0);
    EXPECT_EQ(capi::RegisterCAPI(target, 2048), 0);

    ex.configure([](isdnsim::Options& o) {
        o.profileInfo = 0;
        // A nonzero register info makes registration fail, and the log line gives the error code
        // and the application id.
        o.registerInfo = 0x1001;
    });
    EXPECT_EQ(capi::RegisterCAPI(target, 2048), 0);
    ex.configure([](isdnsim::Options& o) { o.registerInfo = 0; });

    capi::ReleaseCAPI();  // nothing registered: the driver refuses
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Error: No ISDN-controller installed");
    EXPECT_EQ(lines[1],
              "Error: 0x1008 registering the application with id: 0x0000 in function "
              "RegisterCAPI");
    // rfind with position 0 tests only the prefix. The deregistration error code itself is left
    // unchecked.
    EXPECT_EQ(lines[2].rfind("Error: 0x", 0), 0u);
    EXPECT_NE(lines[2].find(" deregistering the application in function ReleaseCAPI Id: 0x0000"),
              std::string::npos);
}

}  // namespace
}  // namespace capitest
