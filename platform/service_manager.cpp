/*
 * Drives systemctl to switch the user's service instance between starting at boot and not. Each
 * public operation asks openUnit() for the unit's load state under the wait cursor, then runs a
 * verb through change(). Every failure goes through fail(), and the returned number names the step
 * that failed. Every run uses systemctl_ with the limit_ timeout, and no state changes between
 * calls.
 */
#include "platform/service_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/text.h"

namespace platform {

namespace {

// What the manager said about a failed run, for the box.
std::string failureText(const CapturedRun& run, const std::string& program) {
    // The first cause that applies wins: a program that never started gives the spawn error, then
    // a timeout, then the manager's own stderr text. Only a silent failure falls back to the exit
    // status or the signal.
    if (!run.started) return run.error;
    if (run.timedOut) return program + " did not answer in time";
    const std::string said = trimmedBlanks(run.err);
    if (!said.empty()) return said;
    if (WIFEXITED(run.status)) return program + " ended with status " + std::to_string(WEXITSTATUS(run.status));
    return program + " was ended by signal " + std::to_string(WTERMSIG(run.status));
}

// Overrides the cursor for its scope and restores it on destruction, but only when the running
// application is a QGuiApplication, so headless runs touch no cursor. Copying is deleted so the
// restore happens once.
class WaitCursor {
  public:
    WaitCursor() : shown_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (shown_) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~WaitCursor() {
        if (shown_) QGuiApplication::restoreOverrideCursor();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

  private:
    bool shown_;
};

}  // namespace

std::string systemctlProgram() {
    const char* v = std::getenv("ORVELIN_SYSTEMCTL");
    // An empty ORVELIN_SYSTEMCTL counts as unset.
    return v && *v ? v : "systemctl";
}

std::string serviceManagerBootMarker() {
    const char* v = std::getenv("ORVELIN_SYSTEMCTL");
    // No marker when another program stands in for systemctl, so QueryServiceAutoStart() asks it
    // even on a machine systemd did not boot.
    return v && *v ? std::string() : std::string("/run/systemd/system");
}

std::string serviceInstanceName() {
    const uid_t uid = geteuid();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
        const std::string name = found->pw_name;
        // Unit names take these as they are; anything else would need systemd's escaping.
        const bool plain = !name.empty() && name.size() <= 64 &&
                           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                  "0123456789_.") == std::string::npos;
        if (plain) return name;
    }
    // Reached when the lookup fails or the name is empty, longer than 64 bytes or holds any other
    // character. For example, uid 1000 named "j-doe" gives "1000".
    return std::to_string(uid);
}

std::string userServiceUnit(const std::string& instance) {
    return "orvelin@" + instance + ".service";
}

std::string installedUnitFile() {
    return installedUnitFileFor(libraryDirectory());
}

std::string installedUnitFileFor(const std::string& library) {
    constexpr std::string_view installed = "/lib/orvelin/";
    // Only a library directory ending in "/lib/orvelin/", trailing slash included, counts as
    // installed. "/usr/lib/orvelin/" loses "orvelin/" and gives
    // "/usr/lib/systemd/system/orvelin@.service"; any other directory gives an empty path.
    if (library.size() < installed.size() ||
        library.compare(library.size() - installed.size(), installed.size(), installed) != 0)
        return {};
    return library.substr(0, library.size() - std::string_view("orvelin/").size()) +
           "systemd/system/" + kServiceTemplate;
}

ServiceManager::ServiceManager(std::string systemctl, Box box, std::chrono::milliseconds limit,
                               std::string unitFile, std::string bootMarker, std::string unit)
    : systemctl_(std::move(systemctl)), box_(std::move(box)), limit_(limit),
      unitFile_(std::move(unitFile)), bootMarker_(std::move(bootMarker)), unit_(std::move(unit)) {}

void ServiceManager::fail(const std::string& text, const char* caption) const {
    if (box_) box_(text, caption);
    else messageBox(text, caption, BoxButtons::Ok, BoxIcon::Error);
}

