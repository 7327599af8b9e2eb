// The classes the client window routes to, headless against fakes: the CAPI switch, the
// reactions to settings changes, the list commands and the clearing of a line.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "capi/connections.h"
#include "client/window/capi_switch.h"
#include "client/window/docking.h"
#include "client/window/line_events.h"
#include "client/window/list_commands.h"
#include "client/window/settings_reactions.h"
#include "client/window/settings_library.h"
#include "settings/option_bits.h"
#include "tests/client/test_dir.h"

namespace orvelin::client {
namespace {

using test::TestDir;

// ---- CAPI switch ----

struct FakeDriver {
    // Each callback of ops() appends a tag here, so a test can compare the exact order in which
    // the switch drives the fake.
    std::vector<std::string> calls;
    // The count the controllers() callback reports; with zero, the expected log is register, clear
    // and then release again.
    int controllers = 2;
    // When false, registerApp returns 0 and the expected log stops right after "register".
    bool registers = true;
    // Fax profile per controller; with two controllers the expected faxCapable() is false, which
    // is controller 2's value.
    std::map<int, bool> fax{{1, true}, {2, false}};
    // 0x10012 is 65554 in decimal, the mask seen in "listen 1 1 65554"; controller 2 has mask 0,
    // and no expected log holds a listen for it.
    std::map<int, std::uint32_t> cip{{1, 0x10012}, {2, 0}};
    // Reply code for a LISTEN with a nonzero mask, per controller; std::map's operator[] yields 0
    // for any controller not set.
    std::map<int, unsigned> listenRc;

