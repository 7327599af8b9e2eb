/*
 * Runs the program's main window around the client: it builds the tool bar, menus and status bar,
 * turns tray clicks, close and minimise requests and session-end signals into hide, show and exit
 * steps, and passes every other command to the client window. The client reaches the frame only
 * through the closures that hooks() returns, so those must not outlive the frame. Set-up and
 * clean-up each run once, guarded by set_ and cleaned_, and cleanupWindow runs the client's
 * clean-up before it removes the tray icon. Two timers are used: the tray timer keeps the icon
 * placed, and the session-end timer decides whether a session end was called off.
 */
#include "shell/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSessionManager>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QDir>
#include <QUrl>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "capi/capi.h"
#include "client/window/call_list_view.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "platform/spawn.h"
#include "settings/option_bits.h"
#include "settings/settings_store.h"
#include "shell/frame_pictures.h"
#include "shell/popup_banner.h"
#include "shell/start_up.h"
#include "shell/tool_bar.h"
#include "shell/tray_icon.h"

namespace orvelin::shell {

using platform::AppMessage;
using platform::CommandId;
using platform::LResult;

namespace {

// One menu line; a null text makes a separator and its id is then ignored.
struct MenuEntry {
    const char* text;  // null: a separator
    CommandId id;
};

// Exit must stay the last entry, because buildMenus gives the last action it added the Alt+F4
// shortcut.
constexpr MenuEntry kFileMenu[] = {
    {"&Open log...", client::CM_OPEN_LOG},
    {nullptr, 0},
    {"Configure &MSN", client::CM_CONFIGURE_MSN},
    {"Configure &associations", client::CM_CALLER_LIST},
    {"&Import address book", client::CM_IMPORT_ADDRESS_BOOK},
    {"&Set &options", client::CM_OPTIONS},
    {nullptr, 0},
    {"&CAPI on/off", client::CM_CAPI_ON_OFF},
    {nullptr, 0},
    {"E&xit\tAlt+F4", CM_EXIT},
};
constexpr MenuEntry kTopLevelItems[] = {
    {"&Answer", client::CM_ANSWER}, {"&Reject", client::CM_REJECT}, {"&Hide", client::CM_HIDE},
    {"Record", client::CM_RECORD},  {"&Play", client::CM_PLAY},     {"Send", client::CM_SEND},
};
constexpr MenuEntry kHelpMenu[] = {{"&Visit Orvelin Web Page", CM_VISIT_WEB_PAGE}};
constexpr MenuEntry kTrayMenu[] = {
    {"Cancel", client::CM_CANCEL_BUTTON},
    {"Configure &MSN", client::CM_CONFIGURE_MSN},
    {"Set &options", client::CM_OPTIONS},
    {"E&xit", CM_EXIT},
};

// Enabled states are polled at this period, and only while the window is shown, since showEvent
// starts the timer and hideEvent stops it.
constexpr int kCommandStateMs = 250;
// A shortcut file is read up to this many bytes, and anything beyond them is never looked at.
constexpr std::size_t kMaxShortcutBytes = 64 * 1024;

// Returns nullopt when the dialog is cancelled or closed, and otherwise the typed text, which may
// be empty.
std::optional<std::string> askPasswordDialog(QWidget* parent, int maxChars) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(kLineLockCaption);
    dialog.setLabelText(kLineLockPrompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setTextValue(QString());
    // The dialog's own line edit is found as a child so the password can be capped at maxChars
    // characters.
    if (auto* edit = dialog.findChild<QLineEdit*>()) edit->setMaxLength(maxChars);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue().toStdString();
}

}  // namespace

// Takes the first URL= line inside an [InternetShortcut] section and decides on that line alone.
// Any later URL lines are never read, and text with no such line gives nullopt.
std::optional<std::string> ShortcutAddress(std::string_view fileText, std::string_view documentationDir) {
    std::istringstream lines{std::string(fileText)};
    std::string line;
    bool inSection = false;
    // Each line is trimmed first, so indented keys and headers still match.
    while (std::getline(lines, line)) {
        line = platform::trimmedBlanks(line);
        // Every header switches the section, so a later section ends [InternetShortcut]. The
        // header name is compared without regard to case.
        if (line.starts_with('[')) {
            inSection = QString::fromStdString(line).compare("[InternetShortcut]", Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection || line.size() < 4 ||
            QString::fromStdString(line.substr(0, 4)).compare("URL=", Qt::CaseInsensitive) != 0)
            continue;
        // StrictMode turns a malformed address into an invalid URL, and the checks below then
        // refuse it.
        const QUrl url(QString::fromStdString(platform::trimmedBlanks(line.substr(4))), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // With no documentation directory, a file address skips this branch and the next check
        // refuses it, because it has no host.
        if (url.isValid() && scheme == "file" && url.host().isEmpty() && !documentationDir.empty()) {
            // Only the installed documentation: a shortcut must not open any local file.
            const QString path = url.toLocalFile();
            const QString inside = QString::fromUtf8(documentationDir.data(), qsizetype(documentationDir.size()));
            if (path.startsWith(inside) && QDir::cleanPath(path) == path && path.size() > inside.size())
                return url.toString(QUrl::FullyEncoded).toStdString();
            return std::nullopt;
        }
        // Only http and https addresses that name a host are accepted, so mailto, ftp and relative
        // addresses give nullopt.
        if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https"))
            return std::nullopt;
        return url.toString(QUrl::FullyEncoded).toStdString();
    }
    return std::nullopt;
}

// dispatch looks each incoming message up in this table.
const platform::Response<MainFrame> MainFrame::kResponses[] = {
    platform::onCommand(CM_VISIT_WEB_PAGE, &MainFrame::CmVisitWebPage),
    platform::onCommand(CM_TWO_STATE_SET, &MainFrame::CmClearTwoStateBit),
    platform::onCommand(CM_TWO_STATE_CLEAR, &MainFrame::CmSetTwoStateBit),
    platform::onCommand(CM_EXIT, &MainFrame::CmExit),
    platform::onMessage(platform::WM_TIMER, &MainFrame::EvTimer),
};

// lineLock_ is built with empty ports only so the member exists. It is rebuilt below once the
// defaults, which need this, are filled in.
MainFrame::MainFrame(MainFrameConfig config)
    : platform::AppWindow(config.clock),
      config_(std::move(config)),
      lineLock_(LineLock::Ports{}) {
    setObjectName("RODORUVUD");  // where the settings library finds the program
    setWindowTitle(kFrameTitle);
    setWindowIcon(trayIcon(TrayPicture::LinesOn));

    LineLock::Ports ports = config_.lineLock;
    // Ports that the configuration leaves empty fall back to a password dialog over this window
    // and to the frame's trace.
    if (!ports.ask) ports.ask = [this](int maxChars) { return askPasswordDialog(this, maxChars); };
    if (!ports.log) ports.log = [this](const std::string& line) { trace(line); };
    lineLock_ = LineLock(std::move(ports));

    // The tool bar's two-state button starts as the stored option says, and its commands go
    // through command like menu commands do.
    toolBar_ = new FrameToolBar([this](CommandId id) { command(id); },
                                settings::HasOption(settings::GetOptions(),
                                                    settings::OptionBits::ToolButtonDown),
                                this);
    addToolBar(Qt::TopToolBarArea, toolBar_);
    QObject::connect(toolBar_->lineSelector(), &QComboBox::activated, this,
                     [this](int index) { EvLineSelChange(index); });
    buildMenus();
    buildStatusBar();

    commandStates_ = new QTimer(this);
    commandStates_->setInterval(kCommandStateMs);
    QObject::connect(commandStates_, &QTimer::timeout, this, [this] { updateCommandStates(); });

    // A headless frame has no tray icon and no session watch, so tray_ stays null. Every tray path
    // then hides nothing and minimises instead.
    if (!config_.headless) {
        trayHost_ = config_.trayHost ? std::move(config_.trayHost) : platform::desktopTray();
        tray_ = std::make_unique<TrayIcon>(
            *trayHost_, [this](const std::string& line) { trace(line); },
            static_cast<std::uintptr_t>(winId()));  // the window system's handle, no address
        trayHost_->clicked = [this](platform::TrayClick click) { EvTrayNotify(click); };
        trayHost_->setMenu(trayMenu_);
        sessionWatch_ = std::make_unique<platform::SessionWatch>(
            config_.sessionsDirectory, config_.sessionId, [this] { EvUserChanged(); });
    }

    // The end of the user's session. Without a way to tell a log-off from a shut-down,
    // the end is taken as a log-off: the session ends, the machine may not.
    qApp->installEventFilter(this);
    // DirectConnection makes the handler run inside the session manager's request, before that
    // request returns.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, this,
                     [this](QSessionManager&) { sessionEndAsked(); }, Qt::DirectConnection);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { applicationQuitting(); });
}

// cleanupWindow does nothing here if the owner already called it. The banners go before the window
// closes.
MainFrame::~MainFrame() {
    cleanupWindow();
    banners_.reset();
    closeWindow();
}

// Each closure captures this, so the client must stop calling them once the frame is gone.
client::FrameHooks MainFrame::hooks() {
    client::FrameHooks h;
    h.updateTrayState = [this](bool enabled, bool blink) { UpdateTrayState(enabled, blink); };
    h.setPlayButton = [this](bool down) {
        if (QAction* play = toolBar_->button(client::CM_PLAY)) play->setChecked(down);
    };
    h.showLineState = [this](int line, int state) { showLineState(line, state); };
    h.setStatusText = [this](const std::string& text) {
        statusBar()->showMessage(QString::fromStdString(text));
    };
    // Without a tray icon a hidden window could not be brought back: minimised instead.
    h.hideMainWindow = [this] {
        if (tray_ && tray_->placed()) hide();
        else if (!isMinimized()) showMinimized();
    };
    h.raiseMainWindow = [this] {
        showNormal();
        raise();
        // An open dialog or box stays above the window it belongs to, and usable: without
        // a window manager to keep them together, nothing else would put it back on top.
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
            modal->raise();
            modal->activateWindow();
        } else {
            activateWindow();
        }
    };
    h.workArea = [this] {
        const QScreen* where = screen();
        return where ? where->availableGeometry() : QRect();
    };
    // The rectangle is the whole window, its decoration included.
    h.placeFrame = [this](const QRect& frame) {
        // The decoration is the difference between the outer and inner sizes. For example, with an
        // outer size of 820×640 and an inner size of 800×600, a request for 1000×700 resizes the
        // inner window to 980×660.
        const QSize decoration = frameGeometry().size() - geometry().size();
        resize(frame.size() - decoration);
        move(frame.topLeft());
    };
    // This makes the banners on the first popup. Closing a popup never makes them, and it gives 0
    // when none exist.
    h.showPopup = [this](AppMessage& m) -> LResult {
        PopupBanners* b = banners();
        return b ? b->EvShowPopup(m) : 0;
    };
    h.closePopup = [this](AppMessage& m) -> LResult {
        return banners_ ? banners_->EvClosePopup(m) : 0;
    };
    return h;
}

