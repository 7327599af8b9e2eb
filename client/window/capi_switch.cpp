/*
 * Switches CAPI on and off across two threads. enable() gives registration to a job on CapiThread
 * and records its result in a shared Attempt. Unless the start was abandoned, that result goes to
 * the window thread, where registered() runs finishEnable to set up the controllers, the worker
 * and the LISTENs. disable() either abandons a pending Attempt or takes down an On state.
 * realCapiOps binds each step to the CAPI layer, and one CapiThread serves every copy of its
 * `background`.
 */
#include "client/window/capi_switch.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "capi/capi.h"
#include "capi/wire.h"
#include "client/window/capi_job.h"
#include "settings/settings_store.h"

namespace orvelin::client {

namespace {

// CAPI's own thread: runs the driver operations one after the other. At its end it waits
// kCapiReleaseWait for what is queued (a release), then leaves a driver that does not
// answer to itself: the thread owns everything it touches.
class CapiThread {
  public:
    CapiThread() = default;
    CapiThread(const CapiThread&) = delete;
    CapiThread& operator=(const CapiThread&) = delete;
    // closing is set under the lock so that the loop, waiting on the same condition, wakes and
    // sees it. A thread that was never started has nothing to wait for.
    ~CapiThread() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closing = true;
        }
        shared_->changed.notify_all();
        if (!thread_.joinable()) return;
        std::unique_lock lock(shared_->mutex);
        const bool done =
            shared_->changed.wait_for(lock, kCapiReleaseWait, [this] { return shared_->finished; });
        lock.unlock();
        // A thread that ends in time is joined. One that does not is detached: it still holds the
        // shared block through its own shared_ptr, so the mutex and queue outlive this object.
        if (done)
            thread_.join();
        else
            thread_.detach();
    }

    void run(std::function<void()> job) {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
        // The thread starts with the first job and takes its own copy of the shared block.
        if (!thread_.joinable()) thread_ = std::thread(loop, shared_);
        shared_->changed.notify_all();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> jobs;
        bool closing = false;
        bool finished = false;
    };

    static void loop(std::shared_ptr<Shared> shared) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(shared->mutex);
                shared->changed.wait(lock, [&] { return !shared->jobs.empty() || shared->closing; });
                // Closing ends the loop only when the queue is empty, so jobs queued before the
                // end, such as a release, still run.
                if (shared->jobs.empty()) {
                    shared->finished = true;
                    shared->changed.notify_all();
                    return;
                }
                job = std::move(shared->jobs.front());
                shared->jobs.pop_front();
            }
            // A std::exception from a job is logged and the loop goes on, so later jobs still run.
            try {
                job();
            } catch (const std::exception& e) {
                capi::WriteCapiLog(std::string("Error: ") + e.what());
            }
        }
    }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

}  // namespace

bool profileOffersFax(const unsigned char* profile) {
    // CAPI 2.0 profile: controllers u16, B channels u16, global options u32, then the
    // B1, B2 and B3 protocol masks.
    constexpr std::uint32_t kT30 = 1u << 4;
    // The B1, B2 and B3 masks sit at byte offsets 8, 12 and 16; fax needs bit 4 set in all three.
    return (capi::Le32(profile + 8) & kT30) && (capi::Le32(profile + 12) & kT30) &&
           (capi::Le32(profile + 16) & kT30);
}

CapiOps realCapiOps(platform::WindowRef window) {
    CapiOps ops;
    ops.registerApp = [window] { return capi::RegisterCAPI(capi::WindowTarget(window), kCapiBlockLength); };
    ops.release = [] { capi::ReleaseCAPI(); };
    ops.clearConnections = [] { capi::ClearConnectionTable(); };
    ops.controllers = [] { return capi::GetNumberOfControllers(); };
    ops.faxProfile = [](int controller) {
        auto info = capi::RegisteredController(controller);
        return info && profileOffersFax(info->profile.data());
    };
    ops.identity = [](int controller) -> std::optional<ControllerIdentity> {
        auto info = capi::RegisteredController(controller);
        if (!info) return std::nullopt;
        ControllerIdentity id;
        id.manufacturer = info->manufacturer;
        id.serial = info->serial;
        for (int i = 0; i < 4; ++i) id.version[i] = info->version[i];
        id.bChannels = capi::GetNumberOfBChannels(controller);
        // The global options word sits at offset 4 of the profile.
        id.globalOptions = capi::Le32(info->profile.data() + 4);
        return id;
    };
    ops.log = [](const std::string& line) { capi::WriteCapiLog(line); };
    ops.startWorker = [] { return capi::StartCapiWorker(); };
    ops.stopWorker = [] { capi::StopCapiWorker([](std::thread& t) { platform::waitForThread(t); }); };
    ops.listen = [](int controller, std::uint32_t info, std::uint32_t cip) {
        return capi::Listen(unsigned(controller), unsigned(controller), info, cip);
    };
    ops.cipMask = [](int c) { return settings::GetCIPMask(c); };
    ops.infoMask = [](int c) { return settings::GetInfoMask(c); };
    // The predicate never holds, so this waits the full time.
    ops.settle = [](std::chrono::milliseconds ms) { platform::waitUntil([] { return false; }, ms); };
    // Shared by the copies of `background`; when the last one goes, its destructor waits for a
    // queued release.
    auto thread = std::make_shared<CapiThread>();
    ops.background = [thread](std::function<void()> job) { thread->run(std::move(job)); };
    ops.toWindow = [window](std::function<void()> job) {
        auto record = std::make_unique<CapiJob>();
        record->run = std::move(job);
        return window.post(platform::WM_CAPI_REGISTERED, 0, 0, std::move(record));
    };
    return ops;
}

