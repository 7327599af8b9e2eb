/*
 * Implements the client window, the hub that builds every call-handling helper and routes messages
 * and commands to them. The constructor creates the history, the CAPI switch, the answering
 * machine, the decision, the settings reactions and the line events, and hands each one hook
 * lambdas that call back into the window. setupWindow runs once: it builds the list view, starts
 * CAPI and waits for that start to finish, then loads the ring, starts the worker, speech and link
 * threads, opens the tables and builds the list commands. cleanupWindow stops these in a fixed
 * order, and the destructor clears the global hooks before freeing the CAPI library. Each
 * WM_COMMAND first passes an enabler check and then goes through the response table.
 */
#include "client/window/client_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QValidator>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "capi/capi.h"
#include "client/answering_machine.h"
#include "client/call_decision.h"
#include "client/call_programs.h"
#include "client/fax_post.h"
#include "client/recording_recovery.h"
#include "client/speech_thread.h"
#include "client/text_log.h"
#include "client/window/answering_window_ports.h"
#include "client/text_messages.h"
#include "client/window/call_list_view.h"
#include "client/window/capi_job.h"
#include "client/window/docking.h"
#include "client/window/library_hooks.h"
#include "client/window/line_events.h"
#include "client/window/link_listener.h"
#include "client/window/list_commands.h"
#include "client/window/phone_tables.h"
#include "client/window/settings_library.h"
#include "client/window/settings_reactions.h"
#include "client/window/window_ports.h"
#include "media/fax_tiff.h"
#include "media/speech.h"
#include "platform/message_box.h"
#include "platform/spawn.h"
#include "platform/window_raise.h"
#include "settings/callers_dialog.h"
#include "settings/msn_table.h"
#include "settings/option_bits.h"
#include "settings/settings_store.h"

namespace orvelin::client {

using platform::AppMessage;
using platform::LResult;
using settings::HasOption;
using settings::OptionBits;

namespace {

// Caption of every message box this window shows.
constexpr const char* kCaption = "Orvelin";

// Accepts a text only while its UTF-8 form fits `maxBytes`: typing stops at the limit and
// a paste that would pass it is refused.
class Utf8LengthValidator : public QValidator {
  public:
    // maxBytes is an inclusive limit counted in UTF-8 bytes, not characters: with 3, "aé" (1 + 2
    // bytes) is accepted and "aéb" (4 bytes) is refused.
    Utf8LengthValidator(std::size_t maxBytes, QObject* parent)
        : QValidator(parent), maxBytes_(maxBytes) {}
    State validate(QString& input, int&) const override {
        // Invalid, rather than Intermediate, makes QLineEdit reject the edit itself, so the field
        // never holds an over-long text, even for a moment.
        return std::size_t(input.toUtf8().size()) <= maxBytes_ ? Acceptable : Invalid;
    }

