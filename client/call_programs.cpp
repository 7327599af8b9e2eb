/*
 * Builds and runs the programs tied to a call. The placeholder lists give a record's values to the
 * on-call and after-call command lines, makeProgramCommand splits and fills those lines, and
 * CallWorkers runs each launch or fax wait on its own worker thread. Workers are kept by handle in
 * workers_ under mutex_. They post WM_THREAD_DONE or WM_FAX_DONE to the window, and threadDone
 * removes and joins a worker by its handle. stop ends and joins all workers and refuses new ones;
 * a fax worker starts the after-call program as a further worker.
 */
#include "client/call_programs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/message_box.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "settings/settings_store.h"

namespace orvelin::client {

namespace {

// Zero-padded 24-hour text such as "09:05:07".
std::string timeText(const LocalDateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int{t.hour}, int{t.minute}, int{t.second});
    return buf;
}

// Year, month and day as four, two and two digits joined by '-'.
std::string dateText(const LocalDateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", int{t.year}, int{t.month}, int{t.day});
    return buf;
}

// The values both programs are given, first in the order the tokens are tried.
std::vector<platform::Placeholder> callPlaceholders(const TCallRecord& r) {
    // Six shared values; the two lists below append their own values after these.
    return {
        {kPlaceholderCaller, std::string(r.callerNumber.view())},
        {kPlaceholderName, std::string(r.callerName.view())},
        {kPlaceholderCalled, std::string(r.calledNumber.view())},
        {kPlaceholderComment, std::string(r.comment.view())},
        {kPlaceholderTime, timeText(r.arrival)},
        {kPlaceholderDate, dateText(r.arrival)},
    };
}

std::string eventName(std::string_view prefix, std::uint32_t callId) {
    return platform::namedEventName(prefix, static_cast<std::int32_t>(callId));
}

// How often a waiting worker looks at its stop flag.
constexpr std::chrono::milliseconds kStopSlice{100};

}  // namespace

// The line value here is the MSN number that runOnCallProgram was given.
std::vector<platform::Placeholder> placeholdersAtCall(const TCallRecord& r, unsigned lineNumber) {
    std::vector<platform::Placeholder> values = callPlaceholders(r);
    values.insert(values.end(), {
                                    {kPlaceholderLine, std::to_string(lineNumber)},
                                    {kPlaceholderCip, std::to_string(r.cip)},
                                });
    return values;
}

// After the call, the line value is the record's stored MSN index, and reason, file, state and
// count are added.
std::vector<platform::Placeholder> placeholdersAfterCall(const TCallRecord& r) {
    std::vector<platform::Placeholder> values = callPlaceholders(r);
    values.insert(values.end(), {
                                    {kPlaceholderReason, std::to_string(r.reason)},
                                    {kPlaceholderLine, std::to_string(r.msnIndex())},
                                    {kPlaceholderCip, std::to_string(r.cip)},
                                    {kPlaceholderFile, std::string(r.filePath.view())},
                                    {kPlaceholderState, std::to_string(r.state)},
                                    {kPlaceholderCount, std::to_string(r.count)},
                                });
    return values;
}

// The program comes first, then the words. An empty result or an empty first entry gives no argv,
// which launchProgram treats as nothing to run.
std::vector<std::string> ProgramCommand::argv() const {
    std::vector<std::string> out;
    if (!program.empty()) out.push_back(program);
    out.insert(out.end(), words.begin(), words.end());
    if (out.empty() || out.front().empty()) return {};
    return out;
}

ProgramCommand makeProgramCommand(std::string_view program, std::string_view parameters,
                                  const std::vector<platform::Placeholder>& placeholders) {
    ProgramCommand command;
    command.program = std::string(program);
    std::vector<std::string> words = platform::splitCommandLine(parameters);
    // Without placeholders or words the parameters are only split.
    if (placeholders.empty() || words.empty()) {
        command.words = std::move(words);
        return command;
    }
    // Without a program path the first word is the program: never from a caller.
    const std::size_t fixed = program.empty() ? 1 : 0;
    std::vector<std::string> tail(words.begin() + static_cast<std::ptrdiff_t>(fixed), words.end());
    tail = platform::substitutePlaceholders(tail, placeholders, platform::Occurrences::First);
    // Keeps only the fixed word, then puts the substituted words back after it.
    words.resize(fixed);
    words.insert(words.end(), std::make_move_iterator(tail.begin()),
                 std::make_move_iterator(tail.end()));
    command.words = std::move(words);
    return command;
}

// Named per call id, so the launcher of one call waits on its own event only.
std::string waitEventName(std::uint32_t callId) {
    return eventName("OrvelinWait", callId);
}

std::string faxEventName(std::uint32_t callId) {
    return eventName("OrvelinFax", callId);
}

