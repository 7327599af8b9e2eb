// The main frame offscreen around a real client window (CAPI faked): the tray's states and
// clicks, hiding on close and minimise, the line selector's lock, the two-state button,
// the gadgets and menus, and screenshots under a virtual X server.
//
// Longer than our usual 800 lines on purpose: each test needs the whole frame around a real
// client window, which the one fixture builds; split, each part would copy it.
#include <gtest/gtest.h>

#include <QWindow>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSessionManager>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "client/popup_text.h"
#include "client/window/call_list_view.h"
#include "client/window/client_window.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "settings/option_bits.h"
#include "settings/settings_store.h"
#include "shell/frame_pictures.h"
#include "shell/main_frame.h"
#include "shell/popup_banner.h"
#include "shell/tool_bar.h"
#include "shell/tray_icon.h"
#include "tests/client/test_dir.h"
#include "tests/shell/fake_tray.h"
#include "tests/support/qt_environment.h"
#include "tests/tessaly/screenshots.h"

namespace orvelin::shell {
namespace {

using client::ClientWindow;

// Builds CAPI operations that reach no controller. Registering sets the flag the fixture watches
// and returns 1, and release clears it, so a test reads registered_ to see whether the client
// switched CAPI on or off. Every other operation answers with a constant: one controller, no fax
// profile, a started worker and a listen result of 0.
client::CapiOps fakeCapi(bool* registered) {
    client::CapiOps o;
    o.registerApp = [registered] {
        *registered = true;
        return 1;
    };
    o.release = [registered] { *registered = false; };
    o.clearConnections = [] {};
    o.controllers = [] { return 1; };
    o.faxProfile = [](int) { return false; };
    o.startWorker = [] { return true; };
    o.stopWorker = [] {};
    o.listen = [](int, std::uint32_t, std::uint32_t) { return 0u; };
    o.cipMask = [](int) { return 0x1FFF03FFu; };
    o.infoMask = [](int) { return 0u; };
    o.settle = [](std::chrono::milliseconds) {};
    return o;
}

// Keeps a quit sent in a test from reaching the application, which would end every later
// event loop of the test binary. Installed before the frame, it runs after the frame's filter.
class QuitSwallower : public QObject {
  protected:
    // Returning true for a Quit event alone drops it. Every other event goes on to its receiver
    // untouched.
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Quit; }
};

// Builds one whole frame around a real client window for each test. It writes the settings hive
// and the login session record into a fresh directory, then creates the frame with a fake tray, a
// manual clock and sinks that collect trace lines, box texts and opened addresses. Only after that
// does it create the client on the frame's hooks. Tests move time only through clock_, so every
// timer-driven step of the frame happens at a known advance.
class MainFrameTest : public testing::Test {
  protected:
    void SetUp() override {
        // Installed before the frame exists, so, as the comment on QuitSwallower says, the frame's
        // own filter still sees a Quit first.
        qApp->installEventFilter(&quitSwallower_);
        // Headless boxes do not block. Their text goes to the sink on the next line, and the tests
        // below rely on them answering "No".
        platform::setMessageBoxMode(platform::BoxMode::Headless);
        platform::setMessageLogSink([this](const std::string& line) { boxes_.push_back(line); });
        setenv("ORVELIN_HOME", (dir_.path().string() + "/").c_str(), 1);
        std::ofstream(dir_ / "orvelin.reg")
            << "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN]\n\"HostPort\"=dword:00000000\n"
               "\"Options\"=dword:00000011\n\"Pass0\"=\"all\"\n\"Pass2\"=\"two\"\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN\\MSN\\Numbers]\n\"MSN1\"=\"456\"\n";

        // The raw pointer is taken before the unique_ptr moves into the config. Tests use tray_
        // only while frame_ lives.
        auto tray = std::make_unique<FakeTray>();
        tray_ = tray.get();
        MainFrameConfig fc;
        fc.programDir = dir_.path().string() + "/";
        fc.trayHost = std::move(tray);
        fc.trace = [this](const std::string& line) { trace_.push_back(line); };
        fc.clock = &clock_;
        // The session record must exist with ACTIVE=1 before the frame is built on this directory
        // and id. ASwitchToAnotherUserHidesTheWindow later rewrites it.
        std::filesystem::create_directories(dir_ / "sessions");
        writeSession("1");
        fc.sessionsDirectory = (dir_ / "sessions").string();
        fc.sessionId = "c7";
        // realDialog_ is set in the MainFrameDialogTest constructor, which runs before SetUp, so
        // that subclass leaves ask unset and gets the real password dialog. Otherwise each ask is
        // counted and answered with answer_, where std::nullopt plays the part of Cancel.
        if (!realDialog_)
            fc.lineLock.ask = [this](int) {
                ++asked_;
                return answer_;
            };
        // Each address is recorded and reported as opened, so no browser starts and
        // WebPageOpensTheShortcutsAddressOnly can check exactly what was passed on.
        fc.openUrl = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        frame_ = std::make_unique<MainFrame>(std::move(fc));

        client::ClientWindowConfig cc;
        cc.programDir = dir_.path().string() + "/";
        cc.libraryDir = dir_.path().string();  // no settings library here
        cc.hostPort = [] { return 0u; };
        // Each call builds operations that point at registered_, so the flag follows whichever set
        // of operations the client holds.
        cc.capiOps = [this](platform::WindowRef) { return fakeCapi(&registered_); };
        cc.frame = frame_->hooks();
        // The client is a child of the frame, yet TearDown deletes it explicitly, after detaching
        // it and before the frame goes.
        client_ = new ClientWindow(std::move(cc), frame_.get());
        // The frame learns its client before either window is set up, and the frame is set up
        // before the client.
        frame_->setClient(client_);
        frame_->setupWindow();
        client_->setupWindow();
        // Setup must leave CAPI on. The tray and title cases below start from that enabled state.
        ASSERT_TRUE(client_->capiEnabled());
    }

    // Undoes SetUp in reverse: the client is cleaned up before the frame, and detached before it
    // is deleted. The sink is cleared because its lambda captures this fixture, which is about to
    // go.
    void TearDown() override {
        client_->cleanupWindow();
        frame_->cleanupWindow();
        frame_->detachClient();
        delete client_;
        frame_.reset();
        platform::setMessageLogSink(nullptr);
        unsetenv("ORVELIN_HOME");
    }