  private:
    // Inclusive upper bound in bytes, fixed at construction.
    std::size_t maxBytes_;
};

// Pairs a command id with its status-bar text; commandHint searches these pairs in order.
struct Hint {
    platform::CommandId id;
    const char* text;
};
// A command that is not listed gets nullptr from commandHint; if an id appeared twice, the first
// entry would win.
constexpr Hint kHints[] = {
    {CM_CONFIGURE_MSN, "Configure MSN numbers and functions"},
    {CM_CALLER_LIST, "Configure number to name associations"},
    {CM_REJECT, "Reject current incoming call"},
    {CM_ANSWER, "Answer current incoming call"},
    {CM_HIDE, "Hide window"},
    {CM_CAPI_ON_OFF, "Turn on or off"},
    {CM_IMPORT_ADDRESS_BOOK, "Import address book from Windows Messaging (Exchange)."},
    {CM_OPTIONS, "Set options"},
    {CM_PLAY, "Play all new messages"},
    {CM_SEND, "Send text message"},
    {CM_RECORD, "Record welcome message"},
    {CM_REQUEST_INFO, "Request caller info"},
    {CM_OPEN_LOG, "Open the logfile containing previous incoming calls"},
};

// The list's context menu (items and the commands they send).
struct MenuItem {
    // A '&' before a letter makes that letter the item's keyboard accelerator in QMenu.
    const char* text;
    platform::CommandId id;
};
// The menu shows the items in this order. Each item's id rides in its QAction's data and goes to
// command() when the item is chosen.
constexpr MenuItem kContextMenu[] = {
    {"&Add to caller list", CM_ADD_CALLER},
    {"&Remove entry", CM_REMOVE_ENTRY},
    {"&Edit remark", CM_EDIT_REMARK},
    {"&Send message", CM_SEND_MESSAGE},
    {"Request info", CM_REQUEST_INFO},
    {"&Lookup", CM_LOOKUP},
};

// Builds the terminal line from the same cells the list shows, so logActivity can tell a visible
// change apart from an update that changed nothing shown. Example: time "10:02", called "123", no
// caller number, unnamed state and reason 0 give "10:02  to 123  from -  Shown", followed by the
// count cell.
std::string rowActivity(const TCallRecord& r) {
    const CallRow row = makeCallRow(r, false);
    std::string state(callStateName(r.state));
    // A state without a name is logged as "Shown".
    if (state.empty()) state = "Shown";
    std::string line = row.text[kColumnTime] + "  to " + row.text[kColumnCalled] + "  from " +
                       (row.text[kColumnCallerNumber].empty() ? "-" : row.text[kColumnCallerNumber]);
    if (!row.text[kColumnCallerName].empty()) line += " (" + row.text[kColumnCallerName] + ")";
    line += "  " + state;
    // A non-zero reason is appended as at least four hex digits: reason 52 becomes " 0x0034".
    if (r.reason != 0) {
        // Sixteen bytes hold " 0x", up to eight hex digits and the terminator.
        char reason[16];
        std::snprintf(reason, sizeof reason, " 0x%04X", unsigned(r.reason));
        line += reason;
    }
    // The count cell is appended as it stands, with no separator before it.
    return line + row.text[kColumnCount];
}

}  // namespace

// Linear search over kHints; returns nullptr when the id has no hint.
const char* commandHint(platform::CommandId id) {
    for (const Hint& h : kHints)
        if (h.id == id) return h.text;
    return nullptr;
}

// A listed command is enabled only while its test returns true. CM_ANSWER and CM_RECORD share
// CeAnswer, and both send commands share CeSend. A command not listed here is always enabled.
const ClientWindow::Enabler ClientWindow::kEnablers[] = {
    {CM_REJECT, &ClientWindow::CeReject},
    {CM_ANSWER, &ClientWindow::CeAnswer},
    {CM_RECORD, &ClientWindow::CeAnswer},
    {CM_SEND_MESSAGE, &ClientWindow::CeSend},
    {CM_SEND, &ClientWindow::CeSend},
};

// respond() picks the handler whose command or message id matches. Exit, Cancel and Hide all go to
// CmHide, so none of them ends the program.
const platform::Response<ClientWindow> ClientWindow::kResponses[] = {
    platform::onCommand(CM_EXIT_BUTTON, &ClientWindow::CmHide),
    platform::onCommand(CM_CANCEL_BUTTON, &ClientWindow::CmHide),
    platform::onCommand(CM_HIDE, &ClientWindow::CmHide),
    platform::onCommand(CM_REJECT, &ClientWindow::CmReject),
    platform::onCommand(CM_ANSWER, &ClientWindow::CmAnswer),
    platform::onCommand(CM_RECORD, &ClientWindow::CmRecord),
    platform::onCommand(CM_CAPI_ON_OFF, &ClientWindow::CmCapiOnOff),
    platform::onCommand(CM_OPEN_LOG, &ClientWindow::CmOpenLog),
    platform::onCommand(CM_CONFIGURE_MSN, &ClientWindow::CmConfigureMSN),
    platform::onCommand(CM_CALLER_LIST, &ClientWindow::CmCallerList),
    platform::onCommand(CM_IMPORT_ADDRESS_BOOK, &ClientWindow::CmImportAddressBook),
    platform::onCommand(CM_OPTIONS, &ClientWindow::CmOptions),
    platform::onCommand(CM_PLAY, &ClientWindow::CmPlay),
    platform::onCommand(CM_ADD_CALLER, &ClientWindow::CmAddCaller),
    platform::onCommand(CM_REMOVE_ENTRY, &ClientWindow::CmRemoveEntry),
    platform::onCommand(CM_EDIT_REMARK, &ClientWindow::CmEditRemark),
    platform::onCommand(CM_LOOKUP, &ClientWindow::CmLookup),
    platform::onCommand(CM_SEND_MESSAGE, &ClientWindow::CmSendMessage),
    platform::onCommand(CM_SEND, &ClientWindow::CmSend),
    platform::onCommand(CM_REQUEST_INFO, &ClientWindow::CmRequestInfo),
    platform::onMessage(platform::WM_OPEN_OPTIONS, &ClientWindow::EvOpenOptions),
    platform::onMessage(platform::WM_THREAD_DONE, &ClientWindow::EvThreadDone),
    platform::onMessage(platform::WM_FAX_DONE, &ClientWindow::EvFaxDone),
    platform::onMessage(platform::WM_CAPI_INCOMING_CALL, &ClientWindow::EvIncomingCall),
    platform::onMessage(platform::WM_CAPI_STATE_CHANGED, &ClientWindow::EvLineState),
    platform::onMessage(platform::WM_CAPI_DATA_SENT, &ClientWindow::EvDataSent),
    platform::onMessage(platform::WM_CAPI_DATA_RECEIVED, &ClientWindow::EvDataReceived),
    platform::onMessage(platform::WM_CAPI_DTMF, &ClientWindow::EvDtmf),
    platform::onMessage(platform::WM_CAPI_SWITCH_TO_FAX, &ClientWindow::EvSwitchToFax),
    platform::onMessage(platform::WM_CAPI_REGISTERED, &ClientWindow::EvCapiRegistered),
    platform::onMessage(platform::WM_CAPI_LOST, &ClientWindow::EvCapiLost),
    platform::onMessage(platform::WM_TIMER, &ClientWindow::EvTimer),
    platform::onMessage(platform::WM_REFRESH_LIST, &ClientWindow::EvRefreshList),
    platform::onMessage(platform::WM_RESTORE_WINDOW, &ClientWindow::EvRestoreWindow),
    platform::onMessage(platform::WM_SHOW_POPUP, &ClientWindow::EvShowPopup),
    platform::onMessage(platform::WM_CLOSE_POPUP, &ClientWindow::EvClosePopup),
    platform::onMessage(platform::WM_PLAY_DONE, &ClientWindow::EvPlayDone),
    platform::onMessage(platform::WM_SETTINGS_CHANGED, &ClientWindow::EvSettingsChanged),
    // WM_SERVER_SOCKET and WM_CLIENT_SOCKET go to the link's own server window.
};

// Only WM_COMMAND passes the enabler check. Every other message goes straight to the table.
LResult ClientWindow::dispatch(AppMessage& m) {
    // A command that is not available now does nothing, as a greyed-out button would.
    if (m.id == platform::WM_COMMAND && !commandEnabled(platform::CommandId(m.wParam))) return 0;
    // The result is the handler's return value, or respond's own result when no entry matches.
    return respond(kResponses, m);
}

// ---- Construction, set-up, clean-up ----

ClientWindow::ClientWindow(ClientWindowConfig config, QWidget* parent)
    : QWidget(parent), platform::AppWindow(config.clock), config_(std::move(config)) {
    setObjectName("Client Dialog");
    setWindowTitle("Client Dialog");
    // Reloaded before the number list is rebuilt from the settings on the next line.
    settings::ReloadMSNSettings(true);
    rebuildNumberList();
    // Speech is built only when COM was initialised and announcing is on. Otherwise speech_ stays
    // null and speechObject() reports that nothing announces callers.
    if (config_.comInitialized && HasOption(settings::GetOptions(), OptionBits::AnnounceCallers))
        rebuildSpeechObject();
    // Loaded before any CAPI use. The destructor frees it only after capi_ has been destroyed.
    capi::LoadCapiDll();

    // link_ is null until setupWindow creates the listener, so a call queued before then is not
    // passed on to clients.
    history_ = std::make_unique<CallHistory>(CallHistory::Config{
        .programDir = config_.programDir,
        .maxCalls = settings::GetMaxCalls(),
        .log = [](std::string_view line) { capi::WriteCapiLog(std::string(line)); },
        .queueToClients =
            [this](int index) {
                if (link_) link_->queueCall(index);
            },
        .options = [] { return settings::GetOptions(); },
    });
    // A configured capiOps replaces the real CAPI operations. Both kinds are bound to this
    // window's reference, so CAPI events arrive as messages to it.
    capi_ = std::make_unique<CapiSwitch>(config_.capiOps ? config_.capiOps(ref())
                                                         : realCapiOps(ref()));
    // Called when a start of CAPI has ended, either on or off.
    capi_->onSettled([this](bool on) { capiSettled(on); });
    tables_ = std::make_unique<PhoneTables>();
    // The library shares modalDialogActive_ by pointer, so modalDialogActive() reflects the
    // dialogs it opens.
    library_ = std::make_unique<SettingsLibrary>(config_.libraryDir, config_.settingsLibraryFile,
                                                 config_.programDir, &modalDialogActive_);
    unanswered_ = std::make_unique<UnansweredLines>(
        [](const std::string& text) { capi::WriteCapiLog(text); });
    answeringPorts_ = std::make_unique<WindowAnsweringPorts>(*this);
    // The answering machine holds lines_ and the history. Both are declared before answering_, so
    // they are destroyed after it.
    answering_ = std::make_unique<AnsweringMachine>(config_.programDir, lines_, *history_,
                                                    *answeringPorts_);
    // The default line handler. setLineHandler(nullptr) comes back to it.
    handler_ = answering_.get();
    // The CAPI worker reports the end of a voice link that is to carry a fax; the line
    // is this thread's, so the switch runs here while the worker waits.
    capi::SetFaxSwitchHandler([window = ref()](int id, std::uint16_t messageNumber) {
        // The lambda captures a window reference rather than this. The destructor clears the
        // handler before the window goes away.
        window.send(platform::WM_CAPI_SWITCH_TO_FAX, platform::WParam(id), messageNumber);
    });
    ports_ = std::make_unique<WindowCallPorts>(*this);
    // Built after ports_ and handler_, which it is given. setLineHandler builds it again whenever
    // the handler changes.
    decision_ = std::make_unique<CallDecision>(*ports_, lines_, *handler_);

    reactions_ = std::make_unique<SettingsReactions>(SettingsReactions::Hooks{
        .reloadMsn = [] { settings::ReloadMSNSettings(true); },
        .rebuildSpeech = [this] { rebuildSpeechObject(); },
        .speechWanted =
            [this] {
                return config_.comInitialized &&
                       HasOption(settings::GetOptions(), OptionBits::AnnounceCallers);
            },
        .refreshList = [this] { post(platform::WM_REFRESH_LIST); },
        .serviceProcess = config_.service.registerProcess,
        .serviceOption = [] { return HasOption(settings::GetOptions(), OptionBits::RunAsService); },
        .rebuildNumberList = [this] { rebuildNumberList(); },
        .updateTray = [this] { updateTray(); },
        .sendText =
            [this](const std::string& recipient) { texts_->send(recipient, true, std::nullopt); },
    });
    // Created after the reactions even though their sendText hook uses texts_: the hook reads the
    // pointer only when it is called, after construction.
    texts_ = makeTextMessages();
    lineEvents_ = std::make_unique<LineEvents>(
        lines_, *history_,
        LineEvents::Hooks{
            .showLineState = config_.frame.showLineState,
            .killTimer =
                [this](platform::TimerId id) {
                    // Timer id 0 means no timer was started, so it is not killed.
                    if (id != 0) killTimer(id);
                },
            .closePopup =
                [this](int line) { post(platform::WM_CLOSE_POPUP, platform::WParam(line)); },
            .stopSpeech =
                [this] {
                    // A null speech object means there is nothing to stop.
                    if (auto mode = speechObject()) mode->AudioReset();
                },
            .launchAtClear =
                [this](const TCallRecord& r, const LineRecord& line) {
                    // workers_ exists only after setupWindow, so a clear that comes earlier starts
                    // no program.
                    if (workers_)
                        workers_->launchProgram(
                            r.id, makeProgramCommand(line.launchAtClear, line.atClearParam),
                            line.waitAtClear);
                },
            .afterCall =
                [this](const TCallRecord& r) {
                    if (workers_) workers_->runAfterCallProgram(&r);
                },
            .nowSeconds1901 =
                [] { return makeArrivalTime(std::chrono::system_clock::now()).seconds1901; },
            .rowUpdated =
                [this](const TCallRecord& r) {
                    // The model is refreshed before the activity line is built, so the list and
                    // the terminal show the same state.
                    listChanged();
                    logActivity(r);
                },
            .linkUp = [this](int line) { answering_->linkUp(line); },
            .clearMode = [this](int line, TCallRecord* r,
                                std::int16_t pages) { return answering_->cleared(line, r, pages); },
            .dataCount = [this](
                             int line, const TCallRecord& r,
                             std::int16_t pages) { return answering_->dataCount(line, r, pages); },
            .textMessageCall =
                [this](int id, std::uint32_t parameter) {
                    return texts_->stateChanged(id, parameter);
                },
        });

    // Font for the caller banners, read through bannerFont(): Arial at 72 pixels, bold.
    bannerFont_ = QFont("Arial");
    bannerFont_.setPixelSize(72);
    bannerFont_.setBold(true);
    // Installed last, when history_ and reactions_ both exist, because the hooks call into them.
    // The destructor clears them first.
    setLibraryHooks({
        .ringCount = [this] { return int(history_->ring().size()); },
        .settingsChanged = [this](unsigned bits,
                                  const char* text) { return reactions_->apply(bits, text); },
    });
}

ClientWindow::~ClientWindow() {
    // The global hooks are removed before any member goes, so the library and the CAPI worker
    // cannot reach a half-destroyed window.
    setLibraryHooks({});
    capi::SetFaxSwitchHandler({});
    // Does nothing when setupWindow never ran or cleanup has already run.
    cleanupWindow();
    // The view goes before the model it shows; Qt would delete it only after the members.
    delete view_;
    view_ = nullptr;
    closeWindow();
    capi_.reset();  // waits (briefly) for the release on CAPI's own thread
    // Freed only after capi_ has finished its release on CAPI's own thread.
    capi::FreeCapiDll();
}

void ClientWindow::setupWindow() {
    // setupWindow runs only once; later calls return at once.
    if (set_) return;
    set_ = true;
    // Solid 400×96 background for the banners, read through bannerImage().
    bannerImage_ = QPixmap(400, 96);
    bannerImage_.fill(QColor("#1e3a5f"));

    // The view gets this window as its Qt parent. The destructor deletes it explicitly, before
    // model_.
    model_ = std::make_unique<CallTableModel>(history_->list());
    view_ = new CallListView(*model_, this);
    // Checks view_ because the destructor sets it to null before the history is destroyed.
    history_->list().setRowShown([this](const CallRow& row) {
        if (view_) view_->widenFor(row);
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);  // the list fills the client area less 3 pixels
    layout->addWidget(view_);
    // The view is the context object, so the connections end when the view is deleted.
    QObject::connect(view_, &QWidget::customContextMenuRequested, view_,
                     [this](const QPoint& at) { contextMenu(at); });
    QObject::connect(view_, &QAbstractItemView::doubleClicked, view_,
                     [this](const QModelIndex& index) { doubleClicked(index); });

    CmCapiOnOff();  // a start that fails shows its box then (capiSettled)
    // Returns at once unless the CAPI start is still waiting for the driver.
    waitForCapiStart();
    if (config_.frame.showLineState) {
        // Line indicators 0 and 1 are both set to state 0 before any call arrives.
        config_.frame.showLineState(0, 0);
        config_.frame.showLineState(1, 0);
    }

    // recoverRecordings looks records up by ring index, so the ring must be loaded first.
    history_->load();  // writes a fresh file when there is none
    recoverRecordings();
    listChanged();

    // Workers start only after the ring is loaded, so worker messages find their records.
    workers_ = std::make_unique<CallWorkers>(ref());
    speechThread_ = std::make_unique<SpeechThread>(
        SpeechThread::hooksFor(config_.comInitialized, [this] { return speechObject(); }));

    link_ = std::make_unique<LinkListener>(history_->ring());
    // The hostPort hook, when set, wins over the stored setting.
    link_->listen(config_.hostPort ? config_.hostPort() : settings::GetHostPort());

    tables_->open(config_.programDir);

    listCommands_ = std::make_unique<ListCommands>(
        *history_,
        ListCommands::Hooks{
            .options = [] { return settings::GetOptions(); },
            .programDir = config_.programDir,
            .editText = [this](const std::string& current) -> std::optional<std::string> {
                QInputDialog dialog(this);
                dialog.setWindowTitle(kEditCommentCaption);
                dialog.setLabelText(kEditCommentPrompt);
                dialog.setTextValue(QString::fromStdString(current));
                // The field takes no more than the record holds, so nothing is cut later.
                if (auto* edit = dialog.findChild<QLineEdit*>())
                    edit->setValidator(new Utf8LengthValidator(
                        decltype(TCallRecord::comment)::capacity() - 1, edit));
                // Cancel gives nullopt, which is distinct from an accepted empty text.
                if (dialog.exec() != QDialog::Accepted) return std::nullopt;
                return dialog.textValue().toStdString();
            },
            .autosizeColumn = [this](int column) { view_->autosizeColumn(column); },
            .listChanged = [this] { listChanged(); },
            .raiseWindow =
                [](const std::string& title) { return platform::raiseTopLevelWindow(title); },
            .spawn =
                [](const std::vector<std::string>& argv) { return platform::spawnProgram(argv); },
            .playSound =
                [this](const std::string& path) {
                    // Reports failure when no player was configured.
                    return config_.player.play && config_.player.play(path);
                },
            .openDocument = [](const std::string& path) { return platform::openDocument(path); },
            .convertFax =
                [](const std::string& sff, std::string* written) {
                    return media::ConvertSffToTiff(sff, written);
                },
            .box =
                [this](const std::string& text) {
                    platform::messageBox(text, kCaption, platform::BoxButtons::Ok,
                                         platform::BoxIcon::Error, std::nullopt, this);
                },
            .lookupApp = [] { return settings::GetLookupApp(); },
            .lookupWindow = [] { return settings::GetLookupWindow(); },
            .report = [this](const std::string& text) { reportStartFailure(text); },
        });
}

// The line is always written to the CAPI log. The status bar shows it only when the frame gives
// that hook.
void ClientWindow::reportStartFailure(const std::string& text) {
    const std::string line = "Could not start the program: " + text;
    capi::WriteCapiLog(line);
    if (config_.frame.setStatusText) config_.frame.setStatusText(line);
}

// The MSN table is read once. Without one, no recovered call starts a log.
void ClientWindow::recoverRecordings() {
    const auto numbers = settings::CurrentMSNTable();
    for (const RecoveredRecording& r :
         client::recoverRecordings(config_.programDir, history_->ring(), settings::GetOptions(),
                                   [](const std::string& text) { capi::WriteCapiLog(text); })) {
        // A recovery with a negative ring index has no record in the ring to update.
        if (r.ringIndex < 0) continue;
        const TCallRecord& record = history_->ring().at(std::uint32_t(r.ringIndex));
        history_->updateCallRow(record);
        // MSN numbers count from 1 and table entries from 0, so MSN 1 is entry 0.
        const settings::MSNEntry* msn = numbers ? numbers->entry(r.msnNumber - 1) : nullptr;
        // Only an MSN with logging on starts a log for the recovered call, from the record's own
        // count.
        if (msn && msn->log) history_->startLog(record, record.count);
    }
}

void ClientWindow::cleanupWindow() {
    // Runs only after setupWindow and only once, whether it is called directly or from the
    // destructor.
    if (!set_ || cleaned_) return;
    cleaned_ = true;
    // The box turns the event loop until it is painted: shown before the tables close, so
    // no timer, message or socket runs between closing them and stopping CAPI.
    if (config_.frame.closingDown) config_.frame.closingDown();
    // Tables are closed first, then CAPI is disabled, so no call arrives while the rest shuts
    // down.
    tables_->closeAll();
    capi_->disable();
    answering_->endCalls();
    if (playThread_) stopPlaying();
    if (speechThread_) speechThread_->stop();
    if (link_) link_->shutdown();
    // Workers hold copies only, but the after-call programs must not outlive the window.
    if (workers_) workers_->stop();
    // Flushed last, after everything that could still change the ring has stopped.
    history_->flush();
}

bool ClientWindow::canClose(bool sessionEnding) {
    // When the session is ending, the window closes without asking.
    if (sessionEnding) return true;
    // Closes only on Yes. No is the default answer, so Enter or dismissing the box keeps the
    // program running.
    return platform::messageBox(kQuitQuestion, kCaption, platform::BoxButtons::YesNo,
                                platform::BoxIcon::Warning, platform::BoxAnswer::No,
                                this) == platform::BoxAnswer::Yes;
}

void ClientWindow::EvSize() {
    // Nothing is placed while the window is hidden, before the view exists, or when the frame
    // lacks either hook.
    if (!windowShown_ || !view_ || !config_.frame.workArea || !config_.frame.placeFrame) return;
    const QRect area = config_.frame.workArea();
    if (area == workArea_) return;
    // Stored first: placing the frame resizes this window and comes back here.
    workArea_ = area;
    // The frame must be wide enough for every column at its minimum width: columns of 80, 120 and
    // 200 give 400.
    int columns = 0;
    for (int width : view_->columnMinWidths()) columns += width;
    const QRect frame = dockedFrameGeometry(area, columns);
    // An empty geometry leaves the frame where it is.
    if (!frame.isEmpty()) config_.frame.placeFrame(frame);
}

void ClientWindow::refitShown() {
    // Compares first so that an unchanged work area writes no log line.
    if (!config_.frame.workArea) return;
    const QRect area = config_.frame.workArea();
    if (area == workArea_) return;
    capi::WriteCapiLogf("Etter SPI_GETWORKAREA w=%d h=%d", area.width(), area.height() - 28);
    EvSize();
}

void ClientWindow::resizeEvent(QResizeEvent* event) {
    // Every resize checks again, but EvSize returns at once unless the work area changed.
    EvSize();
    QWidget::resizeEvent(event);
}

void ClientWindow::closeEvent(QCloseEvent* event) {
    // The close is refused and the window is only hidden, so call handling keeps running.
    event->ignore();
    CmHide();
}

void ClientWindow::setLineHandler(LineHandler* handler) {
    // Null restores the answering machine.
    handler_ = handler ? handler : answering_.get();
    // CallDecision receives the handler when it is built, so it is built again to use the new one.
    decision_ = std::make_unique<CallDecision>(*ports_, lines_, *handler_);
}

std::uint16_t ClientWindow::linkPort() const {
    // Returns 0 before setupWindow has created the listener.
    return link_ ? link_->port() : 0;
}

// ---- Enablers ----

bool ClientWindow::commandEnabled(platform::CommandId id) const {
    // The first enabler whose id matches decides the result.
    for (const Enabler& e : kEnablers)
        if (e.id == id) return (this->*e.test)();
    return true;
}

bool ClientWindow::CeReject() const {
    // Needs a current line that has a record and whose connection CAPI reports in use.
    return currentLine_ != kNoCurrentLine && lines_.at(currentLine_) &&
           capi::IsConnectionInUse(currentLine_);
}

bool ClientWindow::CeAnswer() const {
    const LineRecord* line = lines_.at(currentLine_);
    // Also requires the line to be waiting for an answer (D_ConnectPending), so a connected call
    // cannot be answered again.
    return CeReject() && line && line->lineState == capi::D_ConnectPending;
}

// ---- Messages ----

LResult ClientWindow::EvIncomingCall(AppMessage& m) {
    // take() moves ownership of the call info to the decision.
    decision_->incomingCall(int(m.wParam), m.take<capi::IncomingCallInfo>());
    return 0;
}

namespace {

// The line handlers never let anything leave through the message loop; what they throw
// is logged.
template <typename Work>
void guarded(const char* handler, Work&& work) {
    // Logs anything thrown, with the handler's name. The catch-all covers exceptions that are not
    // std::exception.
    try {
        work();
    } catch (const std::exception& e) {
        capi::WriteCapiLog(std::string("Error in the ") + handler + ": " + e.what());
    } catch (...) {
        capi::WriteCapiLog(std::string("Error in the ") + handler + ": unknown exception");
    }
}

}  // namespace

LResult ClientWindow::EvLineState(AppMessage& m) {
    guarded("line state handler", [&] {
        // peek() leaves the info owned by the message. Only a clear carries it, and any other
        // state change reports 0 fax pages.
        const auto* cleared = m.peek<capi::ClearedCallInfo>();
        lineEvents_->stateChanged(int(m.wParam), std::uint32_t(m.lParam),
                                  cleared ? cleared->FaxPages : std::int16_t(0));
    });
    return 0;
}

LResult ClientWindow::EvDataSent(AppMessage& m) {
    guarded("data-sent handler", [&] {
        // The message number sits in the high 16 bits: lParam 0x00050000 gives 5.
        answering_->dataSent(int(m.wParam), std::uint16_t(std::uint32_t(m.lParam) >> 16));
    });
    return 0;
}

LResult ClientWindow::EvDataReceived(AppMessage& m) {
    auto* info = m.peek<capi::ReceivedDataInfo>();
    // A message without data is ignored, and Respond is not touched.
    if (!info) return 0;
    guarded("data handler",
            [&] { answering_->dataReceived(int(m.wParam), info->Data, info->DataLength); });
    // Set even when the handler threw, because guarded() catches the exception.
    if (info->Respond) *info->Respond = 1;
    return 0;
}

LResult ClientWindow::EvDtmf(AppMessage& m) {
    if (std::unique_ptr<capi::DtmfInfo> keys = m.take<capi::DtmfInfo>())
        answering_->dtmf(int(m.wParam), keys->Keys);
    return 0;
}

LResult ClientWindow::EvCapiRegistered(AppMessage& m) {
    // The job runs on the window thread and is freed when this scope ends.
    if (std::unique_ptr<CapiJob> job = m.take<CapiJob>())
        if (job->run) job->run();
    return 0;
}

void ClientWindow::waitForCapiStart() {
    // The rest of the start-up follows the registration's answer (its box comes first), as
    // when the window thread waited inside it; but this loop runs the window's messages, its
    // timers, the tray and a signal to end, and switching CAPI off ends the wait too.
    if (!capi_->starting()) return;
    // A nested loop that polls every 20 ms. It ends when the start is no longer pending or
    // platform::boxesDismissed() reports true.
    QEventLoop wait;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (!capi_->starting() || platform::boxesDismissed()) wait.quit();
    });
    poll.start(20);
    wait.exec();
}

