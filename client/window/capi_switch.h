// Switching CAPI on and off for the client window: registration, the controllers'
// profiles (fax capability), the CAPI worker and the LISTEN requests, in the order
// the driver needs them.
//
// Enable:  register (which reads every controller's profile and identity) off the window
//          thread -> back on the window thread: clear the connection table -> count
//          controllers -> log each controller's identity and take its fax bits -> start
//          the worker -> LISTEN on each controller with a CIP mask. Nothing after the
//          registration asks the driver anything.
// Disable: LISTEN with empty masks -> settle (serving sends) -> stop the worker ->
//          release off the window thread. The worker is stopped before the release because
//          a released remote driver leaves it waiting on a dead socket; its join keeps
//          serving the window's sent messages, so a worker blocked in a synchronous send
//          finishes.
// A driver that stops answering holds only CAPI's own thread: switching off during a start
// abandons it, and that thread releases the registration should it still come.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_window.h"

namespace orvelin::client {

// What the registration learnt of one controller.
struct ControllerIdentity {
    std::string manufacturer;
    std::string serial;
    std::array<int, 4> version{};  // CAPI major, minor, driver major, minor
    int bChannels = 0;
    std::uint32_t globalOptions = 0;
};

// What the switch does to the driver; realCapiOps() binds the CAPI layer, tests a fake.
struct CapiOps {
    // Registers with the window as message target; the number of controllers, 0 on failure.
    // Runs on `background`.
    std::function<int()> registerApp;
    // Runs on `background`.
    std::function<void()> release;
    std::function<void()> clearConnections;
    std::function<int()> controllers;
    // The controller's profile offers T.30 fax group 3 (bit 4) on B1, B2 and B3.
    std::function<bool(int controller)> faxProfile;
    // Optional: the controller as the registration read it (no driver call).
    std::function<std::optional<ControllerIdentity>(int controller)> identity;
    // Optional: a line for the CAPI log.
    std::function<void(const std::string&)> log;
    std::function<bool()> startWorker;
    // Stops and joins the worker; the join keeps serving sent messages.
    std::function<void()> stopWorker;
    std::function<unsigned(int controller, std::uint32_t infoMask, std::uint32_t cipMask)> listen;
    std::function<std::uint32_t(int controller)> cipMask;
    std::function<std::uint32_t(int controller)> infoMask;
    // The settling wait after the empty LISTENs; serves sent messages meanwhile.
    std::function<void(std::chrono::milliseconds)> settle;
    // Optional: runs a job off the window thread, one job at a time in the order given.
    // Empty: at once on the calling thread.
    std::function<void(std::function<void()>)> background;
    // Optional: hands a job to the window thread (a posted message); false when the window
    // is gone. Empty: runs it at once, which only suits an empty `background`.
    std::function<bool(std::function<void()>)> toWindow;
};

inline constexpr unsigned kCapiBlockLength = 2048;
inline constexpr std::chrono::milliseconds kCapiSettle{1000};
// CAPI numbers controllers 1 to 127.
inline constexpr int kMaxCapiControllers = 127;
// How long the end of the program waits for a release still running on CAPI's own thread.
inline constexpr std::chrono::milliseconds kCapiReleaseWait{2000};

// The CAPI layer behind the ops, delivering to `window`: the driver operations on a thread
// of their own, their results posted to the window as WM_CAPI_REGISTERED.
CapiOps realCapiOps(platform::WindowRef window);

// Bit 4 of each of the B1, B2 and B3 protocol masks of a 64-byte CAPI profile.
bool profileOffersFax(const unsigned char* profile64);

class CapiSwitch {
  public:
    enum class State { Off, Starting, On };

    explicit CapiSwitch(CapiOps ops) : ops_(std::move(ops)) {}
    // Disables when still enabled.
    ~CapiSwitch();
    CapiSwitch(const CapiSwitch&) = delete;
    CapiSwitch& operator=(const CapiSwitch&) = delete;

    // Starts switching on; true when CAPI is on at return (only when the ops run the
    // registration at once). A failed step after registration releases again, so a failed
    // enable leaves nothing registered. `onSettled` hears how every start ends.
    bool enable();
    // Off at once, also during a start.
    void disable();
    // Disable when on or starting, else enable; returns whether CAPI is on.
    bool toggle();
    // Runs when a start has ended, on the window thread: true when CAPI is on.
    void onSettled(std::function<void(bool on)> settled) { settled_ = std::move(settled); }

    State state() const { return state_; }
    bool enabled() const { return state_ == State::On; }
    bool starting() const { return state_ == State::Starting; }
    // Set by enable: the last controller's profile decides.
    bool faxCapable() const { return faxCapable_; }
    int controllerCount() const { return controllers_; }
    // The low six bits of the global options of the last controller's profile.
    std::uint32_t globalOptions() const { return globalOptions_; }

  private:
    struct Attempt;
    void registered(const std::shared_ptr<Attempt>& attempt);
    bool finishEnable(int controllers);
    void inBackground(std::function<void()> job);

    CapiOps ops_;
    State state_ = State::Off;
    std::shared_ptr<Attempt> attempt_;
    // Expired once the switch is gone: an answer that arrives later finds nothing to finish.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::function<void(bool)> settled_;
    bool faxCapable_ = false;
    bool workerStarted_ = false;
    int controllers_ = 0;
    std::uint32_t globalOptions_ = 0;
};

}  // namespace orvelin::client