    // The login manager's record of the test's session, replaced as the manager does.
    void writeSession(const char* active) {
        // Writes to a hidden temporary file and renames it over "c7", so a reader of the directory
        // sees either the old record or the new one, never half of one. Changing ACTIVE between 1
        // and 0 is what drives the frame's user-change handling.
        std::ofstream(dir_ / "sessions" / ".c7.tmp") << "# This is private data.\nUID=1000\nACTIVE="
                                                     << active << "\nSTATE=active\n";
        std::filesystem::rename(dir_ / "sessions" / ".c7.tmp", dir_ / "sessions" / "c7");
    }

    bool traced(const std::string& line) const {
        // Compares whole lines, so a trace line only matches if it is exactly this text.
        return std::find(trace_.begin(), trace_.end(), line) != trace_.end();
    }

    // A call in the ring that the list shows only once it is rebuilt.
    void addUnlistedCall(const char* from, const char* name, client::CallState state,
                         const char* comment = "") {
        // takeNew gives a fresh record in the history ring. The list view is not rebuilt here, so
        // listedRows() stays the same until a refresh, which is what lets tests see whether some
        // event refreshed the list.
        client::TCallRecord& r = client_->history().ring().takeNew(
            client::makeArrivalTime(std::chrono::system_clock::now()), {}, dir_.path());
        r.callerNumber.assign(from);
        r.callerName.assign(name);
        r.comment.assign(comment);
        r.calledNumber.assign("456");
        r.setMsnIndex(0);
        r.setState(state);
    }
    // Counts the rows the list shows, not the records in the ring.
    std::size_t listedRows() const { return client_->history().list().rows().size(); }

    // Showing is asynchronous, so the helper waits up to five seconds. A failed ASSERT only
    // returns from this helper, and the calling test goes on.
    void showByTray() {
        frame_->EvTrayNotify(platform::TrayClick::Left);
        ASSERT_TRUE(QTest::qWaitFor([&] { return frame_->isVisible(); }, 5000));
    }

    QuitSwallower quitSwallower_;
    bool realDialog_ = false;
    test::TestDir dir_;
    platform::ManualClock clock_;
    // Points into the tray owned by frame_; valid between SetUp and frame_.reset().
    FakeTray* tray_ = nullptr;
    std::vector<std::string> trace_, boxes_, opened_;
    // Stays std::nullopt unless a test sets it, so an unset answer acts as Cancel.
    std::optional<std::string> answer_;
    int asked_ = 0;
    bool registered_ = false;
    std::unique_ptr<MainFrame> frame_;
    ClientWindow* client_ = nullptr;
};

// Checks that the icon is placed with the tooltip on start, then the tray picture, title and CAPI
// button for each enabled/blink state. It then switches CAPI through the tool button and checks
// that the icon comes back on the retry timer after the panel returns.
TEST_F(MainFrameTest, TrayShowsTheStateAndTheRetryPlacesItWhenATrayAppears) {
    ASSERT_TRUE(frame_->trayPlaced());
    EXPECT_TRUE(tray_->shown);
    EXPECT_EQ(tray_->lastTip, "Orvelin");
    // The log names the window by its window-system handle: no heap address in the log.
    char added[96];
    // %#8lx prints the handle with a 0x prefix, padded to eight characters. For example, 0x2a
    // prints as four spaces followed by "0x2a". rfind(added, 0) == 0 then accepts any trace line
    // that starts with this text.
    std::snprintf(added, sizeof added, "In TrayMessage: res=TRUE hDlg=%#8lx dwMessage=       0 ",
                  static_cast<unsigned long>(frame_->winId()));
    EXPECT_TRUE(std::any_of(trace_.begin(), trace_.end(),
                            [&](const std::string& l) { return l.rfind(added, 0) == 0; }))
        << added;
    struct Case {
        bool enabled, blink;
        TrayPicture picture;
        const char* title;
    };
    // A disabled CAPI shows CapiOff whether or not it blinks, and blinking shows Message only
    // while enabled. The last row checks that the picture returns to LinesOn after the disabled
    // states.
    const Case cases[] = {
        {true, false, TrayPicture::LinesOn, "Orvelin"},
        {true, true, TrayPicture::Message, "Orvelin"},
        {false, true, TrayPicture::CapiOff, "Orvelin (disabled)"},
        {false, false, TrayPicture::CapiOff, "Orvelin (disabled)"},
        {true, false, TrayPicture::LinesOn, "Orvelin"},
    };
    for (const Case& c : cases) {
        frame_->UpdateTrayState(c.enabled, c.blink);
        EXPECT_EQ(frame_->tray()->picture(), c.picture) << c.enabled << c.blink;
        EXPECT_EQ(frame_->windowTitle(), c.title);
        // The button is checked while CAPI is off, so it must show the opposite of enabled.
        EXPECT_EQ(frame_->toolBar().button(client::CM_CAPI_ON_OFF)->isChecked(), !c.enabled);
    }

    // The tool button goes through the client, which reports back.
    frame_->toolBar().button(client::CM_CAPI_ON_OFF)->trigger();
    EXPECT_FALSE(registered_);
    EXPECT_EQ(frame_->windowTitle(), "Orvelin (disabled)");
    EXPECT_EQ(frame_->tray()->picture(), TrayPicture::CapiOff);
    frame_->toolBar().button(client::CM_CAPI_ON_OFF)->trigger();
    EXPECT_TRUE(registered_);
    EXPECT_FALSE(frame_->toolBar().button(client::CM_CAPI_ON_OFF)->isChecked());

    // The panel goes away and comes back: the icon returns within one retry period.
    tray_->present = false;
    tray_->shown = false;
    clock_.advance(kTrayRetryMs);
    EXPECT_FALSE(frame_->trayPlaced());
    tray_->present = true;
    // The retry runs once per whole kTrayRetryMs of the manual clock. One millisecond short of the
    // period leaves the icon off, and the final millisecond places it.
    clock_.advance(kTrayRetryMs - 1);
    EXPECT_FALSE(tray_->shown);
    clock_.advance(1);
    EXPECT_TRUE(tray_->shown);
    EXPECT_TRUE(frame_->trayPlaced());
}

TEST_F(MainFrameTest, TrayClicksShowAndHideButNotWhileADialogIsOpen) {
    EXPECT_FALSE(frame_->isVisible()) << "the window starts hidden";
    // A 20 ms blink timer makes the tray show Message, as a call that came in while the window was
    // hidden would.
    client_->setTimer(client::kBlinkTimer, 20);  // a message came in meanwhile
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame_->tray()->picture() == TrayPicture::Message; }, 5000));
    showByTray();
    EXPECT_TRUE(client_->windowShown());
    // The client stops the blinking once it is restored.
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame_->tray()->picture() == TrayPicture::LinesOn; }, 5000));
    // Waits another 100 ms to make sure the blinking does not come back after the restore.
    QTest::qWait(100);
    EXPECT_EQ(frame_->tray()->picture(), TrayPicture::LinesOn);

    frame_->EvTrayNotify(platform::TrayClick::Right);
    frame_->EvTrayNotify(platform::TrayClick::Other);
    EXPECT_TRUE(frame_->isVisible()) << "only the left button shows and hides";
    frame_->EvTrayNotify(platform::TrayClick::Left);
    EXPECT_FALSE(frame_->isVisible());
    EXPECT_FALSE(client_->windowShown());

    // While a dialog of the client is open the tray does nothing, menu included.
    bool checked = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(client_->modalDialogActive());
        frame_->EvTrayNotify(platform::TrayClick::Left);
        EXPECT_FALSE(frame_->isVisible());
        // With a dialog open, the tray menu must close itself again within two seconds.
        frame_->trayMenu().popup(QPoint(50, 50));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !frame_->trayMenu().isVisible(); }, 2000));
        checked = true;
        dialog->reject();
    });
    frame_->command(client::CM_CALLER_LIST);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(client_->modalDialogActive());

    // The menu is there while the window is hidden, and cancels itself while it is shown.
    frame_->trayMenu().popup(QPoint(50, 50));
    QTest::qWait(50);
    EXPECT_TRUE(frame_->trayMenu().isVisible());
    frame_->trayMenu().close();
    showByTray();
    frame_->trayMenu().popup(QPoint(50, 50));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frame_->trayMenu().isVisible(); }, 2000));
}

