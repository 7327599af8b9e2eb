// The service switch against a fake systemctl: what each answer of the manager makes of
// the three operations, which box they show, and which commands they give.
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.h"
#include "tests/support/qt_environment.h"

namespace {

using testing_support::TempDir;

// Which of the three manager operations a case calls.
enum class Op { Install, Disable, Query };

// How the fake answers each command: output, error text, exit status.
struct Answer {
    std::string out;
    std::string err;
    // Exit status of the fake for that command; a negative value makes the arm run "exec sleep 30"
    // instead of printing anything.
    int status = 0;
};

struct ManagerCase {
    const char* name;
    Op op;
    Answer show;  // "show --property=LoadState --value"; status -1: never answers, -2: no program
    Answer change;    // "enable" / "disable"
    Answer enabled;   // "is-enabled"
    // The exact int the operation must return.
    int result;
    std::string caption;  // empty: no box
    std::string text;     // part of the box text
    std::vector<std::string> commands;  // "{unit}" stands for the installed unit file
    // The file is created only when this is set; its path is handed to the manager in every case.
    bool unitFile = false;  // the program's installed unit file exists
    bool booted = true;     // the manager started the machine
};

const Answer kLoaded{"loaded\n", "", 0};
const Answer kMissing{"not-found\n", "", 0};
const Answer kNoBus{"", "Failed to connect to bus: No such file or directory\n", 1};
const Answer kOk{"", "", 0};
const Answer kDenied{"", "Failed to enable unit: Access denied\n", 1};
// The fake logs "$*", its arguments joined by single spaces, so expected commands are written
// without the program name.
const std::string kShow = "show --property=LoadState --value orvelin@alice.service";

// Wraps a string in single quotes for sh; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Builds one arm of the fake's case statement; printf %s prints the text as is, with no escapes
// read from it. For example kOk under "enable|disable|link" gives: enable|disable|link) printf %s
// ''; printf %s '' >&2; exit 0;;
std::string branch(const char* pattern, const Answer& a) {
    if (a.status < 0) return std::string(pattern) + ") exec sleep 30;;\n";
    return std::string(pattern) + ") printf %s " + quoted(a.out) + "; printf %s " + quoted(a.err) +
           " >&2; exit " + std::to_string(a.status) + ";;\n";
}

TEST(ServiceManager, ResultsBoxesAndCommandsFollowTheManagersAnswers) {
    // Fields go in declaration order; an empty {} Answer means no output and status 0, for
    // commands the case does not expect to be given.
    const std::vector<ManagerCase> cases = {
        {"install: enabled", Op::Install, kLoaded, kOk, {}, 0, "", "",
         {kShow, "enable orvelin@alice.service"}},
        {"install: no manager", Op::Install, kNoBus, {}, {}, 1,
         "Could not open Service Control Manager", "Failed to connect to bus", {kShow}},
        {"install: no unit known, none installed", Op::Install, kMissing, {}, {}, 3,
         "Could not create service", "as root: systemctl enable orvelin@alice.service", {kShow}},
        {"install: no unit known, the installed template is linked and the instance enabled",
         Op::Install, kMissing, kOk, {}, 0, "", "",
         {kShow, "link {unit}", "enable orvelin@alice.service"}, true},
        {"install: enabling refused says what to run", Op::Install, kLoaded, kDenied, {}, 4,
         "Could not change service", "Access denied\n\nTo do it by hand, as root: systemctl enable orvelin@alice.service",
         {kShow, "enable orvelin@alice.service"}},
        {"install: linking the installed template refused", Op::Install, kMissing, kDenied, {}, 4,
         "Could not change service", "as root: systemctl link {unit}", {kShow, "link {unit}"},
         true},
        {"install: the manager never answers", Op::Install, {"", "", -1}, {}, {}, 1,
         "Could not open Service Control Manager", "did not answer in time", {kShow}},
        {"disable: disabled", Op::Disable, kLoaded, kOk, {}, 0, "", "",
         {kShow, "disable orvelin@alice.service"}},
        {"disable: no unit is as good as disabled", Op::Disable, kMissing, {}, {}, 0, "", "", {kShow}},
        {"disable: masked unit", Op::Disable, {"masked\n", "", 0}, {}, {}, 4, "Could not open service",
         "masked", {kShow}},
        {"disable: refused, status only", Op::Disable, kLoaded, {"", "", 3}, {}, 5,
         "Could not change service", "ended with status 3", {kShow, "disable orvelin@alice.service"}},
        {"query: disabled ends with 1 yet answers", Op::Query, kLoaded, {}, {"disabled\n", "", 1}, 0,
         "", "", {kShow, "is-enabled orvelin@alice.service"}},
        {"query: enabled for this boot only", Op::Query, kLoaded, {}, {"enabled-runtime\n", "", 0}, 0,
         "", "", {kShow, "is-enabled orvelin@alice.service"}},
        {"query: no manager", Op::Query, kNoBus, {}, {}, 2, "Could not open service manager",
         "Failed to connect to bus", {kShow}},
        {"query: no systemctl at all", Op::Query, {"", "", -2}, {}, {}, 2,
         "Could not open service manager", "No such file", {}},
        {"query: no unit installed is not a failure", Op::Query, kMissing, {}, {}, 0, "", "",
         {kShow}},
        {"query: a machine the manager did not start asks nothing", Op::Query, kNoBus, {}, {}, 0,
         "", "", {}, false, false},
        {"install: a machine the manager did not start says so", Op::Install, kNoBus, {}, {}, 1,
         "Could not open Service Control Manager", "Failed to connect to bus", {kShow}, false,
         false},
        {"query: masked unit", Op::Query, {"masked\n", "", 0}, {}, {}, 2, "Could not open service",
         "masked", {kShow}},
        {"query: no answer text", Op::Query, kLoaded, {},
         {"", "Failed to get unit file state: Access denied\n", 1}, 2, "Could not query service",
         "Access denied", {kShow, "is-enabled orvelin@alice.service"}},
    };
    // A fresh directory per case, so the call log and the unit file start absent.
    for (const ManagerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string calls = dir.file("calls");
        // For status -2 the script is still written and made executable so the chmod check holds,
        // then removed, leaving the manager a path to nothing.
        const std::string fake = dir.file(c.show.status == -2 ? "missing" : "systemctl");
        // Each call appends its arguments to the log and dispatches on the first one; a command
        // outside the three arms ends with status 99.
        std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> " << quoted(calls) << "\ncase \"$1\" in\n"
                            << branch("show", c.show) << branch("enable|disable|link", c.change)
                            << branch("is-enabled", c.enabled) << "esac\nexit 99\n";
        ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
        if (c.show.status == -2) std::remove(fake.c_str());

        const std::string unitFile = dir.file("orvelin@.service");
        if (c.unitFile) std::ofstream(unitFile) << "[Service]\n";
        // Replaces only the first "{unit}" (6 characters) with the unit file path; no expected
        // string holds more than one.
        const auto withUnit = [&](std::string text) {
            const size_t at = text.find("{unit}");
            return at == std::string::npos ? text : text.replace(at, 6, unitFile);
        };

        // The manager is asked under the wait cursor (boxes included), and the cursor
        // shown before comes back.
        const auto waiting = [] {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            return cursor && cursor->shape() == Qt::WaitCursor;
        };
        std::vector<std::pair<std::string, std::string>> boxes;
        // Booted cases pass the existing temp directory, the others a path that is never created.
        // Any negative show status gets a 500 ms timeout so the sleeping fake is given up on
        // quickly.
        platform::ServiceManager manager(
            fake,
            [&](const std::string& text, const std::string& caption) {
                EXPECT_TRUE(waiting()) << "the box came after the wait cursor was gone";
                boxes.emplace_back(text, caption);
            },
            std::chrono::milliseconds(c.show.status < 0 ? 500 : 20000), unitFile,
            c.booted ? dir.path() : dir.file("not-booted"), "orvelin@alice.service");
        // A cursor pushed before the call must be on top again afterwards, so the manager's wait
        // cursor has to be pushed and popped in pairs.
        QGuiApplication::setOverrideCursor(QCursor(Qt::PointingHandCursor));
        const int result = c.op == Op::Install   ? manager.InstallService()
                           : c.op == Op::Disable ? manager.DisableService()
                                                 : manager.QueryServiceAutoStart();
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
        // After popping our own cursor the stack must be empty, proving the manager left no
        // override behind.
        QGuiApplication::restoreOverrideCursor();
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(result, c.result);
        if (c.caption.empty()) {
            // The streamed message is built only when the expectation fails, that is when boxes is
            // non-empty, so front() is valid there.
            EXPECT_TRUE(boxes.empty()) << boxes.front().second << ": " << boxes.front().first;
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].second, c.caption);
            // The expected text only has to appear somewhere in the box text.
            EXPECT_NE(boxes[0].first.find(withUnit(c.text)), std::string::npos) << boxes[0].first;
        }
        std::vector<std::string> given;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) given.push_back(line);
        std::vector<std::string> expected;
        for (const std::string& command : c.commands) expected.push_back(withUnit(command));
        // Order and count both matter: with no systemctl, or on a machine the manager did not
        // start, the log stays empty.
        EXPECT_EQ(given, expected);
    }
}