// setCentralWidget puts the client inside the frame's layout, so shrinkToClient sizes the frame
// around it.
void MainFrame::setClient(client::ClientWindow* client) {
    client_ = client;
    setCentralWidget(client);
}

void MainFrame::detachClient() {
    banners_.reset();  // they use the client's font
    client_ = nullptr;
}

void MainFrame::setupWindow() {
    // Runs once, so a second call neither adds the icon again nor restarts the timer.
    if (set_) return;
    set_ = true;
    if (tray_) {
        tray_->add();
        // The retry timer keeps watching the tray: it places the icon once a tray is
        // there, and again after the desktop's panel restarted.
        setTimer(kTrayTimer, kTrayRetryMs);
    }
    // Both the selector and selectedLine_ start at the all-lines choice, so EvLineSelChange
    // compares against the value shown.
    toolBar_->lineSelector()->setCurrentIndex(kAllLinesChoice);
    selectedLine_ = kAllLinesChoice;
}

void MainFrame::cleanupWindow() {
    // Both the destructor and closeEvent call this, and only the first call does the work.
    if (cleaned_) return;
    cleaned_ = true;
    trace("CleanupWindow");
    // The client cleans up before the tray icon goes.
    if (client_) client_->cleanupWindow();
    killTimer(kTrayTimer);
    if (tray_ && tray_->placed()) tray_->remove();
}