// The session manager's request to end the session, then either the program's quit (the
// session ends) or nothing (the end was called off). Either way the end message clears
// the shutting-down state, and the first click afterwards refreshes the list. Both come
// as the application's own signals, as a real session end brings them.
TEST_F(MainFrameTest, EndOfSessionEndsOrIsCalledOffAndTheFirstClickRefreshes) {
    // The application object owns its session manager; without one the signal below cannot be
    // sent.
    auto* manager = qApp->findChild<QSessionManager*>();
    ASSERT_NE(manager, nullptr) << "the application has no session manager";
    struct Case {
        const char* name;
        bool quits;
        const char* endLine;
    };
    // Both cases expect the end message after kSessionEndSettleMs, each with its own trace line.
    // They differ only in whether aboutToQuit comes before it.
    const Case cases[] = {
        {"called off", false, "EV_ENDSESSION proceeding and  logging off 1"},
        {"ending", true, "EV_ENDSESSION ending and  logging off 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        boxes_.clear();
        // Each case starts hidden, with the list rebuilt from the ring, so "before" counts every
        // earlier record. The one call added next stays unlisted.
        frame_->hide();
        client_->setWindowShown(false);
        client_->ref().send(platform::WM_REFRESH_LIST);
        const std::size_t before = listedRows();
        addUnlistedCall("0301234", "", client::CallState::Shown);
        Q_EMIT qApp->commitDataRequest(*manager);
        EXPECT_TRUE(traced("EV_QUERYENDSESSION"));
        EXPECT_TRUE(frame_->shuttingDown());
        if (c.quits) {
            // aboutToQuit is a signal and so can be invoked by name. DirectConnection emits it at
            // once, as a quitting application would.
            ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
        }
        // One millisecond before the settle period ends, a quit has already cleared the
        // shutting-down state. A called-off end is still shutting down until the full period has
        // passed.
        clock_.advance(kSessionEndSettleMs - 1);
        EXPECT_EQ(frame_->shuttingDown(), !c.quits);
        clock_.advance(1);
        EXPECT_FALSE(frame_->shuttingDown());
        EXPECT_EQ(std::count(trace_.begin(), trace_.end(), std::string(c.endLine)), 1);
        EXPECT_EQ(std::count(trace_.begin(), trace_.end(), std::string("EV_ENDSESSION LogOff")), 1);
        // A second full period must not send the end message again.
        clock_.advance(kSessionEndSettleMs);
        EXPECT_EQ(std::count(trace_.begin(), trace_.end(), std::string("EV_ENDSESSION LogOff")), 1)
            << "one end message per request";

        // The end of the session leaves the added call unlisted until the tray is clicked.
        EXPECT_EQ(listedRows(), before);
        frame_->EvTrayNotify(platform::TrayClick::Left);
        EXPECT_EQ(listedRows(), before + 1) << "refreshed before the window shows";
        EXPECT_TRUE(frame_->isVisible());
        addUnlistedCall("0305678", "", client::CallState::Shown);
        // The next two clicks hide and show the window again. The second unlisted call must stay
        // out of the list, because only the first click after the session refreshes.
        frame_->EvTrayNotify(platform::TrayClick::Left);
        frame_->EvTrayNotify(platform::TrayClick::Left);
        QTest::qWait(20);
        EXPECT_EQ(listedRows(), before + 1) << "only the first click after the session refreshes";

        // With the shutting-down state cleared, Exit asks again (headless: "No").
        frame_->command(CM_EXIT);
        EXPECT_FALSE(frame_->exiting());
        EXPECT_NE(std::find_if(boxes_.begin(), boxes_.end(),
                               [](const std::string& b) {
                                   return b.find("Are you sure you want to quit?") != std::string::npos;
                               }),
                  boxes_.end());
    }
}

// The desktop's own changes: the locale (refreshes the list), fonts and colours (no
// section), and the window system's commands other than close and minimise.
TEST_F(MainFrameTest, DesktopChangesAndOtherSystemCommandsAreTraced) {
    showByTray();
    const std::size_t before = listedRows();
    addUnlistedCall("0301234", "", client::CallState::Shown);
    const QFont font = QApplication::font();
    // Each case names the change, the trace line it must leave and whether it rebuilds the list.
    // Locale and font changes go through the application; maximise, restore, move and size go
    // through the window system.
    const struct {
        const char* name;
        std::function<void()> change;
        const char* line;
        bool refreshes;
    } cases[] = {
        {"locale", [&] { QEvent e(QEvent::LocaleChange); QApplication::sendEvent(frame_.get(), &e); },
         "WinIniChange intl", true},
        {"font", [&] {
             QFont other = font;
             other.setPointSize(font.pointSize() + 3);
             QApplication::setFont(other);
         }, "WinIniChange empty", false},
        {"maximise", [&] { frame_->showMaximized(); }, "EV_SYSCOMMAND other", false},
        {"restore", [&] { frame_->showNormal(); }, "EV_SYSCOMMAND other", false},
        // As the window system moves and sizes the frame.
        {"move", [&] { frame_->windowHandle()->setPosition(frame_->windowHandle()->position() + QPoint(7, 5)); },
         "EV_SYSCOMMAND other", false},
        {"size", [&] { frame_->windowHandle()->resize(frame_->windowHandle()->size() + QSize(9, 3)); },
         "EV_SYSCOMMAND other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        const std::size_t rows = listedRows();
        c.change();
        QTest::qWait(20);
        EXPECT_TRUE(traced(c.line));
        EXPECT_FALSE(traced("EV_SYSCOMMAND SC_CLOSE or SC_MINIMIZE"));
        // The call added before the loop is listed only by a refreshing change, so that case
        // expects before + 1. The other cases must keep the row count they started with.
        if (c.refreshes) EXPECT_EQ(listedRows(), before + 1);
        else EXPECT_EQ(listedRows(), rows);
    }
    // Restores the application font so later tests lay out with the usual metrics.
    QApplication::setFont(font);
    // The frame's own placing is no system command.
    trace_.clear();
    // Moving and resizing through the widget itself must not be traced as a system command, unlike
    // the moves made on its window handle above.
    frame_->move(frame_->pos() + QPoint(3, 3));
    frame_->resize(frame_->size() + QSize(4, 4));
    QTest::qWait(20);
    EXPECT_FALSE(traced("EV_SYSCOMMAND other"));
    // The frame's own return from a minimise is no system command.
    trace_.clear();
    // Minimising hides the window to the tray, traced as close-or-minimise and never as "other".
    frame_->showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frame_->isVisible(); }, 5000));
    EXPECT_TRUE(traced("EV_SYSCOMMAND SC_CLOSE or SC_MINIMIZE"));
    EXPECT_FALSE(traced("EV_SYSCOMMAND other"));
}

