// The caller record form's storage, apart from its widgets: a caller's key under
// "SOFTWARE\ORVELIN\Callers", read with its fallbacks and written in one hive transaction, and
// the caller's notes file. Guarantees:
//  1. Reading never fails: a value the key does not hold, or holds with the wrong type, reads
//     as its default; texts are cut to what the program reads, at a character boundary.
//  2. A save writes the new key before the old one goes, so a failed save loses no caller.
//  3. A cellular link shares its key with whatever else is there: only its "Link" value goes.
//  4. A notes file the form cannot show is reported as such, so a save that did not edit the
//     notes leaves it as it is.
#pragma once

#include <QTime>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
class RegNode;
struct RegResult;
}  // namespace platform

namespace tessaly {

inline constexpr std::size_t kCallerNumberBytes = 25, kCallerNameBytes = 49,
                             kCallerEmailBytes = 255, kCallerProgramBytes = 259;

// The key's texts, in the order the form shows them.
enum CallerText {
    TextName, TextCellular, TextEMail, TextLaunchAtCall, TextAtCallParam, TextLaunchAtClear,
    TextAtClearParam
};
inline constexpr int kCallerTexts = 7;

struct CallerValues {
    std::array<std::string, kCallerTexts> texts;
    bool rejectFax = false;
    QTime from{0, 0}, to{0, 0};
    int action = 0;  // index into the form's actions; -1: a mode the form does not name
    bool launch = false;
    int line = 11;    // index into the form's lines: none, MSN 1 to 10, all
    int service = 0;  // index into the form's services
    bool personalVoice = false;
    bool rejectMessage = false;
};

// "SOFTWARE\ORVELIN\Callers\<number>".
std::string callerKey(const std::string& number);

CallerValues readCallerValues(const platform::RegNode& key);

// What a save writes, and what the form knew when it opened.
struct CallerSave {
    std::string number;          // the number as saved, trimmed
    std::string initialNumber;   // the number the form opened on; empty: a new caller
    bool changed = false;        // number != initialNumber
    bool respelled = false;      // only the letter case changed
    CallerValues values;         // texts as typed
    std::array<bool, kCallerTexts> modified{};  // texts the user edited
    std::string loadedCellular;  // the cellular number the key held when read, trimmed
    std::string cellular;        // the cellular number as saved, trimmed
};

struct CallerWritten {
    bool writeAll = false;       // every text was written, not only the edited ones
    bool targetExisted = false;  // the saved number's key was there before
};

// The body of the save's hive transaction.
platform::RegResult writeCaller(platform::RegNode& root, const CallerSave& save,
                                CallerWritten& written);

// Notes/<file key>.rtf under the program's directory (which ends in '/').
std::string notesFile(const std::string& programDirectory, const std::string& number);

enum class NotesRead { Missing, Unreadable, Read };
// Reads the notes file at `path` into `bytes`; files over 4 MiB are not read.
NotesRead readNotesFile(const std::string& path, std::string& bytes);

// Writes `rtf` to the caller's notes file, creating Notes/; the file is replaced whole or
// not at all.
bool writeNotesFile(const std::string& programDirectory, const std::string& number,
                    const std::string& rtf);

}  // namespace tessaly