LResult ClientWindow::EvCapiLost(AppMessage&) {
    // Only an enabled layer is toggled, so the toggle always switches it off.
    if (capi_->enabled()) CmCapiOnOff();  // the layer is no longer registered: show it off
    return 0;
}

void ClientWindow::showCapiStarting(bool starting) {
    // Changes the status bar only when the value changes, so repeated calls leave other status
    // text alone.
    if (starting == capiStartingShown_) return;
    capiStartingShown_ = starting;
    if (config_.frame.setStatusText) config_.frame.setStatusText(starting ? kCapiStartingText : "");
}

void ClientWindow::capiSettled(bool on) {
    // The starting text is cleared on success and on failure alike. The box appears only when the
    // start failed.
    showCapiStarting(false);
    updateTray();
    if (!on)
        platform::messageBox(kCapiRegisterFailedText, kCaption, platform::BoxButtons::Ok,
                             platform::BoxIcon::Error, std::nullopt, this);
}

LResult ClientWindow::EvSwitchToFax(AppMessage& m) {
    // The low 16 bits of lParam carry the message number.
    answering_->switchLineToFax(int(m.wParam), std::uint16_t(m.lParam));
    return 0;
}

LResult ClientWindow::EvTimer(AppMessage& m) {
    const auto id = platform::TimerId(m.wParam);
    // The decision looks first, and a timer it owns goes no further.
    if (decision_->answerDelayElapsed(id)) return 0;
    if (id == kBlinkTimer) {
        // Each tick flips the tray between its two blink images.
        blinkPhase_ = !blinkPhase_;
        updateTray();
    } else if (id == kSmsTimer) {
        texts_->timeElapsed();
    }
    return 0;
}