    // Builds the callback table the switch receives; most lambdas capture this, so the FakeDriver
    // must outlive any switch built from it.
    CapiOps ops() {
        CapiOps o;
        o.registerApp = [this] {
            calls.push_back("register");
            return registers ? 1 : 0;
        };
        o.release = [this] { calls.push_back("release"); };
        o.clearConnections = [this] { calls.push_back("clear"); };
        o.controllers = [this] { return controllers; };
        o.faxProfile = [this](int c) { return fax[c]; };
        // Controller c reports maker "Maker c", serial "000000c", version {2,0,3,c} and c+1 B
        // channels; for c = 1 the log line reads "Serial# 0000001 ... Driver v3.1 using 2
        // B-channels".
        o.identity = [](int c) {
            ControllerIdentity id;
            id.manufacturer = "Maker " + std::to_string(c);
            id.serial = "000000" + std::to_string(c);
            id.version = {2, 0, 3, c};
            id.bChannels = c + 1;
            // The low six bits of 0xFFC0 are zero, so the low six bits are just c: the expected
            // globalOptions() is 2 with two controllers and 1 with one, the last controller's
            // number.
            id.globalOptions = 0xFFC0u | std::uint32_t(c);
            return std::optional(id);
        };
        o.log = [this](const std::string& line) { calls.push_back("log " + line); };
        o.startWorker = [this] {
            calls.push_back("start");
            return true;
        };
        o.stopWorker = [this] { calls.push_back("stop"); };
        o.listen = [this](int c, std::uint32_t info, std::uint32_t mask) {
            calls.push_back("listen " + std::to_string(c) + " " + std::to_string(info) + " " +
                            std::to_string(mask));
            // A zero mask is the switch-off LISTEN and always gets 0 here; any other mask gets the
            // reply code configured for that controller.
            return mask == 0 ? 0u : listenRc[c];
        };
        o.cipMask = [this](int c) { return cip[c]; };
        o.infoMask = [](int) { return 1u; };
        // Only records that a wait happened; its length is ignored.
        o.settle = [this](std::chrono::milliseconds) { calls.push_back("settle"); };
        return o;
    }
};

// No background or toWindow hook is attached, so enable() returns its result directly and the
// driver's calls are already logged when it returns.
TEST(CapiSwitchTest, EnableAndDisableInTheDriversOrder) {
    const std::string id1 = "log Maker 1 Serial# 0000001 using CAPI v2.0 Driver v3.1 using 2 B-channels";
    const std::string id2 = "log Maker 2 Serial# 0000002 using CAPI v2.0 Driver v3.2 using 3 B-channels";
    struct Case {
        const char* name;
        int controllers;
        bool registers;
        unsigned listenRc;  // of controller 1
        std::vector<std::string> enableCalls;
        bool enabled;
        bool fax;
        std::uint32_t globalOptions;
    };
    // Each case gives the driver's setup and the exact log enable() must produce; a refused
    // registration stops after "register", and zero controllers end with "release".
    const Case cases[] = {
        {"two controllers, only the first listens", 2, true, 0,
         {"register", "clear", id1, id2, "start", "listen 1 1 65554"}, true, false, 2},
        {"one fax controller", 1, true, 0, {"register", "clear", id1, "start", "listen 1 1 65554"},
         true, true, 1},
        {"a refused LISTEN is logged", 1, true, 0x2005,
         {"register", "clear", id1, "start", "listen 1 1 65554", "log Listen error: Out of LISTEN"},
         true, true, 1},
        {"registration refused", 2, false, 0, {"register"}, false, false, 0},
        {"no controller: released again", 0, true, 0, {"register", "clear", "release"}, false, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver driver;
        driver.controllers = c.controllers;
        driver.registers = c.registers;
        // Only controller 1's LISTEN reply varies; 0x2005 must come out as the logged text "Listen
        // error: Out of LISTEN" while the switch still counts as enabled.
        driver.listenRc[1] = c.listenRc;
        CapiSwitch sw(driver.ops());
        EXPECT_EQ(sw.enable(), c.enabled);
        EXPECT_EQ(driver.calls, c.enableCalls);
        EXPECT_EQ(sw.faxCapable(), c.fax) << "the last controller's profile decides";
        EXPECT_EQ(sw.globalOptions(), c.globalOptions) << "the low six bits";
        driver.calls.clear();
        // A running switch withdraws its LISTEN with a zero mask, waits through settle, stops the
        // worker and releases; one that never came on makes no call at all.
        sw.disable();
        if (c.enabled)
            EXPECT_EQ(driver.calls, (std::vector<std::string>{"listen 1 0 0", "settle", "stop", "release"}));
        else
            EXPECT_TRUE(driver.calls.empty());
        EXPECT_FALSE(sw.enabled());
    }
}

// Three toggles alternate on, off, on, and each switch-on registers anew, so "register" appears
// twice.
TEST(CapiSwitchTest, ToggleSwitchesBackAndForthAndTheProfileBitsAllCount) {
    FakeDriver driver;
    CapiSwitch sw(driver.ops());
    EXPECT_TRUE(sw.toggle());
    EXPECT_FALSE(sw.toggle());
    EXPECT_TRUE(sw.toggle());
    EXPECT_EQ(std::count(driver.calls.begin(), driver.calls.end(), "register"), 2);

    // With 0x10 at bytes 8, 12 and 16 the profile offers fax; writing 0x03 to byte 12, which does
    // not contain 0x10, withdraws it.
    unsigned char profile[64] = {};
    profile[8] = profile[12] = profile[16] = 0x10;
    EXPECT_TRUE(profileOffersFax(profile));
    profile[12] = 0x03;
    EXPECT_FALSE(profileOffersFax(profile)) << "B2 without T.30";
}

// The driver's thread and the window's queue as lists the test runs by hand.
struct HeldThreads {
    // Jobs queued for the driver's thread and for the window's thread, held until the test runs
    // them by hand.
    std::vector<std::function<void()>> background, window;
    void attach(CapiOps& o) {
        o.background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
        // Returning true tells the switch the job was accepted for the window.
        o.toWindow = [this](std::function<void()> job) {
            window.push_back(std::move(job));
            return true;
        };
    }
    // The list is moved out before running, so jobs queued by the running jobs land in the emptied
    // list and wait for the next runAll.
    static void runAll(std::vector<std::function<void()>>& jobs) {
        auto taken = std::move(jobs);
        // A moved-from vector is valid but unspecified, so clear() makes sure the list starts
        // empty.
        jobs.clear();
        for (auto& job : taken) job();
    }
};

// A switch on the fake driver whose threads the test runs, and what its starts settled as.
struct HeldSwitch {
    // The member order is what the structured bindings in the tests rely on: driver, held, sw,
    // settled.
    FakeDriver driver;
    HeldThreads held;
    std::unique_ptr<CapiSwitch> sw;
    // Every value passed to the onSettled callback, in the order reported.
    std::vector<bool> settled;
    explicit HeldSwitch(int controllers, bool registers = true) {
        driver.controllers = controllers;
        driver.registers = registers;
        CapiOps ops = driver.ops();
        // The threads are attached before the switch takes the ops, so every start it makes goes
        // through background and toWindow.
        held.attach(ops);
        sw = std::make_unique<CapiSwitch>(std::move(ops));
        // The callback captures this, so the rig has to stay where it was built while the switch
        // can still report.
        sw->onSettled([this](bool on) { settled.push_back(on); });
    }
};

// With held threads, enable() only queues the start and returns false; the switch-off cases check
// that the driver is released and that no settle is ever reported.
TEST(CapiSwitchTest, AStartWaitsOffTheWindowThreadAndCanBeSwitchedOffAtAnyPoint) {
    const std::vector<std::string> started = {
        "register", "clear",
        "log Maker 1 Serial# 0000001 using CAPI v2.0 Driver v3.1 using 2 B-channels",
        "start", "listen 1 1 65554"};
    struct Case {
        const char* name;
        int offAt;  // 0: never; 1: before the driver answers; 2: after, before the window hears
        std::vector<std::string> calls;
        bool on;
        std::vector<bool> settled;
    };
    // In both switch-off cases the registration still runs on the background thread, so the fake
    // logs "register" and then the queued "release", nothing between.
    const Case cases[] = {
        {"the start completes", 0, started, true, {true}},
        {"off while the driver has not answered", 1, {"register", "release"}, false, {}},
        {"off while the answer is on its way", 2, {"register", "release"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSwitch rig(1);
        auto& [driver, held, switchPtr, settled] = rig;
        CapiSwitch& sw = *switchPtr;
        EXPECT_FALSE(sw.enable());
        EXPECT_TRUE(sw.starting());
        // The registration waits on the background list, so the driver has not been called yet.
        EXPECT_TRUE(driver.calls.empty()) << "nothing on the window thread";
        if (c.offAt == 1) sw.disable();
        // Runs the queued start; in the first switch-off case disable() came before it.
        HeldThreads::runAll(held.background);
        if (c.offAt == 2) sw.disable();
        if (c.offAt != 0) {
            EXPECT_EQ(sw.state(), CapiSwitch::State::Off) << "off at once";
        }
        // The window-thread jobs carry the driver's answer to the switch; after a switch-off they
        // change neither the state nor the settled list.
        HeldThreads::runAll(held.window);
        HeldThreads::runAll(held.background);  // a release the switch-off queued
        EXPECT_EQ(driver.calls, c.calls);
        EXPECT_EQ(sw.enabled(), c.on);
        EXPECT_EQ(settled, c.settled);
        driver.calls.clear();
        // A second disable on a switch already off makes no driver call; only the completed start
        // withdraws LISTEN and releases.
        sw.disable();
        HeldThreads::runAll(held.background);
        if (c.on) {
            EXPECT_EQ(driver.calls, (std::vector<std::string>{"listen 1 0 0", "settle", "stop", "release"}));
        } else {
            EXPECT_TRUE(driver.calls.empty());
        }
    }
}

// A refused registration settles as false and leaves the switch Off, and the next enable starts
// again from registration.
TEST(CapiSwitchTest, AFailedStartSettlesOffAndTheNextStartRegistersAgain) {
    HeldSwitch rig(2, /*registers=*/false);
    auto& [driver, held, switchPtr, settled] = rig;
    CapiSwitch& sw = *switchPtr;
    sw.enable();
    HeldThreads::runAll(held.background);
    HeldThreads::runAll(held.window);
    EXPECT_EQ(settled, std::vector<bool>{false});
    EXPECT_EQ(sw.state(), CapiSwitch::State::Off);
    driver.registers = true;
    sw.enable();
    HeldThreads::runAll(held.background);
    HeldThreads::runAll(held.window);
    EXPECT_EQ(settled, (std::vector<bool>{false, true}));
    EXPECT_TRUE(sw.enabled());
    EXPECT_EQ(std::count(driver.calls.begin(), driver.calls.end(), "register"), 2);
    // Switching off and running the background jobs lets the driver's release happen before the
    // rig goes away.
    sw.disable();
    HeldThreads::runAll(held.background);
}

// ---- Settings changes ----

TEST(SettingsReactionsTest, EachBitRunsItsActionInTableOrder) {
    // Every hook appends a tag, so the order in `done` is the order in which apply() runs the
    // actions.
    std::vector<std::string> done;
    bool speechWanted = true;
    SettingsReactions::Hooks h;
    h.reloadMsn = [&] { done.push_back("msn"); };
    h.rebuildSpeech = [&] { done.push_back("speech"); };
    h.speechWanted = [&] { return speechWanted; };
    h.refreshList = [&] { done.push_back("list"); };
    h.serviceProcess = [&](bool on) { done.push_back(on ? "service on" : "service off"); };
    // serviceOption always answers true, so the service action always logs "service on".
    h.serviceOption = [] { return true; };
    h.rebuildNumberList = [&] { done.push_back("numbers"); };
    h.updateTray = [&] { done.push_back("tray"); };
    h.sendText = [&](const std::string& to) { done.push_back("text " + to); };
    SettingsReactions reactions(h);

    // Sixty sevens, which the text action is expected to cut to kRecipientBytes.
    const std::string longNumber(60, '7');
    struct Case {
        std::uint32_t bits;
        const char* text;
        std::vector<std::string> expected;
    };
    // 0x7F runs seven actions in table order, ending with the text to the given number; 0x2000
    // alone sends the text; 0x20 with an empty or null number sends nothing; 0x80 runs no action.
    const Case cases[] = {
        {0x7F, "0171", {"msn", "speech", "list", "service on", "numbers", "tray", "text 0171"}},
        {0x2000, "0172", {"text 0172"}},
        {0x20, "", {}},
        {0x20, nullptr, {}},
        {0x2020, longNumber.c_str(), {"text " + longNumber.substr(0, kRecipientBytes)}},
        {0x80, "x", {}},
    };
    for (const Case& c : cases) {
        done.clear();
        // apply() returns 0 in every case.
        EXPECT_EQ(reactions.apply(c.bits, c.text), 0);
        EXPECT_EQ(done, c.expected) << std::hex << c.bits;
    }
    // With speechWanted false, bit 0x2 alone no longer rebuilds speech.
    speechWanted = false;
    done.clear();
    reactions.apply(0x2, nullptr);
    EXPECT_TRUE(done.empty()) << "no speech object without COM or option bit 14";
}

TEST(SettingsReactionsTest, ConfiguredNumberListLeavesDiscreteNumbersOut) {
    // Indexes 0 to 2 are named "300" to "302", later ones are empty, and 1 and everything above 3
    // are discrete. Trace: 0 gives "300;0", 1 is left out, 2 gives "302;2", 3 has an empty name
    // and gives ";3".
    const std::string list = buildConfiguredNumberList(
        [](int i) { return i < 3 ? "30" + std::to_string(i) : std::string(); },
        [](int i) { return i == 1 || i > 3; });
    EXPECT_EQ(list, ";300;0;302;2;;3;");
}

// ---- Settings library ----

TEST(SettingsLibraryTest, AMissingLibraryOrExportDoesNothingAndLeavesTheModalFlag) {
    TestDir dir;
    // The file exists but cannot be loaded, as against libabsent.so, which is not there at all.
    test::touch(dir / "libnotalibrary.so");  // present but not loadable
    struct Case {
        const char* file;
        bool modalBefore;
    };
    // The modal flag starts false in one case and true in the other, so the check shows it is left
    // alone either way.
    for (const Case& c : {Case{"libabsent.so", false}, Case{"libnotalibrary.so", true}}) {
        SCOPED_TRACE(c.file);
        bool modal = c.modalBefore;
        SettingsLibrary library(dir.path().string(), c.file, dir.path().string() + "/", &modal);
        // The caller dialog gets a writable buffer, which must come back unchanged when no library
        // is loaded.
        char number[256] = "0301234567";
        EXPECT_FALSE(library.configDialog({}));
        EXPECT_FALSE(library.msnDialog(1, true, {}));
        EXPECT_FALSE(library.callerDialog(number, nullptr, 0, {}));
        EXPECT_EQ(modal, c.modalBefore);
        EXPECT_STREQ(number, "0301234567");
    }
}

// ---- List commands ----

class ListCommandsTest : public testing::Test {
  protected:
    // history_ is declared after dir_, options_ and queued_, so those already exist when its
    // Config reads the path and its lambdas capture this.
    ListCommandsTest()
        : history_(CallHistory::Config{.programDir = dir_.path().string() + "/",
                                       .maxCalls = 5,
                                       .log = {},
                                       .queueToClients = [this](int) { ++queued_; },
                                       .options = [this] { return options_; }}) {
        history_.load();
    }

    // Takes a fresh record stamped now, fills caller, state and file, adds its list row and
    // returns the id the record got.
    std::uint32_t addCall(const std::string& caller, std::uint32_t state = 0,
                          const std::string& path = {}) {
        // takeNew hands out a slot of a ring of 5; the ring cases show a sixth call replacing the
        // oldest record.
        TCallRecord& r = history_.takeNew(makeArrivalTime(std::chrono::system_clock::now()));
        r.callerNumber.assign(caller);
        r.state = state;
        r.filePath.assign(path);
        history_.addCallRow(r);
        return r.id;
    }
    // Caller numbers of the list's rows in display order, newest first as the expectations show.
    std::vector<std::string> listedCallers() const {
        std::vector<std::string> out;
        for (const CallRow& row : history_.list().rows()) out.push_back(row.text[kColumnCallerNumber]);
        return out;
    }
    // The fixture's options and program directory replace whatever the caller put in those two
    // hooks.
    ListCommands commands(ListCommands::Hooks h = {}) {
        h.options = [this] { return options_; };
        h.programDir = dir_.path().string() + "/";
        return ListCommands(history_, std::move(h));
    }

    TestDir dir_;
    std::uint32_t options_ = 0;
    int queued_ = 0;  // records handed to the link's peers
    CallHistory history_;
};

TEST_F(ListCommandsTest, RemovingShiftsYoungerRecordsDownAndKeepsFilesAsTheOptionsSay) {
    struct Case {
        const char* file;
        std::uint32_t options;
        bool kept;
    };
    // A voice file is deleted unless KeepVoiceFiles is set and a fax file unless KeepFaxFiles is
    // set; KeepVoiceFiles does not keep a fax, and the file under Answer stays with no option at
    // all.
    const Case cases[] = {
        {"Messages/MSG_1.wav", 0, false},
        {"Messages/MSG_2.wav", settings::OptionBits::KeepVoiceFiles, true},
        {"FaxIn/FAX_1.SFF", 0, false},
        {"FaxIn/FAX_2.tif", settings::OptionBits::KeepFaxFiles, true},
        {"FaxIn/FAX_3.tif", settings::OptionBits::KeepVoiceFiles, false},
        {"Answer/Welcome1.wav", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path file = dir_.path() / c.file;
        std::filesystem::create_directories(file.parent_path());
        test::touch(file);
        options_ = c.options;
        // State 4 with the file attached; removeEntries must report exactly one record gone.
        const std::uint32_t id = addCall("1", 4, file.string());
        ListCommands cmd = commands();
        EXPECT_EQ(cmd.removeEntries({id}), 1);
        EXPECT_EQ(std::filesystem::exists(file), c.kept);
        EXPECT_EQ(history_.find(id), nullptr);
    }
    // A file outside the program directory is never deleted.
    TestDir elsewhere;
    // This file lies in another temporary directory, outside the program directory the commands
    // were given.
    test::touch(elsewhere / "x.wav");
    ListCommands cmd = commands();
    cmd.removeEntries({addCall("2", 4, (elsewhere / "x.wav").string())});
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "x.wav"));
}

// Remove entry deletes just its rows, tells no peer, saves once; the next call takes the
// freed slot, and a record that leaves the ring takes its row along.
TEST_F(ListCommandsTest, RemovingDeletesOnlyThatRowAndTellsNoPeer) {
    struct Case {
        const char* name;
        int calls;                        // "1", "2", ... into a ring of 5
        std::vector<std::string> remove;  // callers; "none" has no row
        int removed;
        // rows: the list right after removal; rowsAfterNext: after the call "N"; saved: callers
        // read back from the saved table.
        std::vector<std::string> rows, rowsAfterNext, saved;
    };
    // In the first case only one record is counted, and "3", selected after the id with no record,
    // stays listed. In the full-ring cases call 1 is already overwritten, and "N" replaces "2",
    // whose row leaves the list with it.
    const Case cases[] = {
        {"three calls, the middle one", 3, {"2", "none", "3"}, 1, {"3", "1"}, {"N", "3", "1"},
         {"1", "3", "N"}},
        {"full ring, the second row", 6, {"5"}, 1, {"6", "4", "3", "2"}, {"N", "6", "4", "3"},
         {"3", "4", "6", "N"}},
        {"full ring, the top and the bottom row", 6, {"6", "2"}, 2, {"5", "4", "3"},
         {"N", "5", "4", "3"}, {"3", "4", "5", "N"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the ring and rebuilds the list, so each case starts without records or rows.
        history_.ring().clear();
        history_.list().rebuild();
        // "none" maps to 999, an id the test gives to no call.
        std::map<std::string, std::uint32_t> ids{{"none", 999}};
        for (int i = 1; i <= c.calls; ++i) ids[std::to_string(i)] = addCall(std::to_string(i));
        std::vector<std::uint32_t> selected;
        for (const std::string& caller : c.remove) selected.push_back(ids.at(caller));
        // Pending saves are flushed before the removal, so the later save holds only what follows.
        history_.flush();
        queued_ = 0;
        ListCommands cmd = commands();
        EXPECT_EQ(cmd.removeEntries(selected), c.removed);
        EXPECT_EQ(queued_, 0) << "the link's peers are not told";
        EXPECT_EQ(listedCallers(), c.rows);
        addCall("N");
        EXPECT_EQ(listedCallers(), c.rowsAfterNext);
        // Starts a save and flushes it, so the table on disk holds the removal and the new call.
        history_.startSave();
        history_.flush();
        // The table is read back into a fresh ring of the same size.
        CallRing loaded(5);
        ASSERT_TRUE(loadCallTable(callTablePath(dir_.path().string() + "/"), loaded, {}));
        std::vector<std::string> saved;
        // The saved expectations list callers oldest first in walk order; unused slots are
        // skipped.
        for (std::uint32_t i : loaded.walkOrder())
            if (loaded.at(i).inUse()) saved.emplace_back(loaded.at(i).callerNumber.view());
        EXPECT_EQ(saved, c.saved);
    }
}

TEST_F(ListCommandsTest, DoubleClickActsByState) {
    const std::string d = dir_.path().string() + "/";
    const std::string sff = d + "x.SFF", tif = d + "x.tif";
    // 300 characters: more than the record's path holds.
    const std::string longDir = d + std::string(150, 'n') + "/";
    // The directory part plus 300 - longDir.size() - 4 letters plus the 4 characters of ".tif"
    // makes exactly 300 characters.
    const std::string longTif = longDir + std::string(300 - longDir.size() - 4, 'm') + ".tif";
    std::filesystem::create_directories(longDir);
    std::vector<std::string> seen;
    bool opens = true, plays = true;
    std::string written;
    ListCommands::Hooks h;
    // Each hook logs what it was asked to do; `plays` and `opens` decide whether it succeeds.
    h.playSound = [&](const std::string& p) {
        seen.push_back("play " + p);
        return plays;
    };
    h.openDocument = [&](const std::string& p) {
        seen.push_back("open " + p);
        // A working open spawns the "true" program; a default SpawnResult stands for a viewer that
        // did not start.
        return opens ? platform::spawnProgram({"true"}) : platform::SpawnResult{};
    };
    h.box = [&](const std::string& t) { seen.push_back("box " + t); };
    // Reports `written` as the output and creates that file unless it is empty or the source is
    // bad.SFF or odd.SFF; returns 1 for bad.SFF, 7 for odd.SFF and 0 otherwise.
    h.convertFax = [&](const std::string& from, std::string* out) {
        seen.push_back("convert " + from);
        *out = written;
        if (!written.empty() && !from.ends_with("bad.SFF") && !from.ends_with("odd.SFF"))
            test::touch(written);
        return from.ends_with("bad.SFF") ? 1 : from.ends_with("odd.SFF") ? 7 : 0;
    };
    // Offers the current text and returns no edit, so only the state change is checked.
    h.editText = [&](const std::string& current) -> std::optional<std::string> {
        seen.push_back("edit " + current);
        return std::nullopt;
    };
    using settings::OptionBits;
    struct Case {
        std::uint32_t state;
        std::string path;
        std::uint32_t options;
        bool opensOk, playsOk;
        std::string written;
        std::vector<std::string> expected;
        std::uint32_t stateAfter;
        std::string pathAfter;
        bool sffKept;
    };
    const std::string oddBox = "box Error 7 occured during conversion of " + d +
                               "odd.SFF\n\nPlease inform the program author and send the "
                               "fax-file and error number along with the message";
    // States 4 and 7 play the file and end in 7 when playing works; 5 converts only with FaxToTiff
    // and ends in 8 with the TIFF as its path; 6 opens the TIFF and ends in 8 when the viewer
    // starts; 10 and 11 open the editor and end in 11; 1 does nothing.
    const Case cases[] = {
        {4, "/m.wav", 0, true, true, "", {"play /m.wav"}, 7, "/m.wav", true},
        {7, "/m.wav", 0, true, true, "", {"play /m.wav"}, 7, "/m.wav", true},
        {4, "/m.wav", 0, true, false, "", {"play /m.wav"}, 4, "/m.wav", true},
        {5, sff, 0, true, true, tif, {}, 5, sff, true},
        {5, d + "bad.SFF", OptionBits::FaxToTiff, true, true, "",
         {"convert " + d + "bad.SFF",
          "box The fax header could not be read. This is normaly caused by a broken connection."},
         5, d + "bad.SFF", true},
        {5, d + "odd.SFF", OptionBits::FaxToTiff, true, true, "", {"convert " + d + "odd.SFF", oddBox},
         5, d + "odd.SFF", true},
        {5, sff, OptionBits::FaxToTiff, true, true, tif, {"convert " + sff, "open " + tif}, 8, tif,
         false},
        {5, sff, OptionBits::FaxToTiff | OptionBits::KeepFaxAfterTiff, true, true, tif,
         {"convert " + sff, "open " + tif}, 8, tif, true},
        {5, sff, OptionBits::FaxToTiff, true, true, "", {"convert " + sff}, 5, sff, true},
        // A TIFF the record cannot name is not kept: the fax stays as it was.
        {5, sff, OptionBits::FaxToTiff, true, true, longTif,
         {"convert " + sff,
          "box The fax was not converted: the path of its TIFF file is too long."},
         5, sff, true},
        // Only the file name's extension counts, in any case.
        {5, d + "x.SFF.d/fax.g3", OptionBits::FaxToTiff, true, true, tif, {}, 5, d + "x.SFF.d/fax.g3", true},
        {5, d + "y.sff", OptionBits::FaxToTiff, true, true, tif, {"convert " + d + "y.sff", "open " + tif}, 8, tif, true},
        {6, tif, 0, true, true, "", {"open " + tif}, 8, tif, true},
        {6, tif, 0, false, true, "", {"open " + tif, "box Error viewing fax."}, 6, tif, true},
        // A text message opened is read.
        {10, "", 0, true, true, "", {"edit "}, 11, "", true},
        {11, "", 0, true, true, "", {"edit "}, 11, "", true},
        {1, "", 0, true, true, "", {}, 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.path + " -> " + c.written);
        seen.clear();
        options_ = c.options;
        opens = c.opensOk;
        plays = c.playsOk;
        written = c.written;
        // The record starts in the case's state with the case's path.
        const std::uint32_t id = addCall("1", c.state, c.path);
        test::touch(sff);  // after the call, whose slot's old record took its file along
        ListCommands cmd = commands(h);
        // activate runs the double-click action for the row with this id.
        cmd.activate(id);
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(history_.find(id)->state, c.stateAfter);
        EXPECT_EQ(history_.find(id)->filePath.view(), c.pathAfter);
        // The SFF touched for every case is deleted only by a successful conversion without
        // KeepFaxAfterTiff.
        EXPECT_EQ(std::filesystem::exists(sff), c.sffKept);
        // A TIFF written and not kept is gone; one kept is there.
        if (!c.written.empty() && c.written != c.pathAfter && !c.expected.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.written)) << c.written;
        }
        // A TIFF that became the record's path must still exist.
        if (c.pathAfter == c.written && !c.written.empty()) {
            EXPECT_TRUE(std::filesystem::exists(c.written)) << c.written;
        }
    }
}

TEST_F(ListCommandsTest, RemarkLookupAndRenaming) {
    const std::uint32_t id = addCall("0301234567");
    std::vector<std::string> started;
    ListCommands::Hooks h;
    // The editor returns 200 characters; the stored comment and its list cell both hold 128.
    h.editText = [](const std::string&) { return std::optional<std::string>(std::string(200, 'r')); };
    // The template's first %s takes the number; the quoted second one comes through as a bare "%s"
    // argument.
    h.lookupApp = [] { return std::string("lookup --number=%s \"%s\""); };
    h.lookupWindow = [] { return std::string("Phone Book"); };
    bool windowThere = false;
    h.raiseWindow = [&](const std::string& title) { return windowThere && title == "Phone Book"; };
    std::vector<std::string> reported;
    h.spawn = [&](const std::vector<std::string>& argv) {
        for (const auto& a : argv) started.push_back(a);
        // Every spawn fails with this text, which the report hook then receives prefixed with
        // "Lookup: ".
        return platform::SpawnResult{{}, "cannot start lookup: No such file or directory"};
    };
    h.report = [&](const std::string& text) { reported.push_back(text); };
    ListCommands cmd = commands(h);
    EXPECT_TRUE(cmd.editRemark(id));
    EXPECT_EQ(history_.find(id)->comment.view(), std::string(128, 'r'));
    EXPECT_EQ(history_.list().rowById(id)->text[kColumnComment], std::string(128, 'r'));

    cmd.lookup(id);
    EXPECT_EQ(started, (std::vector<std::string>{"lookup", "--number=0301234567", "%s"}));
    // A lookup program that cannot start is reported, not dropped.
    EXPECT_EQ(reported, (std::vector<std::string>{"Lookup: cannot start lookup: No such file or directory"}));
    started.clear();
    reported.clear();
    // With the lookup window present, raiseWindow succeeds and no program is started.
    windowThere = true;
    cmd.lookup(id);
    EXPECT_TRUE(started.empty()) << "the open window is brought forward instead";
    EXPECT_TRUE(reported.empty());
    // Split on spaces, "app ;rm -rf %s" gives "app", ";rm", "-rf" and then the number as the
    // fourth argument, kept whole despite its space and semicolon.
    EXPECT_EQ(lookupCommand("app ;rm -rf %s", "1 2;x").at(3), "1 2;x") << "one argument";

    // A record with no caller number, flagged as restricted.
    const std::uint32_t hidden = addCall("");
    history_.edit(hidden)->flags |= kFlagRestricted;
    // renameCaller returns whether any name changed; the second call with the same name changes
    // none.
    EXPECT_TRUE(renameCaller(history_.ring(), "0301234567", false, "Anna"));
    EXPECT_FALSE(renameCaller(history_.ring(), "0301234567", false, "Anna")) << "no change";
    // With the flag true, "Restricted" selects the restricted records, here the hidden one.
    EXPECT_TRUE(renameCaller(history_.ring(), "Restricted", true, "Hidden"));
    EXPECT_EQ(history_.find(hidden)->callerName.view(), "Hidden");
}

// ---- Clearing a line ----

// Ten calls kept in `dir`; nothing reported, no options read, no network clients.
CallHistory::Config quietHistory(const TestDir& dir) {
    // Log, client queue and options are left empty.
    return {.programDir = dir.path().string() + "/",
            .maxCalls = 10,
            .log = {},
            .queueToClients = {},
            .options = {}};
}

TEST(LineEventsTest, ClearingStoresTheReasonCountAndLogAndLetsGoOfTheLine) {
    TestDir dir;
    CallHistory history(quietHistory(dir));
    history.load();
    LineRecords lines;
    std::vector<std::string> seen;
    LineEvents::Hooks h;
    h.killTimer = [&](platform::TimerId id) { seen.push_back("kill " + std::to_string(id)); };
    h.closePopup = [&](int line) { seen.push_back("popup " + std::to_string(line)); };
    h.afterCall = [&](const TCallRecord& r) { seen.push_back("after " + std::string(r.callerNumber.view())); };
    h.launchAtClear = [&](const TCallRecord&, const LineRecord& l) { seen.push_back("launch " + l.launchAtClear); };
    // Now is 1042 seconds and the arrival 1000, so a cleared call's count is 42.
    h.nowSeconds1901 = [] { return 1000u + 42u; };
    LineEvents events(lines, history, h);

    struct Case {
        int id;
        std::uint16_t reason;
        std::uint32_t stateBefore, stateAfter;
        bool launch, log;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, 0x3490, 0, 0, false, true, {"kill 1", "popup 0", "after 1"}},
        {1, 0x349A, 1, 9, true, false, {"kill 2", "popup 1", "launch prog", "after 1"}},
        // Beyond the two lines: no line to let go of, but the call's banner closes.
        {2, 0x3490, 0, 0, false, true, {"popup 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        seen.clear();
        TCallRecord& r = history.takeNew(makeArrivalTime(std::chrono::system_clock::now()));
        r.arrivalSeconds = 1000;
        r.callerNumber.assign("1");
        r.state = c.stateBefore;
        const std::uint32_t id = r.id;
        // lines.at gives null for id 2, so that case binds no call to a line.
        if (LineRecord* line = lines.at(c.id)) {
            line->callId = id;
            line->logCall = c.log;
            line->launch = c.launch;
            line->launchAtClear = "prog";
            // The connect-pending state is set before the clearing and must be taken as the line's
            // state.
            events.stateChanged(c.id, capi::D_ConnectPending);
            EXPECT_EQ(line->lineState, capi::D_ConnectPending);
        }
        // The reason goes in the upper 16 bits and the state in the lower: 0x3490 << 16 |
        // Disconnected.
        events.stateChanged(c.id, std::uint32_t(c.reason) << 16 | capi::Disconnected);
        EXPECT_EQ(seen, c.expected);
        const TCallRecord* after = history.find(id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, c.stateAfter);
        if (LineRecord* line = lines.at(c.id)) {
            EXPECT_EQ(after->reason, c.reason);
            EXPECT_EQ(after->count, 42);
            EXPECT_EQ(line->callId, 0u) << "unbound";
            seen.clear();
            // A second clearing on the unbound line only kills its timer and closes its popup.
            events.stateChanged(c.id, 0x3490u << 16);
            EXPECT_EQ(seen, (std::vector<std::string>{"kill " + std::to_string(c.id + 1),
                                                      "popup " + std::to_string(c.id)}))
                << "a second clearing changes no record";
        } else {
            EXPECT_EQ(after->reason, 0) << "no line, no clearing";
        }
    }
    history.flush();
    const std::string log = test::readText(dir / "orvelin.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    TCallRecord late;
    late.arrivalSeconds = 0xFFFFFFF0u;
    // 0x10 - 0xFFFFFFF0 in 32-bit unsigned arithmetic wraps to 0x20.
    EXPECT_EQ(clearedCallSeconds(late, 0x10u), 0x20) << "across the wrap of the seconds";
}

// While the B channel is up the line holds a converter without files: a gain state only.
TEST(LineEventsTest, TheGainOnlyConverterLivesFromTheLinkUpToTheClearing) {
    TestDir dir;
    CallHistory history(quietHistory(dir));
    history.load();
    LineRecords lines;
    // Default hooks; only the gain converter's lifetime is checked.
    LineEvents events(lines, history, LineEvents::Hooks{});
    for (int id : {0, 1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lines.at(id)->gainOnly, nullptr);
        events.stateChanged(id, capi::Connected);
        ASSERT_NE(lines.at(id)->gainOnly, nullptr);
        EXPECT_FALSE(lines.at(id)->gainOnly->Convert()) << "it has no files to convert";
        // The clearing drops the converter again.
        events.stateChanged(id, 0x3490u << 16 | capi::Disconnected);
        EXPECT_EQ(lines.at(id)->gainOnly, nullptr);
    }
    history.flush();
}

TEST(Docking, FrameKeepsToTheRightEdgeAndNeverTakesMoreThanHalf) {
    struct Case {
        const char* name;
        QRect workArea;
        int columns;
        QRect frame;
    };
    // The expected width is the columns plus 28, kept to the right edge: 1920 - 628 = 1292. When
    // that is more than half the work area, the frame is the right half: 1000 / 2 = 500 at x 500.
    // Offsets carry to other screens, e.g. 1920 + 1280 - 628 = 2572 and -1280 + 640 = -640; an
    // empty work area gives an empty frame.
    const std::vector<Case> cases = {
        {"wide desktop", {0, 0, 1920, 1040}, 600, {1292, 0, 628, 1040}},
        {"panel at the top", {0, 32, 1280, 992}, 400, {852, 32, 428, 992}},
        {"narrow desktop: the right half", {0, 0, 1000, 700}, 600, {500, 0, 500, 700}},
        {"second screen", {1920, 0, 1280, 1024}, 600, {2572, 0, 628, 1024}},
        {"narrow second screen: its right half", {1920, 0, 800, 600}, 900, {2320, 0, 400, 600}},
        {"second screen narrower than twice the columns", {1920, 0, 1280, 1024}, 1100,
         {2560, 0, 640, 1024}},
        {"screen left of the first", {-1280, 0, 1280, 1024}, 1100, {-640, 0, 640, 1024}},
        {"no work area", {}, 600, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dockedFrameGeometry(c.workArea, c.columns), c.frame);
    }
}

}  // namespace
}  // namespace orvelin::client
