// The real program against a simulated exchange that misbehaves as a remote CAPI server
// across a network can: it stops answering in the middle of a start, goes away, or sends
// texts with control characters in them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_calls.h"
#include "tools/isdnsim/isdnsim.h"

namespace {

using namespace e2e;

constexpr char kPower[] = "Turn on or off";

class CapiInTheField : public testing::Test {
  protected:
    void SetUp() override {
        writeHive(dir_.path(), "orvelin.reg", freePort());
        std::ofstream(steps()).flush();
    }

    void start(isdnsim::Options options = {}) {
        exchange_ = std::make_unique<isdnsim::Exchange>(std::move(options));
        std::vector<std::string> env = uiDriverEnv(steps());
        env.push_back("ORVELIN_CAPI_REMOTE=127.0.0.1:" + std::to_string(exchange_->port()));
        program_ = std::make_unique<Program>(dir_.path(), env);
    }

    fs::path steps() const { return dir_.path() / "steps.txt"; }
    void step(const std::string& line) {
        std::ofstream(steps(), std::ios::app) << line << "\n";
        ++steps_;
    }
    // Waits until the window thread has run every step given so far.
    bool stepsDone() {
        return program_->waitForError("ui-driver: done " + std::to_string(steps_) + " ");
    }
    std::string capiLog() const { return readFile(dir_.path() / "home" / "capilog.txt"); }

    // SIGTERM ends the program within five seconds, cleanly.
    void endsOnTerm() {
        ASSERT_EQ(kill(program_->pid(), SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(program_->waitExit(std::chrono::seconds(5), status))
            << "still running 5 s after SIGTERM\n" << program_->errors();
        ASSERT_TRUE(WIFEXITED(status)) << program_->errors();
        EXPECT_EQ(WEXITSTATUS(status), 0) << program_->errors();
    }

    TempDir dir_;
    std::unique_ptr<isdnsim::Exchange> exchange_;
    std::unique_ptr<Program> program_;
    int steps_ = 0;
};

// The exchange answers REGISTER, then holds back its answer to the per-controller profile
// request: the window goes on answering, and the program ends on SIGTERM.
TEST_F(CapiInTheField, AStalledStartHoldsNeitherTheWindowNorTheEnd) {
    isdnsim::Options o;
    o.stallAfterRegister = true;
    start(o);
    ASSERT_TRUE(program_->waitFor(kLimit, [&] { return exchange_->registrations() == 1; }))
        << program_->errors();
    step(std::string("state ") + kPower);
    ASSERT_TRUE(stepsDone()) << "the window thread does not answer\n" << program_->errors();
    EXPECT_NE(program_->errors().find(std::string("ui-driver: tool ") + kPower + " checked=0"),
              std::string::npos)
        << "a start shows CAPI on, so the button switches it off";
    EXPECT_TRUE(exchange_->find(CAPI_LISTEN, CAPI_REQ).empty()) << "the start has not ended";
    endsOnTerm();
}

// Switched off and on again while the exchange stops answering after the new REGISTER:
// the window answers, switching off during that start works at once, and the end comes.
TEST_F(CapiInTheField, AStalledToggleHoldsNeitherTheWindowNorTheEnd) {
    start();
    ASSERT_TRUE(exchange_->waitFor(CAPI_LISTEN, CAPI_REQ, 0, kLimit)) << program_->errors();
    ASSERT_TRUE(program_->waitForError("watching the lines")) << program_->errors();
    exchange_->configure([](isdnsim::Options& o) { o.stallAfterRegister = true; });
    step(std::string("tool ") + kPower);  // off
    step(std::string("tool ") + kPower);  // on: the driver stops answering after REGISTER
    ASSERT_TRUE(stepsDone()) << program_->errors();
    ASSERT_TRUE(program_->waitFor(kLimit, [&] { return exchange_->registrations() == 2; }))
        << program_->errors();
    step(std::string("tool ") + kPower);  // off during the stalled start
    step(std::string("state ") + kPower);
    ASSERT_TRUE(stepsDone()) << "the window thread does not answer\n" << program_->errors();
    EXPECT_NE(program_->errors().find(std::string("ui-driver: tool ") + kPower + " checked=1"),
              std::string::npos)
        << "switched off at once\n" << program_->errors();
    endsOnTerm();
}

// A manufacturer text with a line feed and a time stamp in it stays inside its own line.
TEST_F(CapiInTheField, DriverTextsCannotForgeLogLines) {
    isdnsim::Options o;
    o.manufacturer = "Evil\n2026.01.01 00:00:00.000 Error: forged line";
    o.serial = "12\r\n345";
    start(o);
    ASSERT_TRUE(exchange_->waitFor(CAPI_LISTEN, CAPI_REQ, 0, kLimit)) << program_->errors();
    ASSERT_TRUE(program_->waitFor(kLimit, [&] {
        return capiLog().find(" Evil 2026.01.01 00:00:00.000 Error: forged line Serial# 12  345 "
                              "using CAPI v2.0 Driver v1.0 using 2 B-channels\n") !=
               std::string::npos;
    })) << capiLog();
    std::istringstream lines(capiLog());
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("2026.01.01 00:00:00.000", 0), 0u) << "a forged line: " << line;
    endsOnTerm();
}

// Switched off, the exchange gone, switched on: the registration box as at start-up, and
// the button shows CAPI off again.
TEST_F(CapiInTheField, OnAgainWithTheExchangeGoneShowsTheRegistrationBox) {
    start();
    ASSERT_TRUE(exchange_->waitFor(CAPI_LISTEN, CAPI_REQ, 0, kLimit)) << program_->errors();
    ASSERT_TRUE(program_->waitForError("watching the lines")) << program_->errors();
    step(std::string("tool ") + kPower);  // off
    ASSERT_TRUE(stepsDone()) << program_->errors();
    exchange_.reset();
    step(std::string("tool ") + kPower);  // on, with nobody to register with
    step(std::string("state ") + kPower);
    ASSERT_TRUE(stepsDone()) << program_->errors();
    // Headless, the program reports its boxes on stderr and takes their default.
    EXPECT_TRUE(program_->waitForError(
        "Orvelin:                Cold not register with CAPI.  Check your CAPI 2.0 installation. "
        "You may be missing the CAPI2032.DLL which is manufacturer supplied with your ISDN "
        "adapter. [OK]"))
        << program_->errors();
    step(std::string("state ") + kPower);
    ASSERT_TRUE(stepsDone()) << program_->errors();
    EXPECT_NE(program_->errors().find(std::string("ui-driver: tool ") + kPower + " checked=1"),
              std::string::npos)
        << program_->errors();
    endsOnTerm();
}

}  // namespace