LResult ClientWindow::EvThreadDone(AppMessage& m) {
    // The worker handle is carried in lParam.
    if (workers_) workers_->threadDone(WorkerHandle(m.lParam));
    return 0;
}

LResult ClientWindow::EvFaxDone(AppMessage& m) {
    std::unique_ptr<FaxDone> done = m.take<FaxDone>();
    if (!done) return 0;
    // The row is redrawn only when applyFaxDone reports a change for a record that still exists.
    if (TCallRecord* record = history_->edit(done->callId); record && applyFaxDone(*record, *done)) {
        history_->updateCallRow(*record);
        listChanged();
    }
    // The worker is reported done even when the record is gone or nothing changed.
    if (workers_) workers_->threadDone(done->handle);
    return 0;
}

LResult ClientWindow::EvRefreshList(AppMessage&) {
    // The date format is read again before the rows are rebuilt with it.
    history_->list().setLongDate(HasOption(settings::GetOptions(), OptionBits::LongDate));
    history_->list().rebuild();
    listChanged();
    return 0;
}

LResult ClientWindow::EvRestoreWindow(AppMessage&) {
    // Showing the window again stops the blinking and refits the frame.
    killTimer(kBlinkTimer);
    EvSize();
    // The tray is redrawn only if the last blink left it in the lit phase.
    if (blinkPhase_) {
        blinkPhase_ = false;
        updateTray();
    }
    return 0;
}