// True means go on: the time ran out or the event was signalled. False means a stop was requested.
// The wait is cut into kStopSlice pieces, so a stop is seen within about 100 ms.
bool waitForNamedEvent(const std::string& name, std::chrono::milliseconds timeout,
                       const platform::StopFlag& stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    auto remaining = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds{0});
    };
    // A failed create leaves no event, and the loop then sleeps out the timeout.
    std::optional<platform::NamedEvent> event = platform::NamedEvent::create(name);
    while (!stop.requested()) {
        const std::chrono::milliseconds left = remaining();
        // A zero timeout returns true on the first pass unless a stop is already requested.
        if (left.count() == 0) return true;
        const std::chrono::milliseconds slice = std::min(left, kStopSlice);
        if (!event) {
            // No event to wait on: the program still waits its time.
            if (stop.waitFor(slice)) return false;
            continue;
        }
        switch (event->wait(slice)) {
            case platform::NamedEvent::WaitResult::Signalled:
                // A stop that arrives together with the signal still counts as a stop.
                return !stop.requested();
            case platform::NamedEvent::WaitResult::TimedOut:
                break;
            case platform::NamedEvent::WaitResult::Error:
                // After an error the event is dropped and the rest of the time is slept out.
                event.reset();
                break;
        }
    }
    return false;
}