ServiceManager::Unit ServiceManager::openUnit(std::string& why) {
    const CapturedRun run =
        runCaptured({systemctl_, "show", "--property=LoadState", "--value", unit_}, limit_);
    // Only a nonzero exit counts as no manager; the load state text then decides between the other
    // three outcomes.
    if (!run.exitedWith(0)) {
        why = failureText(run, systemctl_);
        return Unit::NoManager;
    }
    const std::string state = trimmedBlanks(run.out);
    if (state == "loaded") return Unit::Loaded;
    if (state == "not-found") {
        why = "Unit " + unit_ + " not found.";
        return Unit::Missing;
    }
    // Any other state is quoted, cut to 64 bytes so an odd answer cannot flood the box.
    why = "Unit " + unit_ + " cannot be used (load state \"" +
          state.substr(0, 64) + "\").";
    return Unit::Unusable;
}

bool ServiceManager::change(const char* verb, const std::string& unit) {
    const CapturedRun run = runCaptured({systemctl_, verb, unit}, limit_);
    // On failure the box adds the command to run as root by hand, with the same verb and unit.
    if (run.exitedWith(0)) return true;
    // Most often the rights are missing: the user can do it by hand.
    fail(failureText(run, systemctl_) + "\n\nTo do it by hand, as root: systemctl " + verb +
             " " + unit,
         "Could not change service");
    return false;
}

int ServiceManager::InstallService() {
    WaitCursor wait;
    std::string why;
    switch (openUnit(why)) {
        case Unit::NoManager:
            fail(why, "Could not open Service Control Manager");
            return 1;
        case Unit::Unusable:
            fail(why, "Could not open service");
            return 2;
        case Unit::Missing:
            // A unit the manager does not know can only be linked from a readable installed
            // template file. Without one, the box says how to install and enable it by hand.
            if (unitFile_.empty() || access(unitFile_.c_str(), R_OK) != 0) {
                fail(why + " Install the program (cmake --install, or the Debian package), "
                           "then, as root: systemctl enable " + unit_,
                     "Could not create service");
                return 3;
            }
            // A template cannot be enabled by its path: linked first, its instance is known.
            if (!change("link", unitFile_)) return 4;
            break;
        case Unit::Loaded:
            break;
    }
    if (!change("enable", unit_)) return 4;
    return 0;
}

int ServiceManager::DisableService() {
    WaitCursor wait;
    std::string why;
    switch (openUnit(why)) {
        case Unit::NoManager:
            fail(why, "Could not open Service Control Manager");
            return 1;
        case Unit::Missing:
            return 0;  // nothing starts it at boot
        case Unit::Unusable:
            fail(why, "Could not open service");
            return 4;
        case Unit::Loaded:
            break;
    }
    // Only a loaded unit is disabled; a failure here returns 5, unlike InstallService()'s 4.
    if (!change("disable", unit_)) return 5;
    return 0;
}

int ServiceManager::QueryServiceAutoStart() {
    // The query runs before every options dialog: a machine the manager did not start
    // (another init, a container) is a plain "does not start at boot", not a box each time.
    struct stat st {};
    // A set marker that is missing or is not a directory means the manager did not start this
    // machine. That is answered as 0 before any cursor or systemctl run.
    if (!bootMarker_.empty() && (stat(bootMarker_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return 0;
    WaitCursor wait;
    std::string why;
    switch (openUnit(why)) {
        case Unit::NoManager:
            fail(why, "Could not open service manager");
            return 2;
        case Unit::Missing:
            return 0;  // not installed, so it does not start at boot
        case Unit::Unusable:
            fail(why, "Could not open service");
            return 2;
        case Unit::Loaded:
            break;
    }
    // is-enabled ends with 1 for a unit that is not enabled: its answer is the text.
    const CapturedRun run = runCaptured({systemctl_, "is-enabled", unit_}, limit_);
    // The exit status is not checked. A run that did not start or timed out leaves the text empty,
    // which fails below.
    const std::string state = run.started && !run.timedOut ? trimmedBlanks(run.out) : std::string();
    if (state.empty() || state.find('\n') != std::string::npos) {
        fail(failureText(run, systemctl_), "Could not query service");
        return 2;
    }
    // Only the exact answer "enabled" counts as starting at boot; any other single-line answer
    // gives 0.
    return state == "enabled" ? 1 : 0;
}

}  // namespace platform