// The editing keys reach the text field with the focus through the frame's table.
TEST_F(MainFrameTest, EditingKeysReachTheFocusedTextField) {
    showByTray();
    // The field is a child of the client, so the frame's editing actions reach it through the
    // focus. All of its text is selected, so copy and cut take the whole text.
    auto* field = new QLineEdit("call me", client_);
    field->show();
    field->setFocus();
    field->selectAll();
    // The clipboard starts empty, so the copy check can only pass if the action really copied.
    QApplication::clipboard()->clear();
    const struct {
        const char* action;
        std::function<bool()> done;
    } cases[] = {
        {"Edit copy", [&] { return QApplication::clipboard()->text() == "call me"; }},
        {"Edit cut", [&] { return field->text().isEmpty(); }},
        {"Edit undo", [&] { return field->text() == "call me"; }},
        {"Edit selectAll", [&] { return field->selectedText() == "call me"; }},
        {"Edit paste", [&] { return field->text() == "call me"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Each action is found by its object name and must carry a keyboard shortcut.
        QAction* action = frame_->findChild<QAction*>(c.action);
        ASSERT_NE(action, nullptr);
        EXPECT_FALSE(action->shortcut().isEmpty());
        action->trigger();
        EXPECT_TRUE(c.done());
    }
    delete field;
}

// Another user switched to: the window hides; the switch back shows nothing by itself.
TEST_F(MainFrameTest, ASwitchToAnotherUserHidesTheWindow) {
    // Checks both a shown and a hidden window. Each case ends hidden, so the second case starts
    // that way without further steps.
    const struct {
        const char* name;
        bool shown;
    } cases[] = {{"shown", true}, {"hidden", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        if (c.shown) showByTray();
        ASSERT_EQ(frame_->isVisible(), c.shown);
        // ACTIVE=0 marks the session as no longer active, which the frame treats as a switch to
        // another user.
        writeSession("0");
        EXPECT_TRUE(QTest::qWaitFor([&] { return traced("UserChanged"); }, 5000));
        EXPECT_FALSE(frame_->isVisible());
        EXPECT_FALSE(client_->windowShown());
        trace_.clear();
        // Going back to ACTIVE=1 leaves no trace within 100 ms and does not show the window.
        writeSession("1");
        QTest::qWait(100);
        EXPECT_FALSE(traced("UserChanged")) << "coming back is no change of user";
        EXPECT_FALSE(frame_->isVisible());
    }
}

TEST_F(MainFrameTest, CloseAndMinimiseHideTheWindowAndExitEndsIt) {
    const char* kTrace = "EV_SYSCOMMAND SC_CLOSE or SC_MINIMIZE";
    // Closing and minimising must both hide the window to the tray without ending the program.
    const std::function<void()> ways[] = {
        [&] { frame_->close(); },
        [&] { frame_->showMinimized(); },
    };
    for (const auto& hideIt : ways) {
        trace_.clear();
        showByTray();
        ASSERT_TRUE(client_->windowShown());
        hideIt();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !frame_->isVisible(); }, 5000));
        EXPECT_FALSE(client_->windowShown());
        EXPECT_TRUE(traced(kTrace));
        EXPECT_FALSE(frame_->exiting());
        EXPECT_TRUE(client_->capiEnabled()) << "the program goes on";
    }
    // After the minimise, showing from the tray brings back a normal window, not a minimised one.
    showByTray();
    EXPECT_FALSE(frame_->isMinimized()) << "back as it was before the minimise";

    // Exit asks the client: "No" keeps the program, a session that ends does not ask.
    frame_->command(CM_EXIT);
    EXPECT_FALSE(frame_->exiting()) << "headless boxes answer No";
    // EvQueryEndSession puts the frame into the shutting-down state, so the Exit after it does not
    // ask and the frame exits.
    frame_->EvQueryEndSession();
    frame_->command(CM_EXIT);
    EXPECT_TRUE(frame_->exiting());
}