// Where the unit file stands beside an installed program: the install rules put it
// there, the library directory is how the program knows its prefix.
TEST(ServiceManager, InstalledUnitFileFollowsTheProgramsPrefix) {
    // A library directory ending in lib/orvelin/ maps to lib/systemd/system/orvelin@.service under
    // the same prefix, so /opt/o/lib/orvelin/ gives /opt/o/lib/systemd/system/orvelin@.service.
    // Any other directory gives an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/lib/orvelin/", "/usr/lib/systemd/system/orvelin@.service"},
        {"/opt/o/lib/orvelin/", "/opt/o/lib/systemd/system/orvelin@.service"},
        {"/home/me/build/", ""},
        {"/usr/lib/", ""},
    };
    // The library path is printed on failure to tell the cases apart.
    for (const auto& [library, unit] : cases) EXPECT_EQ(platform::installedUnitFileFor(library), unit) << library;
}

// The service a user switches on is the instance named after that user: the user name
// where systemd takes it as it is, else the user id.
TEST(ServiceManager, TheUsersInstanceIsNamedAfterTheUser) {
    EXPECT_EQ(platform::userServiceUnit("alice"), "orvelin@alice.service");
    EXPECT_EQ(platform::userServiceUnit("1000"), "orvelin@1000.service");
    // The real effective user decides which instance name is expected.
    const struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name;
    // A name made only of ASCII letters, digits, underscore and dot counts as plain; one with a
    // hyphen, such as a-b, falls back to the numeric user id.
    const bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") == std::string::npos;
    if (plain) EXPECT_EQ(platform::serviceInstanceName(), name);
    else EXPECT_EQ(platform::serviceInstanceName(), std::to_string(geteuid()));
    // The argument-free form must build the unit from the same instance name.
    EXPECT_EQ(platform::userServiceUnit(), "orvelin@" + platform::serviceInstanceName() + ".service");
}

}  // namespace