LResult ClientWindow::EvShowPopup(AppMessage& m) {
    if (config_.frame.showPopup) return config_.frame.showPopup(m);
    return 0;  // the record goes with the message
}

LResult ClientWindow::EvClosePopup(AppMessage& m) {
    // Every connection may have a banner, on a line or not.
    if (config_.frame.closePopup) return config_.frame.closePopup(m);
    return 0;
}

LResult ClientWindow::EvPlayDone(AppMessage& m) {
    // kPlayHeard carries the message that has just been heard. Any other wParam means the whole
    // play has ended.
    if (m.wParam == kPlayHeard) {
        std::unique_ptr<MessageHeard> heard = m.take<MessageHeard>();
        TCallRecord* record = heard ? history_->edit(heard->id) : nullptr;
        if (record && markHeard(*record)) {
            history_->updateCallRow(*record);
            listChanged();
        }
        return 0;
    }
    // CmPlay while a play thread exists takes the stop branch, which resets the play state.
    if (playThread_) CmPlay();  // everything was played: the stop branch
    return 0;
}

LResult ClientWindow::EvSettingsChanged(AppMessage& m) {
    // lParam carries a text pointer that is passed on as it is.
    return reactions_->apply(std::uint32_t(m.wParam), reinterpret_cast<const char*>(m.lParam));
}