// A call brings the window to the front; an open dialog or box goes on top of it again
// and keeps the focus, so the program never looks frozen behind its own dialog.
TEST_F(MainFrameTest, RaisingForACallKeepsAnOpenDialogOnTopAndActive) {
    showByTray();
    // An application-modal dialog stands in for a client dialog, such as the MSN settings, that is
    // open when a call comes in.
    QDialog dialog;
    dialog.setWindowTitle("Configure MSN");
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }, 5000));
    // The raise must bring the frame up without taking activation from the dialog.
    frame_->hooks().raiseMainWindow();
    QTest::qWait(50);
    EXPECT_EQ(QApplication::activeWindow(), &dialog);
    EXPECT_TRUE(frame_->isVisible());
    dialog.close();
    // Without a dialog the window itself takes the focus.
    frame_->hooks().raiseMainWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == frame_.get(); }, 5000));
}

// Hide (tool bar and menu) hides to the tray; without a tray icon the window could not be
// brought back, so it is minimised and stays mapped.
TEST_F(MainFrameTest, HideGoesToTheTrayOrWithoutOneMinimises) {
    // Each case sets whether a tray is present and lets one retry period pass, so trayPlaced()
    // reflects that setting before Hide is used.
    const struct {
        const char* name;
        bool tray;
    } cases[] = {{"with a tray", true}, {"without a tray", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tray_->present = c.tray;
        tray_->shown = false;
        clock_.advance(kTrayRetryMs);
        ASSERT_EQ(frame_->trayPlaced(), c.tray);
        showByTray();
        ASSERT_TRUE(frame_->isVisible());
        // Hide is used through the tool bar button; the menu's Hide is covered in
        // GadgetsMenusAndLinePicturesAreInPlace.
        frame_->toolBar().button(client::CM_HIDE)->trigger();
        QTest::qWait(20);
        if (c.tray) {
            EXPECT_FALSE(frame_->isVisible());
        } else {
            EXPECT_TRUE(frame_->isVisible()) << "a window without a tray icon stays mapped";
            EXPECT_TRUE(frame_->isMinimized());
        }
        EXPECT_FALSE(client_->windowShown());
        // Restores a normal, hidden window so the next case starts as the first one did.
        frame_->showNormal();
        frame_->hide();
    }
}

// Before its first show the frame takes the size its client, bars and menu need, not a
// fixed one, and stands in the middle of the screen.
TEST_F(MainFrameTest, FrameTakesItsClientsSizeAndIsCentredBeforeItsFirstShow) {
    // A size larger than the hint and a corner position are set first, so the checks prove that
    // shrinkToClient both shrinks and centres.
    frame_->resize(900, 400);
    frame_->move(0, 0);
    frame_->shrinkToClient();
    EXPECT_LE(frame_->width(), frame_->sizeHint().width()) << "no wider than its parts need";
    EXPECT_LE(frame_->height(), frame_->sizeHint().height());
    EXPECT_GE(frame_->centralWidget()->width(), frame_->centralWidget()->sizeHint().width());
    EXPECT_GE(frame_->centralWidget()->height(), frame_->centralWidget()->sizeHint().height());
    const QRect area = frame_->screen()->availableGeometry();
    ASSERT_TRUE(area.contains(frame_->frameGeometry())) << "the screen is too small for the test";
    // Centred within one pixel, because halving an odd width or height rounds.
    EXPECT_LE(std::abs(frame_->frameGeometry().center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(frame_->frameGeometry().center().y() - area.center().y()), 1);
}

// Shown from the tray, the window docks at the right edge of the work area, full height.
TEST_F(MainFrameTest, ShownWindowIsDockedAtTheRightOfTheWorkArea) {
    // A small window in the corner makes sure the docking really moves and resizes it.
    frame_->resize(300, 200);
    frame_->move(0, 0);
    showByTray();
    const QRect area = frame_->screen()->availableGeometry();
    ASSERT_FALSE(area.isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame_->frameGeometry().right() == area.right(); }, 5000));
    const QRect docked = frame_->frameGeometry();
    EXPECT_EQ(docked.right(), area.right());
    EXPECT_EQ(docked.height(), area.height());
    // The docked window takes at most half of the work area. For a work area 1000 pixels wide
    // starting at 0, the left edge must be at 500 or more.
    EXPECT_GE(docked.left(), area.left() + area.width() / 2) << "never more than half";
    // The hooks report the same work area that the docking uses.
    EXPECT_EQ(frame_->hooks().workArea(), area);
}

TEST_F(MainFrameTest, TheApplicationsQuitClosesTheWindow) {
    showByTray();
    // sendEvent delivers the Quit to the application at once. The frame's filter sees it and marks
    // the frame as exiting, then QuitSwallower drops it, so the test binary keeps running.
    QEvent quit(QEvent::Quit);  // as the application sends itself before it closes all
    QCoreApplication::sendEvent(qApp, &quit);
    EXPECT_TRUE(frame_->exiting());
    // While exiting, a close ends the window instead of hiding it to the tray, and it is not
    // traced as a system command.
    frame_->close();
    EXPECT_FALSE(frame_->isVisible()) << "the application's close is accepted";
    EXPECT_FALSE(traced("EV_SYSCOMMAND SC_CLOSE or SC_MINIMIZE"));
}