// One start: the registration's answer, and who releases it when the start is abandoned.
struct CapiSwitch::Attempt {
    std::mutex mutex;
    bool abandoned = false;  // switched off (or the switch gone) before the answer came
    bool delivered = false;  // the answer is on its way to the window, which then owns it
    // Written by the background job under the mutex and read afterwards on the window thread.
    int controllers = 0;
};

CapiSwitch::~CapiSwitch() {
    // alive_ is destroyed with the switch, so an answer posted later finds its weak pointer
    // expired.
    if (state_ != State::Off) disable();
}

void CapiSwitch::inBackground(std::function<void()> job) {
    if (ops_.background)
        ops_.background(std::move(job));
    else
        job();
}

bool CapiSwitch::enable() {
    // A second enable while starting or on begins nothing new and only reports whether CAPI is on.
    if (state_ != State::Off) return enabled();
    state_ = State::Starting;
    // Each start gets its own Attempt, so registered() can tell a late answer from an earlier
    // start.
    auto attempt = std::make_shared<Attempt>();
    attempt_ = attempt;
    // The ops are captured by copy, so the job never reads the switch's members. `this` is used
    // only inside `back`, behind the alive check.
    inBackground([this, attempt, alive = std::weak_ptr<bool>(alive_), registerApp = ops_.registerApp,
                  release = ops_.release, toWindow = ops_.toWindow] {
        const int controllers = registerApp();
        bool abandoned;
        {
            std::lock_guard lock(attempt->mutex);
            abandoned = attempt->abandoned;
            // abandoned and delivered are decided together under the lock, so exactly one side
            // releases. If disable() came first, this job releases; otherwise disable() sees
            // delivered and releases.
            attempt->delivered = !abandoned;
            attempt->controllers = controllers;
        }
        if (abandoned) {
            // Only a registration that found controllers is released.
            if (controllers > 0) release();
            return;
        }
        auto back = [this, attempt, alive] {
            if (alive.lock()) registered(attempt);
        };
        if (toWindow)
            toWindow(std::move(back));  // a window that is gone has abandoned the start
        else
            back();
    });
    // True only when the ops ran the whole start at once and it succeeded; otherwise false while
    // the state stays Starting.
    return enabled();
}

void CapiSwitch::registered(const std::shared_ptr<Attempt>& attempt) {
    // A start switched off meanwhile was released by disable().
    if (attempt != attempt_ || state_ != State::Starting) return;
    attempt_.reset();
    const bool on = finishEnable(attempt->controllers);
    if (settled_) settled_(on);
}

bool CapiSwitch::finishEnable(int registeredControllers) {
    // The state stays Off through every early return; On is set only at the end.
    state_ = State::Off;
    // A failed registration has nothing to release.
    if (registeredControllers == 0) return false;
    ops_.clearConnections();
    controllers_ = std::min(ops_.controllers(), kMaxCapiControllers);
    if (controllers_ <= 0) {
        controllers_ = 0;
        inBackground(ops_.release);
        return false;
    }
    for (int c = 1; c <= controllers_; ++c) {
        // Overwritten for each controller, so the last controller decides. It is set even for a
        // controller that has no identity.
        faxCapable_ = ops_.faxProfile(c);
        auto id = ops_.identity ? ops_.identity(c) : std::nullopt;
        if (!id) continue;
        globalOptions_ = id->globalOptions & 0x3F;
        char line[512];
        // snprintf cuts the line at 511 characters.
        std::snprintf(line, sizeof line, "%s Serial# %s using CAPI v%d.%d Driver v%d.%d using %d B-channels",
                      id->manufacturer.c_str(), id->serial.c_str(), id->version[0], id->version[1],
                      id->version[2], id->version[3], id->bChannels);
        if (ops_.log) ops_.log(line);
    }
    // If the worker fails to start, the registration is released and workerStarted_ stays false,
    // so disable() will not stop it.
    if (!ops_.startWorker()) {
        inBackground(ops_.release);
        return false;
    }
    workerStarted_ = true;
    for (int c = 1; c <= controllers_; ++c) {
        const std::uint32_t cip = ops_.cipMask(c);
        // A controller with a zero CIP mask gets no LISTEN.
        if (cip == 0) continue;
        // A failure skips the controller, with a line that says why.
        const unsigned rc = ops_.listen(c, ops_.infoMask(c), cip);
        // A failed LISTEN is only logged; enable still succeeds.
        if (rc != 0 && ops_.log) ops_.log(std::string("Listen error: ") + capi::Decode_Info(rc));
    }
    state_ = State::On;
    return true;
}

void CapiSwitch::disable() {
    if (state_ == State::Starting) {
        // Under the attempt's lock, the start is marked abandoned. It is released here only if the
        // job already delivered a registration that found controllers; otherwise the job releases
        // when it finishes.
        bool release;
        {
            std::lock_guard lock(attempt_->mutex);
            attempt_->abandoned = true;
            release = attempt_->delivered && attempt_->controllers > 0;
        }
        attempt_.reset();
        state_ = State::Off;
        if (release) inBackground(ops_.release);
        return;
    }
    if (state_ != State::On) return;
    for (int c = 1; c <= controllers_; ++c) {
        // Only controllers that have a CIP mask get the empty LISTEN.
        if (ops_.cipMask(c) != 0) ops_.listen(c, 0, 0);
    }
    if (ops_.settle) ops_.settle(kCapiSettle);
    if (workerStarted_) ops_.stopWorker();
    workerStarted_ = false;
    inBackground(ops_.release);
    // Off is set after the release is queued, before it has run on CAPI's thread.
    state_ = State::Off;
}

bool CapiSwitch::toggle() {
    if (state_ != State::Off) {
        disable();
        return false;
    }
    return enable();
}

}  // namespace orvelin::client