// ---- Messages ----

LResult MainFrame::dispatch(AppMessage& m) {
    return respond(kResponses, m);
}

void MainFrame::defaultCommand(CommandId id) {
    if (client_) client_->command(id);
}

LResult MainFrame::EvTimer(AppMessage& m) {
    // The timer id comes in wParam, and one handler serves both timers.
    const auto id = platform::TimerId(m.wParam);
    if (id == kTrayTimer && tray_) tray_->check();
    if (id == kSessionEndTimer) {
        // The session-end timer fires only once: it is killed here and again in
        // applicationQuitting.
        killTimer(kSessionEndTimer);
        // The session manager asked, and the end never came: it was called off.
        if (shuttingDown_) EvEndSession(false, true);
    }
    return 0;
}

void MainFrame::EvTrayNotify(platform::TrayClick click) {
    // While a client dialog is open, tray clicks do nothing, so the window cannot be hidden under
    // its dialog.
    if (client_ && client_->modalDialogActive()) return;
    if (click != platform::TrayClick::Left) return;  // the tray opens the menu itself
    if (windowShown()) {
        hide();
        setWindowShown(false);
        return;
    }
    showFromTray();
}

void MainFrame::showFromTray() {
    // After a session end, the list is refreshed with a send rather than a post, so it is current
    // before the window appears.
    if (sessionChanged_ && client_) {
        client_->ref().send(platform::WM_REFRESH_LIST);
        sessionChanged_ = false;
    }
    showNormal();
    raise();
    activateWindow();
    setWindowShown(true);
    // The restore notice is posted, so the client handles it after the window is already shown.
    if (client_) client_->post(platform::WM_RESTORE_WINDOW);
}