LResult ClientWindow::EvOpenOptions(AppMessage&) {
    CmOptions();
    return 0;
}

// ---- Helpers ----

void ClientWindow::listChanged() {
    // Before setupWindow there is no model to refresh.
    if (model_) model_->refresh();
}

void ClientWindow::logActivity(const TCallRecord& record) {
    // Hidden records and headless-free runs log nothing.
    if (!config_.activityLog || record.hidden()) return;
    std::string line = rowActivity(record);
    // Clearing the whole map past 512 ids bounds its size. Afterwards the next update of each call
    // logs again even if nothing shown changed.
    if (lastActivity_.size() > 512) lastActivity_.clear();
    std::string& last = lastActivity_[record.id];
    // Compared per call id, so repeated updates of one call log only when their line differs.
    if (last == line) return;  // an update that changed nothing shown
    last = line;
    config_.activityLog(line);
}

void ClientWindow::updateTray() {
    // A start still waiting for the driver shows as on: the button then switches it off.
    if (config_.frame.updateTrayState)
        config_.frame.updateTrayState(capi_ && capi_->state() != CapiSwitch::State::Off, blinkPhase_);
}

void ClientWindow::rebuildNumberList() {
    // Replaces the global configured-number list with one built from the current settings.
    capi::TheConfiguredNumberList().set(configuredNumberListFromSettings());
}