TEST_F(MainFrameTest, LineSelectorAsksOnlyForLockedLines) {
    QComboBox* selector = frame_->toolBar().lineSelector();
    // Twelve entries: "All lines" at 0, "MSN 1" to "MSN 10" at 1 to 10, and "No lines" at 11.
    ASSERT_EQ(selector->count(), 12);
    EXPECT_EQ(selector->itemText(0), "All lines");
    EXPECT_EQ(selector->itemText(10), "MSN 10");
    EXPECT_EQ(selector->itemText(11), "No lines");
    struct Step {
        int pick;
        std::optional<std::string> answer;
        int selected;
        int asks;
    };
    const Step steps[] = {
        {1, "x", 1, 0},              // no "Pass1": free
        {2, "wrong", 1, 1},          // the previous line stays
        {2, "two", 2, 1},            // right password
        {11, "x", 11, 0},            // "No lines" never asks
        {0, std::nullopt, 11, 1},    // cancel: "No lines"
        {0, "all", 0, 1},            // "All lines" has a password too
        {0, "x", 0, 0},              // the same line again: nothing
    };
    for (const Step& s : steps) {
        answer_ = s.answer;
        asked_ = 0;
        selector->setCurrentIndex(s.pick);
        // The index is set first and activated is then emitted, as a user's pick does. When the
        // pick is refused, the selector must be set back to the line that stands.
        Q_EMIT selector->activated(s.pick);
        EXPECT_EQ(frame_->selectedLine(), s.selected) << s.pick;
        EXPECT_EQ(selector->currentIndex(), s.selected) << "the selector shows what stands";
        // The client's list follows the frame's selection.
        EXPECT_EQ(client_->history().list().selectedLine(), s.selected);
        EXPECT_EQ(asked_, s.asks) << s.pick;
    }
}

class MainFrameDialogTest : public MainFrameTest {
  protected:
    // Set in the constructor, before SetUp runs, so SetUp leaves the ask hook unset and the frame
    // opens its real password dialog.
    MainFrameDialogTest() { realDialog_ = true; }
};

TEST_F(MainFrameDialogTest, PasswordIsTypedIntoAMaskedField) {
    bool typed = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Orvelin user validation");
        EXPECT_EQ(dialog->labelText(), "Enter your password:");
        auto* edit = dialog->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        // The field holds at most 64 characters and starts empty.
        EXPECT_EQ(edit->maxLength(), 64);
        EXPECT_TRUE(edit->text().isEmpty());
        QTest::keyClicks(edit, "two");
        typed = true;
        dialog->accept();
    });
    QComboBox* selector = frame_->toolBar().lineSelector();
    selector->setCurrentIndex(2);
    Q_EMIT selector->activated(2);
    ASSERT_TRUE(typed);
    EXPECT_EQ(frame_->selectedLine(), 2);
}

TEST_F(MainFrameTest, TwoStateButtonStoresItsBit) {
    using settings::OptionBits;
    FrameToolBar& bar = frame_->toolBar();
    // Returns the command placed right after Play in the tool bar, or 0 if Play is last or
    // missing. If Play is missing, find returns end(), and end() + 1 is not below end().
    auto placeAfterPlay = [&] {
        const auto order = bar.commandOrder();
        const auto play = std::find(order.begin(), order.end(), client::CM_PLAY);
        return play + 1 < order.end() ? *(play + 1) : 0u;
    };
    EXPECT_EQ(placeAfterPlay(), CM_TWO_STATE_CLEAR);
    struct Step {
        platform::CommandId click;
        platform::CommandId shown;
        bool bit;
    };
    // Each click replaces the clicked button with the other one in the same place, removes the
    // clicked id from the bar and stores the new state in the option bit. Three clicks check the
    // change both ways.
    for (const Step& s : {Step{CM_TWO_STATE_CLEAR, CM_TWO_STATE_SET, true},
                          Step{CM_TWO_STATE_SET, CM_TWO_STATE_CLEAR, false},
                          Step{CM_TWO_STATE_CLEAR, CM_TWO_STATE_SET, true}}) {
        ASSERT_NE(bar.button(s.click), nullptr);
        bar.button(s.click)->trigger();
        EXPECT_EQ(placeAfterPlay(), s.shown);
        EXPECT_EQ(bar.button(s.click), nullptr);
        EXPECT_EQ(settings::HasOption(settings::GetOptions(), OptionBits::ToolButtonDown), s.bit);
        // All other option bits keep the hive's 0x11.
        EXPECT_EQ(settings::GetOptions() & ~OptionBits::ToolButtonDown, 0x11u) << "other bits kept";
    }
    // A hive that refuses the write leaves the button as it was.
    std::ofstream(dir_ / "orvelin.reg") << "not a hive\n";
    bar.button(CM_TWO_STATE_SET)->trigger();
    EXPECT_EQ(placeAfterPlay(), CM_TWO_STATE_SET);
    EXPECT_TRUE(traced("The tool button state could not be stored"));
}