void MainFrame::UpdateTrayState(bool enabled, bool blink) {
    setWindowTitle(enabled ? kFrameTitle : kFrameTitleDisabled);
    // The CAPI button is checked while the lines are disabled.
    if (QAction* capi = toolBar_->button(client::CM_CAPI_ON_OFF)) capi->setChecked(!enabled);
    if (tray_) tray_->modify(trayPictureFor(enabled, blink));
}

void MainFrame::EvQueryEndSession() {
    trace("EV_QUERYENDSESSION");
    // While this is set, requestExit tells the client that the session is ending.
    shuttingDown_ = true;
}

void MainFrame::EvUserChanged() {
    trace("UserChanged");
    if (windowShown()) {
        hide();
        setWindowShown(false);
    }
}

void MainFrame::sessionEndAsked() {
    EvQueryEndSession();
    // Whichever comes first settles the request: the quit in applicationQuitting, or this timer in
    // EvTimer.
    setTimer(kSessionEndTimer, kSessionEndSettleMs);
}

void MainFrame::applicationQuitting() {
    killTimer(kSessionEndTimer);
    // If a session-end request came before, the quit is taken as the session really ending.
    if (shuttingDown_) EvEndSession(true, true);
}

void MainFrame::EvEndSession(bool ending, bool logOff) {
    trace(std::string("EV_ENDSESSION ") + (ending ? "ending and " : "proceeding and ") + " " +
          (logOff ? "logging off" : "shutting down") + " " + (logOff ? "1" : "0"));
    trace(logOff ? "EV_ENDSESSION LogOff" : "EV_ENDSESSION not LogOff");
    // After a log-off the tray timer is restarted, so the icon is placed again when a new panel
    // comes up.
    if (logOff && tray_) setTimer(kTrayTimer, kTrayRetryMs);
    // The next showFromTray refreshes the list once. shuttingDown_ is cleared, so later closes are
    // asked as ordinary ones.
    sessionChanged_ = true;
    shuttingDown_ = false;
}

// The filter is installed on the application, so it sees every object's events. Only the
// application's own events are looked at.
bool MainFrame::eventFilter(QObject* watched, QEvent* event) {
    // The application closes every window before it quits (Exit, a signal, the end of
    // the session): those closes must go through, or the quit would be swallowed.
    if (watched == qApp && event->type() == QEvent::Quit) exiting_ = true;
    // The desktop's fonts or colours changed: a settings change that names no section.
    if (watched == qApp && (event->type() == QEvent::ApplicationFontChange ||
                            event->type() == QEvent::ApplicationPaletteChange))
        trace("WinIniChange empty");
    return QMainWindow::eventFilter(watched, event);
}

