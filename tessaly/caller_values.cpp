/*
 * Stores and loads what the caller record form edits. readCallerValues turns one caller key's
 * texts and packed numbers into CallerValues; writeCaller, run inside the caller's hive
 * transaction, writes those values back, removes the key of a renamed number and moves the
 * cellular link. The notes helpers map a number to its RTF file under Notes and read or replace it
 * whole.
 */
#include "tessaly/caller_values.h"

#include <QSaveFile>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "settings/caller_key.h"
#include "settings/settings_store.h"
#include "tessaly/msn_values.h"

namespace tessaly {
namespace {

// kTextValues and kTextBytes are indexed by CallerText, so both must follow the enum's order.
constexpr const char* kTextValues[kCallerTexts] = {"Name",          "Cellular",     "EMail",
                                                   "LaunchAtCall",  "AtCallParam",  "LaunchAtClear",
                                                   "AtClearParam"};
constexpr std::size_t kTextBytes[kCallerTexts] = {kCallerNameBytes,    kCallerNumberBytes,
                                                  kCallerEmailBytes,   kCallerProgramBytes,
                                                  kCallerProgramBytes, kCallerProgramBytes,
                                                  kCallerProgramBytes};
// A line index is the position of the stored LaunchLine byte in this table; index 0 matches a zero
// byte.
constexpr int kLineBits[9] = {0, 1, 2, 4, 8, 16, 32, 64, 128};
constexpr std::uint32_t kServiceCips[6] = {0xFFFFFFFFu, 0x10012, 0x20010, 4, 0x100, 0x40000};
constexpr std::uintmax_t kMaxNotesBytes = 4u << 20;

// A stored value such as 1730 reads as 17:30. Values above 2359 read as 00:00, and so does a value
// like 1799, whose minutes make an invalid time.
QTime hhmm(std::uint32_t v) {
    if (v > 2359) v = 0;
    const QTime t(int(v / 100), int(v % 100));
    return t.isValid() ? t : QTime(0, 0);
}

std::uint32_t hhmm(const QTime& t) { return std::uint32_t(t.hour() * 100 + t.minute()); }

// Gives the key `parent\from` the spelling `to` (the same name but for letter case), every
// value kept. A key with subkeys keeps its spelling rather than lose them.
void respellKey(platform::RegNode& root, const std::string& parent, const std::string& from,
                const std::string& to) {
    // Nothing changes when the old key is missing, already has the wanted spelling, or has
    // subkeys. The values are copied before the delete, and if the delete fails the key stays as
    // it was.
    const platform::RegNode* old = root.subkey(parent + "\\" + from);
    if (!old || old->name() == to || old->hasSubkeys()) return;
    std::vector<std::pair<std::string, platform::RegValue>> values;
    for (const std::string& name : old->valueNames()) values.emplace_back(name, *old->value(name));
    if (!root.deleteSubkey(parent + "\\" + from).ok()) return;
    if (platform::RegNode* fresh = root.createSubkey(parent + "\\" + to))
        for (auto& [name, value] : values) fresh->setValue(name, std::move(value));
}

}  // namespace

std::string callerKey(const std::string& number) {
    return std::string(orvelin::settings::kCallersKey) + "\\" + number;
}

CallerValues readCallerValues(const platform::RegNode& key) {
    CallerValues v;
    for (int i = 0; i < kCallerTexts; ++i)
        v.texts[i] = cutText(key.string(kTextValues[i]).value_or(""), kTextBytes[i]);
    // Reject packs from-time in bits 0 to 15, to-time in bits 16 to 27, the mode in bits 28 to 30
    // and the fax flag in bit 31. For example, 0x26C20320 reads as mode 2, 08:00 to 17:30, fax not
    // rejected.
    const std::uint32_t reject = key.readDword("Reject", 0);
    v.rejectFax = reject & 0x80000000u;
    v.from = hhmm(reject & 0xFFFF);
    v.to = hhmm((reject >> 16) & 0xFFF);
    const int mode = int((reject >> 28) & 7);
    // Modes 6 and 7 have no entry in the form, so they read as -1.
    v.action = mode <= 5 ? mode : -1;
    const platform::RegValue* launch = key.value("Launch");
    v.launch = launch && !launch->data.empty() && launch->data[0] != 0;
    const platform::RegValue* line = key.value("LaunchLine");
    // Only a one-byte LaunchLine counts. A byte missing from kLineBits leaves `line` at its
    // default of 11.
    const int lineByte = line && line->data.size() == 1 ? line->data[0] : 0;
    for (int i = 0; i < 9; ++i)
        if (kLineBits[i] == lineByte) v.line = i;
    const std::uint32_t cip = key.readDword("LaunchCIP", 0xFFFFFFFFu);
    // A LaunchCIP missing from kServiceCips leaves `service` at 0.
    for (int i = 0; i < 6; ++i)
        if (kServiceCips[i] == cip) v.service = i;
    const platform::RegValue* personal = key.value("PersonalMsg");
    // A one-byte PersonalMsg is read as a byte; any other size is read as a number.
    v.personalVoice = personal && (personal->data.size() == 1 ? personal->data[0] != 0
                                                               : key.readDword("PersonalMsg", 0) != 0);
    v.rejectMessage = key.readDword("RejectMsg", 0) != 0;
    return v;
}

platform::RegResult writeCaller(platform::RegNode& root, const CallerSave& s,
                                CallerWritten& written) {
    const std::string key = callerKey(s.number);
    written.targetExisted = root.subkey(key) != nullptr;
    // When an existing key is saved under the same number, only the edited texts are rewritten, so
    // untouched texts keep the bytes the key holds.
    written.writeAll = !written.targetExisted || s.changed;
    // The respelling moves every value to the new spelling first, and the writes below land on
    // that key.
    if (s.respelled)
        respellKey(root, std::string(orvelin::settings::kCallersKey), s.initialNumber, s.number);
    platform::RegNode* node = root.createSubkey(key);
    if (!node) return {platform::RegStatus::InvalidName, key};
    const CallerValues& v = s.values;
    for (int i = 0; i < kCallerTexts; ++i)
        if (written.writeAll || s.modified[i]) node->setString(kTextValues[i], v.texts[i]);
    node->setDword("PersonalMsg", v.personalVoice ? 1 : 0);
    node->setDword("RejectMsg", v.rejectMessage ? 1 : 0);
    // An action of -1 is stored as mode 7. The 0x7FFFFFFF mask keeps bit 31 for the fax flag
    // alone.
    const std::uint32_t mode = v.action < 0 ? 7u : std::uint32_t(v.action);
    node->setDword("Reject", ((mode << 28) & 0x7FFFFFFFu) | (v.rejectFax ? 0x80000000u : 0u) |
                                 hhmm(v.from) | hhmm(v.to) << 16);
    node->setBinary("Launch", std::vector<std::uint8_t>{std::uint8_t(v.launch)});
    node->setBinary("LaunchLine", std::vector<std::uint8_t>{std::uint8_t(
                                      v.line >= 0 && v.line <= 8 ? kLineBits[v.line] : 255)});
    node->setDword("LaunchCIP",
                   v.service >= 0 && v.service < 6 ? kServiceCips[v.service] : 0xFFFFFFFFu);
    // The old key goes only once the new one is written.
    if (s.changed && !s.respelled && !s.initialNumber.empty() &&
        orvelin::settings::isSafeCallerKey(s.initialNumber))
        root.deleteSubkey(callerKey(s.initialNumber));
    // The link moves only when the cellular text is written. When the old and new cellular numbers
    // are the same, the link is removed and then set again.
    if (written.writeAll || s.modified[TextCellular]) {
        if (!s.loadedCellular.empty() && orvelin::settings::isSafeCallerKey(s.loadedCellular)) {
            // A link may share its key with a caller: only the link goes.
            if (platform::RegNode* link = root.subkey(callerKey(s.loadedCellular))) {
                link->deleteValue("Link");
                // The key is deleted only when removing the link leaves it with no values and no
                // subkeys.
                if (link->valueNames().empty() && !link->hasSubkeys())
                    root.deleteSubkey(callerKey(s.loadedCellular));
            }
        }
        if (!s.cellular.empty())
            if (platform::RegNode* link = root.createSubkey(callerKey(s.cellular)))
                link->setString("Link", s.number);
    }
    return {};
}

std::string notesFile(const std::string& programDirectory, const std::string& number) {
    return platform::joinPath(programDirectory, "Notes", platform::fileKey(number) + ".rtf");
}

NotesRead readNotesFile(const std::string& path, std::string& bytes) {
    std::error_code ec;
    // When the existence check itself fails, the file counts as missing.
    if (!std::filesystem::exists(path, ec)) return NotesRead::Missing;
    // If file_size fails, it returns the largest uintmax_t value, which exceeds the limit, so such
    // a file reports Unreadable.
    if (!std::filesystem::is_regular_file(path, ec) ||
        std::filesystem::file_size(path, ec) > kMaxNotesBytes)
        return NotesRead::Unreadable;
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, so only a stream that stopped early without eof counts as
    // unreadable.
    if (!in.good() && !in.eof()) return NotesRead::Unreadable;
    return NotesRead::Read;
}

bool writeNotesFile(const std::string& programDirectory, const std::string& number,
                    const std::string& rtf) {
    const std::string dir = platform::joinPath(programDirectory, "Notes");
    std::error_code ec;
    // A failure to create the directory is not reported here; it shows up as a failed open below.
    std::filesystem::create_directories(dir, ec);
    QSaveFile file(QString::fromStdString(platform::joinPath(dir, platform::fileKey(number) + ".rtf")));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(rtf.data(), qint64(rtf.size()));
    // QSaveFile writes to a temporary file, and commit replaces the target only if every write
    // succeeded, so a failed save leaves the old notes in place.
    return file.commit();
}

}  // namespace tessaly
