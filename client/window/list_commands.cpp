/*
 * Carries out user commands on the call ring and list. Free helpers build a lookup argv, close the
 * gap a removed record leaves in the ring, and copy a caller's name into matching records.
 * ListCommands looks records up by id through CallHistory and takes a writable record with edit()
 * only when it changes one. It then refreshes the row and, where the rows change, calls
 * listChanged. Files, dialogs, playback and programs are reached only through hooks.
 */
#include "client/window/list_commands.h"

#include <cstdio>

#include "client/call_ring.h"
#include "client/fax_post.h"
#include "settings/option_bits.h"

namespace orvelin::client {

namespace {

using settings::HasOption;
using settings::OptionBits;

}  // namespace

std::vector<std::string> lookupCommand(const std::string& pattern, const std::string& number) {
    // Splitting happens before the substitution, so a number containing spaces still stays inside
    // one word. For example, the pattern "tool q=%s" with number "030 12" gives {"tool", "q=030
    // 12"}.
    std::vector<std::string> words = platform::splitCommandLine(pattern);
    for (std::string& w : words) {
        const std::size_t at = w.find("%s");
        if (at == std::string::npos) continue;
        w.replace(at, 2, number);
        break;  // the first "%s" only
    }
    return words;
}

bool closeRingGap(CallRing& ring, std::uint32_t index) {
    const std::uint32_t size = ring.size();
    if (index >= size) return false;
    std::uint32_t i = index;
    // Moves each record one slot down until the head slot, zeroing the slot it came from. With
    // size 5, head 3 and index 1: slot 1 takes slot 2, slot 2 takes slot 3, slot 3 is zeroed, and
    // the new head is 2.
    while (i != ring.head()) {
        const std::uint32_t next = (i + 1) % size;
        ring.at(i) = ring.at(next);
        ring.at(next) = TCallRecord{};
        i = next;
    }
    // The oldest record of a full ring sits in the head slot: it just goes. Moving the
    // head back would point it at the newest record, which the next call would overwrite.
    const bool atHead = index == ring.head();
    if (atHead) ring.at(index) = TCallRecord{};
    std::vector<TCallRecord> records;
    records.reserve(size);
    for (std::uint32_t k = 0; k < size; ++k) records.push_back(ring.at(k));
    // When the head moves back from slot 0, it wraps to size - 1.
    const std::uint32_t head = atHead ? ring.head() : ring.head() == 0 ? size - 1 : ring.head() - 1;
    // The whole ring is handed over as one copy, and its result is returned.
    return ring.replace(head, std::move(records));
}

bool renameCaller(CallRing& ring, std::string_view number, bool restricted,
                  std::string_view name) {
    if (number == "Unknown" || number == "Restricted") number = {};
    bool changed = false;
    for (std::uint32_t i = 0; i < ring.size(); ++i) {
        TCallRecord& r = ring.at(i);
        // Skips free slots, other numbers and the other restricted flag. A record that already has
        // the name is not counted as changed, so CmAddCaller can skip the rebuild and the save.
        if (!r.inUse() || r.callerNumber.view() != number || r.restricted() != restricted) continue;
        if (r.callerName.view() == name) continue;
        r.callerName.assign(name);
        changed = true;
    }
    return changed;
}

ListCommands::ListCommands(CallHistory& history, Hooks hooks)
    : history_(history), hooks_(std::move(hooks)) {}

int ListCommands::removeEntries(const std::vector<std::uint32_t>& ids) {
    // Options are read once for the whole batch.
    const std::uint32_t options = hooks_.options ? hooks_.options() : 0;
    int removed = 0;
    for (const std::uint32_t id : ids) {
        // Re-looked up for every id, because closeRingGap shifts the records after each removal.
        // An index below zero (record no longer in the ring) still lets the row go.
        const int index = history_.findIndex(id);
        if (index >= 0) {
            const std::string path(history_.ring().at(std::uint32_t(index)).filePath.view());
            if (!path.empty() && !isGreetingRecording(path)) {
                // Fax and voice files follow separate keep options; empty paths and greeting
                // recordings are never deleted.
                const bool keep = isFaxFile(path) ? HasOption(options, OptionBits::KeepFaxFiles)
                                                  : HasOption(options, OptionBits::KeepVoiceFiles);
                if (!keep) deleteFileInside(hooks_.programDir, path);
            }
            closeRingGap(history_.ring(), std::uint32_t(index));
        }
        // Only this row: the others stay as they are, and no peer is told.
        if (!history_.list().removeRow(id)) break;
        ++removed;
    }
    // With nothing removed, there is no save and no redraw.
    if (removed == 0) return 0;
    history_.startSave();
    if (hooks_.listChanged) hooks_.listChanged();
    return removed;
}

bool ListCommands::editRemark(std::uint32_t id) {
    const TCallRecord* shown = history_.find(id);
    // The current text is read before the dialog opens. A missing record or a missing dialog hook
    // returns false without asking.
    if (!shown || !hooks_.editText) return false;
    std::optional<std::string> text = hooks_.editText(std::string(shown->comment.view()));
    // The record may have left the ring while the dialog was open.
    TCallRecord* record = history_.edit(id);
    // A cancelled dialog and a record that has gone both return false and change nothing.
    if (!text || !record) return false;
    record->comment.assign(*text);
    history_.updateCallRow(*record);  // also saves the ring
    if (hooks_.autosizeColumn) hooks_.autosizeColumn(kColumnComment);
    if (hooks_.listChanged) hooks_.listChanged();
    return true;
}

void ListCommands::lookup(std::uint32_t id) {
    const TCallRecord* record = history_.find(id);
    if (!record) return;
    const std::string pattern = hooks_.lookupApp ? hooks_.lookupApp() : std::string();
    const std::string title = hooks_.lookupWindow ? hooks_.lookupWindow() : std::string();
    const std::vector<std::string> argv =
        pattern.empty() ? std::vector<std::string>{}
                        : lookupCommand(pattern, std::string(record->callerNumber.view()));
    // A window with the configured title is raised in preference to starting a new program; only
    // when none is raised is the argv spawned.
    if (!title.empty() && hooks_.raiseWindow && hooks_.raiseWindow(title)) return;
    if (argv.empty() || !hooks_.spawn) return;
    const platform::SpawnResult started = hooks_.spawn(argv);
    // Only a failed start is reported, with its error after the "Lookup: " prefix.
    if (!started.started() && hooks_.report) hooks_.report("Lookup: " + started.error);
}

void ListCommands::openFax(TCallRecord& record, const std::string& path) {
    platform::SpawnResult r =
        hooks_.openDocument ? hooks_.openDocument(path) : platform::SpawnResult{};
    if (r.started()) {
        // The state becomes ViewedFaxMessage only when the viewer started. The row is updated on
        // both paths.
        record.setState(CallState::ViewedFaxMessage);
    } else if (hooks_.box) {
        hooks_.box(kFaxViewErrorText);
    }
    history_.updateCallRow(record);
}

void ListCommands::activate(std::uint32_t id) {
    const TCallRecord* seen = history_.find(id);
    if (!seen) return;
    const std::uint32_t options = hooks_.options ? hooks_.options() : 0;
    // Only the states that change the record take it for writing.
    const auto record = [&] { return history_.edit(id); };
    // Dispatches on the state seen before any dialog or player runs. The record() lambda takes a
    // writable record only at the moment a state is about to change.
    switch (static_cast<CallState>(seen->state)) {
        case CallState::VoiceMessage:
        case CallState::ReadVoiceMessage:
            // Heard only when it plays; whatever else plays is cut short.
            if (!hooks_.playSound || !hooks_.playSound(std::string(seen->filePath.view())))
                break;
            if (TCallRecord* heard = record()) {
                heard->setState(CallState::ReadVoiceMessage);
                history_.updateCallRow(*heard);
            }
            break;
        case CallState::BrokenFax: {
            const std::string path(seen->filePath.view());
            // Conversion runs only with the FaxToTiff option set and an SFF file name.
            if (!HasOption(options, OptionBits::FaxToTiff) || !hasSffName(path)) break;
            std::string written;
            // Without a converter hook the result counts as 1, which gives the same box as an
            // unreadable header. Zero means success, and any other code is shown with the path.
            const int rc = hooks_.convertFax ? hooks_.convertFax(path, &written) : 1;
            if (rc == 1) {
                if (hooks_.box) hooks_.box(kBrokenFaxHeaderText);
                break;
            }
            if (rc != 0) {
                char text[1024];
                // snprintf cuts the text to the buffer's 1024 bytes.
                std::snprintf(text, sizeof text, kFaxConversionErrorFormat, rc, path.c_str());
                if (hooks_.box) hooks_.box(text);
                break;
            }
            // The converter names the file it wrote; that is the path to keep. Without a
            // name nothing is known to be written.
            const std::optional<std::string> kept =
                keepConvertedFax(path, written, options, hooks_.programDir);
            if (!kept) {
                // A box is shown only when the converter named a file that could not be kept; with
                // no name there is nothing to report.
                if (!written.empty() && hooks_.box) hooks_.box(kFaxPathTooLongText);
                break;
            }
            TCallRecord* fax = record();
            if (!fax) break;
            // The record is switched to the kept file and the Fax state and saved before viewing,
            // so a failed viewer still leaves the converted file recorded.
            fax->filePath.assign(*kept);
            fax->setState(CallState::Fax);
            history_.updateCallRow(*fax);
            openFax(*fax, *kept);
            break;
        }
        case CallState::Fax:
        case CallState::ViewedFaxMessage:
            // An opened fax is opened again, and a successful open sets it to the viewed state.
            if (TCallRecord* fax = record()) openFax(*fax, std::string(fax->filePath.view()));
            break;
        case CallState::Sms:
        case CallState::ReadSms:
            // Opened is read, as a voice message is heard once it plays.
            if (seen->state == std::uint32_t(CallState::Sms) && hooks_.editText) {
                if (TCallRecord* text = record()) {
                    text->setState(CallState::ReadSms);
                    history_.updateCallRow(*text);
                }
            }
            editRemark(id);
            break;
        default:
            break;
    }
}

}  // namespace orvelin::client