void MainFrame::closeEvent(QCloseEvent* event) {
    // An ordinary close, such as the title bar button, keeps the program running and only hides
    // the window.
    if (!exiting_) {
        event->ignore();
        hideToTray("EV_SYSCOMMAND SC_CLOSE or SC_MINIMIZE");
        return;
    }
    event->accept();
    // The client's clean-up runs while the window closes, before the loop ends.
    cleanupWindow();
    // The loop is ended explicitly, so a frame that is closed while hidden still ends the program.
    QCoreApplication::quit();
}

void MainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimising is turned into hiding only when a tray icon can bring the window back. Otherwise
    // the minimise stands.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
        tray_ && tray_->placed()) {
        // Hidden once the state change is through, so the window comes back un-minimised.
        QTimer::singleShot(0, this, [this] {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            hideToTray("EV_SYSCOMMAND SC_CLOSE or SC_MINIMIZE");
        });
    } else if (event->type() == QEvent::WindowStateChange && !(windowState() & Qt::WindowMinimized)) {
        // Maximised, restored or full screen: the window system's own handling stands. The
        // frame's own return from a minimise it turned into a hide is none of these.
        const Qt::WindowStates old = static_cast<QWindowStateChangeEvent*>(event)->oldState();
        // The return from minimised that the deferred call above makes is not traced as a user
        // command.
        const bool ownReturn = (old & Qt::WindowMinimized) && tray_ && tray_->placed();
        if (old != windowState() && !ownReturn) trace("EV_SYSCOMMAND other");
    } else if (event->type() == QEvent::LocaleChange) {
        trace("WinIniChange intl");
        // A changed locale changes how dates and times are written, so the list is rebuilt.
        if (client_) client_->post(platform::WM_REFRESH_LIST);  // date and time formats
    }
}

// Moves and sizes the window system made (the user's system-menu commands, dragging the
// frame) are the other system commands; the frame's own placing is not one.
void MainFrame::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Only spontaneous moves that change the position are traced, so the frame's own move calls
    // and repeated events are not.
    if (event->spontaneous() && isVisible() && event->pos() != event->oldPos())
        trace("EV_SYSCOMMAND other");
}

void MainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Likewise, only a resize that the window system made, and that changed the size, is traced.
    if (event->spontaneous() && isVisible() && event->size() != event->oldSize())
        trace("EV_SYSCOMMAND other");
}

void MainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The states are brought up to date at once, so the window does not show stale enabled states
    // for the first period.
    updateCommandStates();
    commandStates_->start();
}

void MainFrame::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // While hidden, nothing shows the states, so polling stops.
    commandStates_->stop();
}

void MainFrame::hideToTray(const char* line) {
    trace(line);
    // Without a tray icon a hidden window could not be brought back: minimise instead.
    if (tray_ && tray_->placed()) {
        hide();
        setWindowShown(false);
    } else if (!isMinimized()) {
        showMinimized();
    }
}

// ---- Commands ----

void MainFrame::CmVisitWebPage() {
    // The program directory is joined to the file name by plain concatenation.
    const std::string path = config_.programDir + kWebShortcutName;
    std::optional<std::string> address;
    // A missing or unreadable file leaves the address empty, and the error box follows.
    if (std::ifstream file{path, std::ios::binary}) {
        std::string text(kMaxShortcutBytes, '\0');
        file.read(text.data(), std::streamsize(text.size()));
        // The string is cut back to the bytes actually read, so a short file carries no trailing
        // zero bytes.
        text.resize(std::size_t(file.gcount()));
        address = ShortcutAddress(text, config_.documentationDir);
    }
    // An openUrl from the configuration replaces the desktop's document opener. A refused address
    // is never passed to either.
    const bool opened =
        address && (config_.openUrl ? config_.openUrl(*address)
                                    : platform::openDocument(*address).started());
    if (!opened) {
        platform::messageBox(kWebPageFailedText, kFrameTitle, platform::BoxButtons::Ok,
                             platform::BoxIcon::Error, std::nullopt, this);
    }
}

void MainFrame::CmClearTwoStateBit() {
    setTwoState(false);
}

void MainFrame::CmSetTwoStateBit() {
    setTwoState(true);
}