TEST_F(MainFrameTest, GadgetsMenusAndLinePicturesAreInPlace) {
    using namespace client;
    const std::vector<platform::CommandId> order = {
        CM_OPEN_LOG, CM_CONFIGURE_MSN, CM_CALLER_LIST, CM_CAPI_ON_OFF, CM_ANSWER, CM_REJECT,
        CM_RECORD, CM_PLAY, CM_TWO_STATE_CLEAR, CM_SEND, kLineSelectorId, CM_HIDE};
    EXPECT_EQ(frame_->toolBar().commandOrder(), order);
    // commandHint must return exactly these texts. Buttons whose id is listed show the same text
    // as their tooltip; the others have an empty tooltip.
    const std::map<platform::CommandId, std::string> hints = {
        {102, "Configure MSN numbers and functions"},
        {103, "Configure number to name associations"},
        {105, "Reject current incoming call"},
        {106, "Answer current incoming call"},
        {167, "Hide window"},
        {175, "Turn on or off"},
        {177, "Import address book from Windows Messaging (Exchange)."},
        {180, "Set options"},
        {207, "Play all new messages"},
        {212, "Send text message"},
        {11842, "Record welcome message"},
        {11843, "Request caller info"},
        {24332, "Open the logfile containing previous incoming calls"},
    };
    for (const auto& [id, text] : hints) {
        ASSERT_NE(commandHint(id), nullptr) << id;
        EXPECT_EQ(commandHint(id), text) << id;
    }
    for (platform::CommandId id : order) {
        // The line selector is a combo box, not an action, so it has no button to check.
        if (id == kLineSelectorId) continue;
        QAction* button = frame_->toolBar().button(id);
        ASSERT_NE(button, nullptr) << id;
        EXPECT_FALSE(button->icon().isNull()) << id;
        const auto hint = hints.find(id);
        EXPECT_EQ(button->toolTip().toStdString(), hint == hints.end() ? "" : hint->second) << id;
        // Only the CAPI on/off and Play buttons can be checked.
        EXPECT_EQ(button->isCheckable(), id == CM_CAPI_ON_OFF || id == CM_PLAY) << id;
    }
    EXPECT_EQ(frame_->toolBar().lineSelector()->width(), 85);

    // Turns actions into their texts, writing "-" for a separator, so whole menus compare in one
    // step.
    auto texts = [](const QList<QAction*>& actions) {
        QStringList out;
        for (QAction* a : actions) out << (a->isSeparator() ? "-" : a->text());
        return out;
    };
    EXPECT_EQ(texts(frame_->menuBar()->actions()),
              QStringList({"&File", "&Answer", "&Reject", "&Hide", "Record", "&Play", "Send", "&Help"}));
    QMenu* file = frame_->menuBar()->actions().front()->menu();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(texts(file->actions()),
              QStringList({"&Open log...", "-", "Configure &MSN", "Configure &associations",
                           "&Import address book", "&Set &options", "-", "&CAPI on/off", "-",
                           "E&xit\tAlt+F4"}));
    EXPECT_EQ(file->actions().back()->shortcut(), QKeySequence("Alt+F4"));
    EXPECT_EQ(texts(frame_->trayMenu().actions()),
              QStringList({"Cancel", "Configure &MSN", "Set &options", "E&xit"}));
    // The tray shows the frame's own tray menu.
    EXPECT_EQ(tray_->menu, &frame_->trayMenu());

    // Menu commands reach the client: "&Hide" hides the shown window.
    showByTray();
    // Index 3 of the menu bar is "&Hide", as the list compared above shows.
    frame_->menuBar()->actions()[3]->trigger();
    EXPECT_FALSE(frame_->isVisible());
    EXPECT_FALSE(client_->windowShown());

    // The client set both lines to "Disconnected"; each state has its own picture.
    client::FrameHooks hooks = frame_->hooks();
    // After setup both lines show state 0, the picture the client sets for Disconnected.
    EXPECT_EQ(frame_->linePictureState(0), 0);
    EXPECT_EQ(frame_->linePictureState(1), 0);
    std::set<qint64> pictures;
    // States 0 to 6 each show their own pixmap, so seven distinct cache keys must come out.
    for (int state = 0; state < 7; ++state) {
        hooks.showLineState(1, state);
        EXPECT_EQ(frame_->linePictureState(1), state);
        pictures.insert(frame_->linePictureLabel(1)->pixmap().cacheKey());
    }
    EXPECT_EQ(pictures.size(), 7u);
    for (auto [line, state] : {std::pair{2, 1}, {-1, 1}, {0, 7}, {0, -1}}) hooks.showLineState(line, state);
    EXPECT_EQ(frame_->linePictureState(0), 0) << "states and lines out of range are ignored";
    EXPECT_EQ(frame_->linePictureState(1), 6);
}

TEST_F(MainFrameTest, EveryConnectionsCallGetsItsBannerAndItsClose) {
    // Looks for a visible top-level banner that is not yet closed and shows this caller. Several
    // banners may be open at once, so the caller text tells them apart.
    auto shownBanner = [](const QString& caller) -> TBigSplash* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = dynamic_cast<TBigSplash*>(w);
                b && b->isVisible() && !b->IsClosed() && b->GetStatic()->text() == caller)
                return b;
        return nullptr;
    };
    // Banners are keyed by connection id. Ids 0, 2 and 3 are each shown and closed through the
    // same id.
    for (const platform::WParam id : {platform::WParam{0}, platform::WParam{2}, platform::WParam{3}}) {
        SCOPED_TRACE(id);
        const QString caller = QString("Caller on %1").arg(id);
        auto text = std::make_unique<client::PopupText>();
        text->callerText = caller.toStdString();
        text->detailLine = "detail";
        // The popup text is moved into the posted message; the banner appears once the client
        // handles the message.
        client_->post(platform::WM_SHOW_POPUP, id, 0, std::move(text));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownBanner(caller) != nullptr; }, 5000));
        client_->post(platform::WM_CLOSE_POPUP, id);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shownBanner(caller) == nullptr; }, 5000));
    }
}

TEST_F(MainFrameTest, WebPageOpensTheShortcutsAddressOnly) {
    // With no shortcut file there is nothing to open, and a box reports it.
    frame_->command(CM_VISIT_WEB_PAGE);
    EXPECT_TRUE(opened_.empty());
    ASSERT_FALSE(boxes_.empty());
    EXPECT_NE(boxes_.back().find("Could not visit Orvelin Web Page"), std::string::npos);

    // A shortcut with a file: address is not opened and gives exactly one box.
    std::ofstream(dir_ / "Orvelin Home.url") << "[InternetShortcut]\nURL=file:///etc/passwd\n";
    boxes_.clear();
    frame_->command(CM_VISIT_WEB_PAGE);
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(boxes_.size(), 1u);

    // An https address is passed to openUrl unchanged, with no box.
    std::ofstream(dir_ / "Orvelin Home.url") << "[InternetShortcut]\nURL=https://example.org/\n";
    boxes_.clear();
    frame_->command(CM_VISIT_WEB_PAGE);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/"});
    EXPECT_TRUE(boxes_.empty());
}