std::shared_ptr<media::CTTSMode> ClientWindow::speechObject() const {
    // Returns a shared_ptr copy under the lock, so the caller keeps the object alive even if a
    // rebuild swaps it meanwhile.
    std::lock_guard lock(speechMutex_);
    return speech_;
}

void ClientWindow::rebuildSpeechObject() {
    std::shared_ptr<media::CTTSMode> old;
    {
        std::lock_guard lock(speechMutex_);
        // The old object is taken out under the lock and reset outside it. Until the new one is
        // stored, readers see null and announce nothing.
        old = std::move(speech_);
    }
    if (old) old->AudioReset();
    auto mode = std::make_shared<media::CTTSMode>();
    media::TTSModeInfo info;
    media::TTSModeRank rank;
    const std::string engine = settings::GetSpeechEngine();
    // A named engine is chosen by its mode name. Without a name, the choice is ranked by language.
    if (!engine.empty()) {
        info.modeName = engine;
        rank.modeName = 1;
    } else {
        rank.language = 1;  // no language given: the default voice
    }
    // When Init fails, speech_ ends up null rather than holding an unusable object.
    if (mode->Init(info, &rank) != media::S_OK) mode.reset();
    // The lock is held only for the store, not during Init.
    std::lock_guard lock(speechMutex_);
    speech_ = std::move(mode);
}

void ClientWindow::contextMenu(const QPoint& at) {
    // With nothing selected, the row under the cursor becomes current. A click outside the rows
    // opens no menu.
    if (view_->selectedIds().empty()) {
        const QModelIndex index = view_->indexAt(at);
        if (!index.isValid()) return;
        view_->setCurrentIndex(index);
    }
    QMenu menu(this);
    // Each item carries the command it sends.
    for (const MenuItem& item : kContextMenu)
        menu.addAction(QString::fromUtf8(item.text))->setData(QVariant::fromValue(item.id));
    QObject::connect(&menu, &QMenu::triggered, this, [this](QAction* action) {
        // Sends the command id carried by the chosen action.
        command(action->data().value<platform::CommandId>());
    });
    // Runs modally at the cursor's screen position. The menu and its connection end with this
    // function.
    menu.exec(view_->viewport()->mapToGlobal(at));
}

void ClientWindow::doubleClicked(const QModelIndex& index) {
    const std::uint32_t id = model_->idAt(index.row());
    // Id 0 means no call at that row, so nothing is activated.
    if (id != 0) listCommands_->activate(id);
}

}  // namespace orvelin::client
