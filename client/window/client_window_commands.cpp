// The client window's commands. Each works on the current call's line or on the selected
// entries of the call list; the work itself is done by the classes named for it.
#include <QGuiApplication>
#include <QScreen>

#include "capi/capi.h"
#include "client/answering_machine.h"
#include "client/call_decision.h"
#include "client/text_log.h"
#include "client/text_messages.h"
#include "client/window/call_list_view.h"
#include "client/window/client_window.h"
#include "client/window/list_commands.h"
#include "client/window/phone_tables.h"
#include "client/window/settings_library.h"
#include "client/window/settings_reactions.h"
#include "media/speech.h"
#include "platform/message_box.h"
#include "platform/spawn.h"
#include "settings/callers_dialog.h"
#include "settings/caller_lookup.h"
#include "settings/msn_table.h"
#include "settings/option_bits.h"
#include "settings/settings_hive.h"
#include "settings/settings_store.h"
#include "settings/settings_values.h"

namespace orvelin::client {

using settings::OptionBits;

// Pairs this widget's top-left corner in screen coordinates with the height and width of the
// top-level window's outer frame. The braces put height before width, and that is the order the
// dialogs below receive through DialogPlacement.
DialogPlacement ClientWindow::placement() const {
    const QWidget* top = window();
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    const QRect frame = top->frameGeometry();
    return {origin.x(), origin.y(), frame.height(), frame.width()};
}

void ClientWindow::CmHide() {
    // The frame hook is optional, and windowShown_ is cleared whether or not it is set.
    if (config_.frame.hideMainWindow) config_.frame.hideMainWindow();
    windowShown_ = false;
}

void ClientWindow::CmReject() {
    // Stops the answer-delay timer first so it cannot answer the line being torn down. A call
    // still waiting for a connect response gets a response before the disconnect; a call in any
    // other state goes straight to disconnect.
    if (!CeReject()) return;
    LineRecord& line = *lines_.at(currentLine_);
    killTimer(answerDelayTimer(currentLine_));
    if (line.lineState == capi::D_ConnectPending) capi::ConnectResp(currentLine_, 0, 1, 1, 0, nullptr);
    capi::Disconnect(currentLine_);
    // The history record is looked up by the line's call id. If it is gone, only the line is
    // cleared and nothing is marked, redrawn or logged.
    if (TCallRecord* record = history_->edit(line.callId)) {
        record->setState(CallState::Rejected);
        history_->updateCallRow(*record);
        listChanged();
        logActivity(*record);
    }
    // This is reset on both paths, so after a reject no line is current.
    currentLine_ = kNoCurrentLine;
}

void ClientWindow::CmAnswer() {
    if (!CeAnswer()) return;
    // Stopping the answer-delay timer before answering leaves this manual answer as the only one
    // in effect.
    killTimer(answerDelayTimer(currentLine_));
    handler_->answerWithGreeting(currentLine_, lines_.at(currentLine_)->msnNumber);
}

void ClientWindow::CmRecord() {
    if (!CeAnswer()) return;
    killTimer(answerDelayTimer(currentLine_));
    LineRecord& line = *lines_.at(currentLine_);
    // Set before answerWithGreeting runs, so the flag is already on the line when the handler
    // takes the call; otherwise this is the same as CmAnswer.
    line.recordingGreeting = true;
    handler_->answerWithGreeting(currentLine_, line.msnNumber);
}

void ClientWindow::CmCapiOnOff() {
    // Also during a start that waits for the driver: off at once.
    if (capi_->state() != CapiSwitch::State::Off) {
        capi_->disable();
        answering_->endCalls();
        texts_->forgetAll();  // their clearings will not come any more
    } else {
        // The reader calls settings::GetOptions each time it is asked, so the CAPI side sees the
        // options as stored at that moment. It is installed before enable() so it is in place when
        // the start begins.
        capi::SetOptionsReader([]() -> std::optional<std::uint32_t> { return settings::GetOptions(); });
        capi_->enable();
    }
    // Runs on both branches, so the status display and the tray follow the new state, including a
    // start still in progress.
    showCapiStarting(capi_->starting());
    updateTray();
}

void ClientWindow::CmOpenLog() {
    const platform::SpawnResult r = platform::editTextFile(textLogPath(config_.programDir).string());
    if (!r.started()) reportStartFailure("Open log: " + r.error);
}

void ClientWindow::CmConfigureMSN() {
    const std::optional<std::uint16_t> saved =
        library_->msnDialog(capi_->controllerCount(), faxCapable(), placement());
    // The dialog yields nullopt or zero when nothing was saved. Only a nonzero result reloads the
    // MSN settings and rebuilds the number list.
    if (!saved || *saved == 0) return;
    settings::ReloadMSNSettings(faxCapable());
    rebuildNumberList();
}

void ClientWindow::CmCallerList() {
    settings::CallerListContext context;
    context.programDir = config_.programDir;
    context.libraryDir = config_.libraryDir;
    context.libraryFile = config_.settingsLibraryFile;
    // context.ring points into this local copy. It stays valid because image lives until the
    // function ends, after RunCallerList has returned.
    const std::vector<std::uint8_t> image = history_->ring().snapshot();
    context.ring = image.data() + 4;  // the records in their file layout
    context.ringHead = int(history_->ring().head());
    context.modalDialogActive = &modalDialogActive_;
    settings::RunCallerList(this, context);
}

void ClientWindow::CmOptions() {
    const ServiceHooks& service = config_.service;
    const std::uint32_t stored = settings::GetOptions();
    // When the service can report its auto-start state, the baseline is what optionsBeforeDialog
    // makes of the stored bits and that state. Otherwise the baseline is the stored bits alone.
    const std::uint32_t before =
        service.queryAutoStart ? optionsBeforeDialog(stored, service.queryAutoStart()) : stored;
    const std::string oldEngine = settings::GetSpeechEngine();
    // Cancelling returns before any option is read back or acted on.
    if (!library_->configDialog(placement())) return;
    const std::uint32_t after = settings::GetOptions();
    rebuildNumberList();  // the form may have changed "Discrete"
    // XOR keeps exactly the bits that differ, e.g. 0b0110 ^ 0b0100 = 0b0010. Only a change of the
    // LongDate bit refreshes the list and resizes the time column.
    if ((before ^ after) & OptionBits::LongDate) {
        post(platform::WM_REFRESH_LIST);
        view_->autosizeColumn(kColumnTime);
    }
    // Hands the before and after bits to the service switch, together with a message-box callback
    // for its texts and a writer that stores the options it settles on.
    switchServiceAfterDialog(
        before, after,
        {service,
         [this](const char* text) {
             platform::messageBox(text, "Orvelin", platform::BoxButtons::Ok,
                                  platform::BoxIcon::Information, std::nullopt, this);
         },
         [](std::uint32_t options) { settings::SetOptions(options); }});
    // Speech is reapplied when announcing callers was switched either way, or when a different
    // speech engine was chosen.
    if (((before ^ after) & OptionBits::AnnounceCallers) || settings::GetSpeechEngine() != oldEngine)
        reactions_->apply(kChangedSpeech, nullptr);
}

void ClientWindow::stopPlaying() {
    // Expects playThread_ to be set. The thread is stopped before its object is destroyed, and
    // then the play button is shown released.
    playThread_->stop();
    playThread_.reset();
    if (config_.frame.setPlayButton) config_.frame.setPlayButton(false);
}

void ClientWindow::CmPlay() {
    if (playThread_) {
        stopPlaying();
        return;
    }
    // With no player running, a new PlayThread is started, but only when the player config
    // provides startIfIdle. It receives the ring's unheard messages.
    if (!config_.player.startIfIdle) return;
    playThread_ = std::make_unique<PlayThread>(ref(), unheardMessages(history_->ring()), config_.player);
    if (config_.frame.setPlayButton) config_.frame.setPlayButton(true);
}

void ClientWindow::CmAddCaller() {
    const std::uint32_t id = view_->firstSelectedId();
    const TCallRecord* record = history_->find(id);
    if (!record) return;
    const bool restricted = record->restricted();
    const std::string number =
        settings::callerKeyText(record->callerNumber.view(), restricted);
    // The buffer is zero-filled and receives at most N - 1 bytes of an N-byte buffer, so its last
    // byte stays a terminator whatever the number's length.
    std::vector<char> buffer(settings::kCallerNumberBufferBytes, '\0');
    std::memcpy(buffer.data(), number.data(), std::min(number.size(), buffer.size() - 1));
    const std::vector<std::uint8_t> image = history_->ring().snapshot();
    // The form gets the ring's records in file layout (the snapshot's first four bytes skipped)
    // and the head index; image outlives the call.
    const std::optional<std::uint16_t> saved = library_->callerDialog(
        buffer.data(), image.data() + 4, int(history_->ring().head()), placement());
    if (!saved || *saved == 0) return;
    buffer.back() = '\0';  // the form is not trusted to terminate it
    const std::string key(buffer.data());
    // A key that fails isSafeCallerKey is never joined into the settings path; the command ends
    // instead.
    if (!settings::isSafeCallerKey(key)) return;
    const std::optional<settings::StoredValue> value =
        settings::ReadStoredValue(std::string(settings::kCallersKey) + "\\" + key, "Name");
    const std::optional<std::string> name =
        value ? settings::DecodeStringCut(*value, 64) : std::nullopt;
    if (!name) return;
    // When no record in the ring changed, nothing is reopened, rebuilt, redrawn or saved.
    if (!renameCaller(history_->ring(), key, restricted, settings::callerNameText(*name))) return;
    tables_->reopen();
    history_->list().rebuild();
    listChanged();
    history_->startSave();
}

void ClientWindow::CmRemoveEntry() {
    listCommands_->removeEntries(view_->selectedIds());
}

void ClientWindow::CmEditRemark() {
    // A zero id stands for no selection and does nothing.
    if (const std::uint32_t id = view_->firstSelectedId()) listCommands_->editRemark(id);
}

void ClientWindow::CmLookup() {
    if (const std::uint32_t id = view_->firstSelectedId()) listCommands_->lookup(id);
}

}  // namespace orvelin::client