// Run again under Xvfb by the test below; saves the pictures where it is told to.
TEST_F(MainFrameTest, ScreenshotPictures) {
    const char* folder = std::getenv("ORVELIN_SCREENSHOTS");
    // Skipped unless the screenshots folder is given, as FrameScreenshots below does when it runs
    // this test again.
    if (!folder) GTEST_SKIP() << "taken by FrameScreenshots under a virtual X server";
    std::filesystem::create_directories(folder);
    const std::string base = std::string(folder) + "/";

    // Five calls with different states, one name with markup characters, and one long name with a
    // comment, so the pictures show how such texts are drawn.
    addUnlistedCall("0301234567", "Anne Example", client::CallState::VoiceMessage);
    addUnlistedCall("0409876543", "", client::CallState::Rejected);
    addUnlistedCall("0891112223", "Example & Co <b>GmbH</b>", client::CallState::Fax);
    addUnlistedCall("0175555123", "Ben Sample", client::CallState::Answered);
    // Long fields: no time, number, name or count may be cut at this width.
    addUnlistedCall("0711234567", "Katharina Mustermann-Lang", client::CallState::Sms,
                    "Please call back about the invoice 4711.");
    // A refresh lists all five new calls.
    client_->ref().send(platform::WM_REFRESH_LIST);
    ASSERT_EQ(listedRows(), 5u);
    frame_->hooks().showLineState(0, 4);
    frame_->resize(900, 400);
    showByTray();
    QTest::qWait(300);
    const QImage window = frame_->grab().toImage();
    ASSERT_TRUE(window.save(QString::fromStdString(base + "main-window.png")));
    // The status bar shows line 0's picture for state 4 where its label stands.
    {
        const QLabel* label = frame_->linePictureLabel(0);
        ASSERT_NE(label, nullptr);
        // The grabbed image is in device pixels. The expected picture and the label's area are
        // scaled by the same ratio: at ratio 2, a label at (10, 5) of size 20×16 becomes the area
        // at (20, 10) of size 40×32.
        const qreal ratio = window.devicePixelRatio();
        const QImage expected = linePicture(4, ratio).toImage().convertToFormat(QImage::Format_ARGB32);
        const QRect where(label->mapTo(frame_.get(), QPoint(0, 0)) * ratio, label->size() * ratio);
        const QImage shown = window.copy(where).convertToFormat(QImage::Format_ARGB32);
        bool found = false;
        // Slides the expected picture over every position in the label's area. Only fully opaque
        // pixels are compared, because transparent ones show whatever background lies beneath.
        for (int y = 0; !found && y + expected.height() <= shown.height(); ++y)
            for (int x = 0; !found && x + expected.width() <= shown.width(); ++x) {
                bool same = true;
                for (int j = 0; same && j < expected.height(); ++j)
                    for (int i = 0; same && i < expected.width(); ++i) {
                        const QColor e = expected.pixelColor(i, j);
                        if (e.alpha() == 255) same = shown.pixelColor(x + i, y + j) == e;
                    }
                found = same;
            }
        EXPECT_TRUE(found) << "the picture of state 4 is not in the status bar";
    }
    // Wide enough for every column, as a user widens the docked window.
    frame_->resize(1020, 300);
    QTest::qWait(200);
    ASSERT_TRUE(frame_->grab().save(QString::fromStdString(base + "call-list-wide.png")));
    // With this display's fonts every cell has the room its text and picture ask for:
    // time, numbers, names and counts always, the comment once the window is this wide.
    {
        const client::CallListView& view = client_->listView();
        const QAbstractItemModel& model = *view.model();
        // Each column must be at least as wide as the size hint of every cell in it.
        for (int row = 0; row < model.rowCount(); ++row)
            for (int c = 0; c < client::kCallColumnCount; ++c) {
                const QModelIndex index = model.index(row, c);
                EXPECT_GE(view.columnWidth(c), view.sizeHintForIndex(index).width())
                    << "row " << row << " column " << c << " cut: "
                    << model.data(index, Qt::DisplayRole).toString().toStdString();
            }
    }

    // The tray menu is grabbed while the window is hidden, because it closes itself while the
    // window is shown.
    frame_->EvTrayNotify(platform::TrayClick::Left);
    ASSERT_FALSE(frame_->isVisible());
    frame_->trayMenu().popup(QPoint(200, 200));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame_->trayMenu().isVisible(); }, 5000));
    QTest::qWait(200);
    ASSERT_TRUE(frame_->trayMenu().grab().save(QString::fromStdString(base + "tray-menu.png")));
    frame_->trayMenu().close();

    auto text = std::make_unique<client::PopupText>();
    text->callerText = "Anne Example";
    text->detailLine = "Anne Example 0301234567 to Office 456";
    client_->post(platform::WM_SHOW_POPUP, 0, 0, std::move(text));
    TBigSplash* banner = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // Takes any visible banner, since this popup is the only one open at this point.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = dynamic_cast<TBigSplash*>(w); b && b->isVisible()) banner = b;
        return banner != nullptr;
    }, 5000));
    QTest::qWait(200);
    const QImage shot = banner->grab().toImage();
    ASSERT_TRUE(shot.save(QString::fromStdString(base + "popup-banner.png")));
    // Screen width - 2 x edge - 1, and the name drawn in the text colour, centred.
    const QStyle* style = QApplication::style();
    // For example, a screen 1024 pixels wide with a frame width of 1 gives a banner 1024 − 2 − 1 =
    // 1021 pixels wide.
    EXPECT_EQ(banner->width(), QGuiApplication::primaryScreen()->geometry().width() -
                                   2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth) - 1);
    const QColor ink = banner->GetStatic()->palette().color(QPalette::WindowText);
    // Counts the pixels drawn exactly in the text colour and keeps the leftmost and rightmost of
    // them. More than 200 such pixels show that a name was drawn.
    int left = shot.width(), right = -1, inked = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixelColor(x, y) == ink) {
                ++inked;
                left = std::min(left, x);
                right = std::max(right, x);
            }
    EXPECT_GT(inked, 200) << "no name drawn on the banner";
    // The middle of the inked span must lie within a twentieth of the width from the banner's
    // centre. For a 1021-pixel banner that allows 51 pixels either way.
    EXPECT_LE(std::abs((left + right) / 2 - shot.width() / 2), shot.width() / 20)
        << "the name is not centred: " << left << ".." << right << " of " << shot.width();
    // The short wait lets the close be handled before the fixture's TearDown.
    client_->post(platform::WM_CLOSE_POPUP, 0);
    QTest::qWait(50);
}

TEST(FrameScreenshots, MainWindowTrayMenuAndBanner) {
    // Runs MainFrameTest.ScreenshotPictures again under a virtual X server, which gives that test
    // its screenshots folder.
    test::ScreenshotsUnderXvfb("frame-screenshots", "MainFrameTest.ScreenshotPictures", 4, QSize());
}

}  // namespace
}  // namespace orvelin::shell