void MainFrame::setTwoState(bool set) {
    using settings::OptionBits;
    // The first argument of ChangeOptions holds the bits to set and the second the bits to clear.
    // A value is returned only when the write was stored.
    const auto stored = set ? settings::ChangeOptions(OptionBits::ToolButtonDown, 0)
                            : settings::ChangeOptions(0, OptionBits::ToolButtonDown);
    // The button shows what is stored: a refused write leaves it as it was.
    if (!stored) {
        trace("The tool button state could not be stored");
        return;
    }
    // The button follows the stored bits rather than the request.
    toolBar_->showTwoState(settings::HasOption(*stored, OptionBits::ToolButtonDown));
}

void MainFrame::CmExit() {
    requestExit();
}

bool MainFrame::requestExit() {
    // The client may refuse, for example with an unsaved change. The window then stays open and
    // false is returned.
    if (client_ && !client_->canClose(shuttingDown_)) return false;
    exiting_ = true;
    close();
    return true;
}

// Unlike requestExit, this does not ask the client, so the close cannot be refused.
void MainFrame::closeForEnd() {
    exiting_ = true;
    close();
}

void MainFrame::EvLineSelChange(int index) {
    // Choosing the line already selected does nothing, so the lock is not asked again.
    if (index == selectedLine_) return;
    // The selector is set to whatever line choose returns, so when that is the old line the combo
    // goes back to it.
    selectedLine_ = lineLock_.choose(selectedLine_, index);
    toolBar_->lineSelector()->setCurrentIndex(selectedLine_);
    if (client_) {
        client_->history().list().setSelectedLine(selectedLine_);
        // The list is refreshed after a post, once the selection change has gone through.
        client_->post(platform::WM_REFRESH_LIST);
    }
}

// ---- Building ----

void MainFrame::addEditingKeys() {
    // The usual editing keys go to the text field that has the focus. Fields that take a
    // key themselves (they ask for it first) keep doing so; this reaches the rest.
    const std::pair<QKeySequence::StandardKey, const char*> keys[] = {
        {QKeySequence::Undo, "undo"},   {QKeySequence::Redo, "redo"},
        {QKeySequence::Cut, "cut"},     {QKeySequence::Copy, "copy"},
        {QKeySequence::Paste, "paste"}, {QKeySequence::SelectAll, "selectAll"},
    };
    // Each action calls, by name, the slot of the same name on the focused field.
    for (const auto& [key, slot] : keys) {
        auto* action = new QAction(this);
        action->setObjectName(QString("Edit ") + slot);
        action->setShortcuts(key);
        // The shortcuts work while focus is anywhere in this window, including in the client.
        action->setShortcutContext(Qt::WindowShortcut);
        QObject::connect(action, &QAction::triggered, this, [this, slot = slot] {
            QWidget* focus = focusWidget();  // this window's, whether or not it is active
            // For a combo box the key goes to its line edit. A combo that cannot be edited has
            // none, so nothing is called.
            if (auto* combo = qobject_cast<QComboBox*>(focus)) focus = combo->lineEdit();
            if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                qobject_cast<QPlainTextEdit*>(focus))
                QMetaObject::invokeMethod(focus, slot);
        });
        addAction(action);
    }
}

void MainFrame::shrinkToClient() {
    // The frame is first fitted to the client's size hint, so the centring below uses the final
    // size.
    adjustSize();
    // Centred on the screen: where a window manager places windows it does so itself.
    if (const QScreen* where = screen()) {
        const QRect area = where->availableGeometry();
        // For example, an available width of 1920 at x 0 and a frame 800 wide put the frame at x
        // 560. A frame wider than the area is placed at the area's left edge.
        move(area.x() + std::max(0, (area.width() - frameGeometry().width()) / 2),
             area.y() + std::max(0, (area.height() - frameGeometry().height()) / 2));
    }
}