// finished is shared with the thread's lambda, so the flag stays valid for both, and start can
// reap a worker whose done message was never handled.
struct CallWorkers::Worker {
    platform::WorkerThread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Each settings hook reads the settings when it is called, not once at construction.
CallWorkers::Hooks CallWorkers::defaultHooks() {
    Hooks h;
    h.options = [] { return settings::GetOptions(); };
    h.onCallRun = [] { return settings::GetOnCallRun(); };
    h.onCallParams = [] { return settings::GetOnCallParams(); };
    h.afterCallRun = [] { return settings::GetAfterCallRun(); };
    h.afterCallParams = [] { return settings::GetAfterCallParams(); };
    h.waitForEvent = waitForNamedEvent;
    h.spawn = [](const std::vector<std::string>& argv) { return platform::spawnProgram(argv); };
    h.print = [](const std::string& path) { return platform::printDocument(path); };
    h.errorBox = [](const std::string& text, const std::string& caption) {
        platform::notifyBox(text, caption, platform::BoxIcon::Error);
    };
    h.programDir = platform::programDirectory();
    return h;
}

namespace {

// Fills the hooks a caller left empty with the defaults.
CallWorkers::Hooks completed(CallWorkers::Hooks h) {
    const CallWorkers::Hooks d = CallWorkers::defaultHooks();
    if (!h.options) h.options = d.options;
    if (!h.onCallRun) h.onCallRun = d.onCallRun;
    if (!h.onCallParams) h.onCallParams = d.onCallParams;
    if (!h.afterCallRun) h.afterCallRun = d.afterCallRun;
    if (!h.afterCallParams) h.afterCallParams = d.afterCallParams;
    if (!h.waitForEvent) h.waitForEvent = d.waitForEvent;
    if (!h.spawn) h.spawn = d.spawn;
    if (!h.print) h.print = d.print;
    if (!h.errorBox) h.errorBox = d.errorBox;
    if (h.programDir.empty()) h.programDir = d.programDir;
    return h;
}

}  // namespace

CallWorkers::CallWorkers(platform::WindowRef window, Hooks hooks)
    : window_(std::move(window)), hooks_(completed(std::move(hooks))) {}

CallWorkers::~CallWorkers() {
    stop();
}

// The caller holds mutex_. Finished workers are moved to out so they can be joined after the lock
// is released.
void CallWorkers::reapFinishedLocked(std::vector<std::unique_ptr<Worker>>& out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->second->finished->load()) {
            out.push_back(std::move(it->second));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

WorkerHandle CallWorkers::start(std::function<void(platform::StopFlag&, WorkerHandle)> body,
                                bool lowestPriority) {
    std::vector<std::unique_ptr<Worker>> finished;  // joined after the lock is left
    WorkerHandle handle = 0;
    Worker* worker = nullptr;
    {
        std::lock_guard lock(mutex_);
        // After stop no worker starts; handle 0 means none was started.
        if (stopped_) return 0;
        // Workers whose done message was lost (window gone) are collected here.
        reapFinishedLocked(finished);
        handle = nextHandle_++;
        auto w = std::make_unique<Worker>();
        auto flag = w->finished;
        // Started suspended and resumed only once it is in workers_, so a done message from a
        // quick body always finds its entry; threadDone waits on the lock until then.
        w->thread = platform::WorkerThread(
            [body = std::move(body), handle, flag](platform::StopFlag& stop) {
                body(stop, handle);
                // Set after the body returns, so joining a reaped worker waits at most for its
                // thread to exit.
                flag->store(true);
            },
            platform::WorkerOptions{.startSuspended = true, .lowestPriority = lowestPriority});
        worker = w.get();
        workers_.emplace(handle, std::move(w));
        worker->thread.resume();
    }
    // Joined outside the lock, since a finishing body may itself call start.
    for (auto& w : finished) w->thread.join();
    return handle;
}

void CallWorkers::threadDone(WorkerHandle handle) {
    std::unique_ptr<Worker> worker;
    {
        std::lock_guard lock(mutex_);
        auto it = workers_.find(handle);
        if (it == workers_.end()) return;
        worker = std::move(it->second);
        workers_.erase(it);
    }
    // The worker may still be leaving (or, for a fax, starting the after-call program,
    // which takes the lock): join outside it.
    worker->thread.join();
}

void CallWorkers::stop() {
    std::map<WorkerHandle, std::unique_ptr<Worker>> all;
    {
        std::lock_guard lock(mutex_);
        // New starts fail from here on; the swap leaves workers_ empty, so a late threadDone finds
        // nothing.
        stopped_ = true;
        all.swap(workers_);
    }
    // Every worker is asked to stop before any is joined, so they wind down together rather than
    // one after another.
    for (auto& [handle, w] : all) w->thread.requestStop();
    for (auto& [handle, w] : all) w->thread.join();
}

std::size_t CallWorkers::workerCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

WorkerHandle CallWorkers::launchProgram(std::uint32_t callId, ProgramCommand command,
                                        std::uint32_t waitMs) {
    // A command with no program gives no worker and handle 0.
    if (command.argv().empty()) return 0;
    return start(
        [this, callId, command = std::move(command), waitMs](platform::StopFlag& stop,
                                                              WorkerHandle self) {
            runLauncher(stop, self, callId, command, waitMs);
        },
        false);
}

void CallWorkers::runLauncher(platform::StopFlag& stop, WorkerHandle self, std::uint32_t callId,
                              const ProgramCommand& command, std::uint32_t waitMs) {
    // A wait cut short by a stop returns without a done message; the finished flag lets a later
    // start reap the worker.
    if (waitMs != 0 &&
        !hooks_.waitForEvent(waitEventName(callId), std::chrono::milliseconds(waitMs), stop))
        return;
    if (stop.requested()) return;
    const platform::SpawnResult started = hooks_.spawn(command.argv());
    // A failed start shows an error box, and the done message is posted either way.
    if (!started.started()) hooks_.errorBox(started.error, "Error launching program");
    window_.post(platform::WM_THREAD_DONE, 0, static_cast<platform::LParam>(self));
}

WorkerHandle CallWorkers::runOnCallProgram(const TCallRecord& record, unsigned lineNumber) {
    const std::optional<std::string> program = hooks_.onCallRun();
    // With no on-call program configured, nothing is launched; otherwise the wait is 0, so it runs
    // at once.
    if (!program) return 0;
    return launchProgram(record.id,
                         makeProgramCommand(*program, hooks_.onCallParams(),
                                            placeholdersAtCall(record, lineNumber)),
                         0);
}

WorkerHandle CallWorkers::runAfterCallProgram(const TCallRecord* record) {
    if (!record) return 0;
    const std::optional<std::string> program = hooks_.afterCallRun();
    if (!program) return 0;
    return launchProgram(record->id,
                         makeProgramCommand(*program, hooks_.afterCallParams(),
                                            placeholdersAfterCall(*record)),
                         0);
}

WorkerHandle CallWorkers::startFaxThread(const TCallRecord& record) {
    // The record is captured by value, so the worker keeps its own copy even if the ring slot
    // changes.
    return start([this, record](platform::StopFlag& stop,
                                WorkerHandle self) { runFax(stop, self, record); },
                 true);
}

void CallWorkers::runFax(platform::StopFlag& stop, WorkerHandle self, TCallRecord record) {
    // Nothing is done when the wait is stopped; a timeout goes on to finish the fax just as a
    // signal does.
    if (!hooks_.waitForEvent(faxEventName(record.id), hooks_.faxWait, stop) || stop.requested())
        return;
    auto done = std::make_unique<FaxDone>();
    done->callId = record.id;
    done->handle = self;
    done->outcome =
        finishFax(std::string(record.filePath.view()), hooks_.options(), hooks_.programDir,
                  hooks_.print, hooks_.errorBox);
    // The local copy takes the fax outcome, so the after-call program sees the final state and
    // file.
    record.setState(done->outcome.state);
    record.filePath.assign(done->outcome.filePath);
    window_.post(platform::WM_FAX_DONE, 0, static_cast<platform::LParam>(self), std::move(done));
    // Starts a further worker through start, which takes mutex_; after stop it starts nothing.
    runAfterCallProgram(&record);
}

}  // namespace orvelin::client