void MainFrame::buildMenus() {
    // Every action carries its command id in its data and is kept in menuCommands_, which
    // updateCommandStates reads to enable or disable it.
    auto addEntries = [this](QMenu* menu, const auto& entries) {
        for (const MenuEntry& e : entries) {
            if (!e.text) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(QString::fromUtf8(e.text));
            const CommandId id = e.id;
            if (const char* hint = client::commandHint(id)) action->setStatusTip(QString::fromUtf8(hint));
            action->setData(id);
            QObject::connect(action, &QAction::triggered, this, [this, id] { command(id); });
            menuCommands_.push_back(action);
        }
    };
    QMenu* file = menuBar()->addMenu("&File");
    addEntries(file, kFileMenu);
    // Right after the File entries, the last action added is Exit.
    menuCommands_.back()->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    // The application-wide context lets Alt+F4 work even when focus is in another of the program's
    // windows.
    menuCommands_.back()->setShortcutContext(Qt::ApplicationShortcut);
    addEditingKeys();
    // The top-level entries are actions on the menu bar itself, not menus, and they carry their
    // ids like the rest.
    for (const MenuEntry& e : kTopLevelItems) {
        QAction* action = menuBar()->addAction(QString::fromUtf8(e.text));
        const CommandId id = e.id;
        if (const char* hint = client::commandHint(id)) action->setStatusTip(QString::fromUtf8(hint));
        action->setData(id);
        QObject::connect(action, &QAction::triggered, this, [this, id] { command(id); });
        menuCommands_.push_back(action);
    }
    addEntries(menuBar()->addMenu("&Help"), kHelpMenu);
    // States are refreshed as the File menu opens, so it is right even between two polls.
    QObject::connect(file, &QMenu::aboutToShow, this, [this] { updateCommandStates(); });

    // The tray menu's actions are kept in menuCommands_ too, so their enabled states follow the
    // same client checks.
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName("Tray menu");
    addEntries(trayMenu_, kTrayMenu);
    // The tray opens this menu itself; it has nothing to offer while the window is shown
    // or a dialog is open.
    QObject::connect(trayMenu_, &QMenu::aboutToShow, this, [this] {
        // The close is deferred until the menu has finished opening, so it is not undone by the
        // opening itself.
        if (isVisible() || (client_ && client_->modalDialogActive()))
            QTimer::singleShot(0, trayMenu_, &QMenu::close);
    });
}

void MainFrame::buildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    // Each of the two lines gets a picture label, which starts showing the state stored in
    // lineStates_.
    for (int line = 0; line < 2; ++line) {
        auto* label = new QLabel(bar);
        label->setObjectName(QString("Line %1").arg(line + 1));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        linePictures_[line] = label;
        bar->addPermanentWidget(label);
        showLineState(line, lineStates_[line]);
    }
}

void MainFrame::showLineState(int line, int state) {
    // Calls for any line other than 0 or 1, or for a state with no picture, are ignored and leave
    // the stored state unchanged.
    if (line < 0 || line > 1 || state < 0 || state >= kLinePictures) return;
    lineStates_[line] = state;
    QLabel* label = linePictures_[line];
    // The picture is made for the label's pixel ratio, so it stays sharp on high-density screens.
    label->setPixmap(linePicture(state, label->devicePixelRatioF()));
    label->setToolTip(QString("Line %1: %2").arg(line + 1).arg(capi::ConnectionStateName(state)));
}

const QLabel* MainFrame::linePictureLabel(int line) const {
    // Gives null for a line other than 0 or 1.
    return line == 0 || line == 1 ? linePictures_[line] : nullptr;
}

int MainFrame::linePictureState(int line) const {
    // Gives -1 for a line other than 0 or 1.
    return line == 0 || line == 1 ? lineStates_[line] : -1;
}

void MainFrame::updateCommandStates() {
    // Until a client is set, every control keeps its current state.
    if (!client_) return;
    toolBar_->updateEnabled([this](CommandId id) { return client_->commandEnabled(id); });
    for (QAction* action : menuCommands_)
        action->setEnabled(client_->commandEnabled(CommandId(action->data().toUInt())));
}

// ---- Helpers ----

void MainFrame::trace(const std::string& line) const {
    // A trace function in the configuration replaces the program's AppTrace.
    if (config_.trace)
        config_.trace(line);
    else
        AppTrace(line);
}

bool MainFrame::trayPlaced() const {
    return tray_ && tray_->placed();
}

bool MainFrame::windowShown() const {
    // The client's own record wins over visibility, since a minimised window is still visible but
    // counts as hidden when the client says so.
    return client_ ? client_->windowShown() : isVisible();
}

void MainFrame::setWindowShown(bool shown) {
    if (client_) client_->setWindowShown(shown);
}

PopupBanners* MainFrame::banners() {
    // Made at the first call, when the client's picture and font are set up.
    if (!banners_ && client_)
        banners_ = std::make_unique<PopupBanners>(client_->bannerImage(), client_->bannerFont(),
                                                  config_.headless);
    return banners_.get();
}

}  // namespace orvelin::shell
