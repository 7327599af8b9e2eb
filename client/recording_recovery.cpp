/*
 * Finishes raw .alw files found under programDir/Alw/MSN<n> through finishRecording, as a clearing
 * would. The files are ordered so those of one second keep their numbering. A raw message is
 * matched to an unclaimed ring record that arrived in the same second, and the taken set keeps two
 * files from claiming one record. A raw greeting is converted under Answer/ with no record. Every
 * file gives one result except names that parse as neither kind and messages whose size cannot be
 * read.
 */
#include "client/recording_recovery.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "client/line_record.h"
#include "platform/paths.h"
#include "settings/caller_lookup.h"

namespace orvelin::client {
namespace {

namespace fs = std::filesystem;

// Parsed from a raw file's stem: base becomes the message name given to messageWavePath, stamp
// goes into a kept greeting's name.
struct RawName {
    LocalDateTime arrival;
    std::string base;  // prefix and stamp, without a number of its own
    std::string stamp;  // "YYYY.MM.DD_hh.mm.ss"
};

// prefix + "YYYY.MM.DD_hh.mm.ss", optionally followed by "_<k>", as the recording made it.
bool parseRawName(const std::string& stem, std::string_view prefix, RawName& out) {
    if (!stem.starts_with(prefix)) return false;
    const std::size_t baseChars = prefix.size() + kRawStampChars;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int used = -1;
    // %n gives the characters the six fields consumed; requiring exactly kRawStampChars rejects
    // stamps with missing padding or extra digits.
    if (std::sscanf(stem.c_str() + prefix.size(), "%4u.%2u.%2u_%2u.%2u.%2u%n", &y, &mo, &d, &h,
                    &mi, &s, &used) != 6 ||
        used != static_cast<int>(kRawStampChars))
        return false;
    const std::string rest = stem.substr(baseChars);
    // After the stamp comes nothing, or '_' with at least one digit, e.g. "_2"; "_" alone or "_a"
    // fails.
    if (!rest.empty() && (rest.size() < 2 || rest[0] != '_' ||
                          !std::all_of(rest.begin() + 1, rest.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })))
        return false;
    // Days are not checked against the month, so a 31st passes in any month.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    // out is written only after every check, so a failed parse leaves it untouched.
    out.arrival = {};
    out.arrival.year = static_cast<std::uint16_t>(y);
    out.arrival.month = static_cast<std::uint16_t>(mo);
    out.arrival.day = static_cast<std::uint16_t>(d);
    out.arrival.hour = static_cast<std::uint16_t>(h);
    out.arrival.minute = static_cast<std::uint16_t>(mi);
    out.arrival.second = static_cast<std::uint16_t>(s);
    out.base = stem.substr(0, baseChars);
    out.stamp = stem.substr(prefix.size(), kRawStampChars);
    return true;
}

bool sameSecond(const LocalDateTime& a, const LocalDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// "MSN<n>" with n from 1 on.
int msnFolderNumber(const std::string& name) {
    // Length 4 to 6 allows one to three digits: "MSN12" gives 12, while "MSN0" gives 0, which the
    // scan skips like any other folder name.
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "MSN") != 0) return 0;
    int n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The caller part of a message name, as the line keeps it for the call.
std::string callerKeyOf(const TCallRecord& record) {
    std::string key =
        platform::fileKey(settings::callerKeyText(record.callerNumber.view(), record.restricted()));
    // Cut on a UTF-8 character boundary to at most kLineCallerNumberBytes.
    key.resize(utf8PrefixLength(key, kLineCallerNumberBytes));
    return key;
}

// A greeting whose recording a kill cut short: the line's greeting stays as it was, and
// the sound is kept beside it under a name that says what it is.
RecoveredRecording recoverGreeting(const std::string& programDir, const fs::path& raw,
                                   const RawName& name, int msnNumber, std::uint32_t options,
                                   const Recording::Log& log) {
    RecoveredRecording result;
    result.raw = raw.string();
    result.msnNumber = msnNumber;
    result.greeting = true;
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(raw, sizeError);
    // An unreadable size returns a result with empty wave and kept false, leaving the raw file
    // alone.
    if (sizeError) return result;
    Recording recording;
    // The whole file counts as received and stored, so finishRecording's minimum length applies to
    // its size.
    recording.adopt(result.raw, size);
    const std::string wave = platform::joinPath(
        programDir, "Answer",
        "Greeting MSN" + std::to_string(msnNumber) + " cut short " + name.stamp + ".wav");
    std::string written;
    // messageTarget leaves greeting false, so the kept file takes the first free numbered name
    // rather than replacing one, and gets no quiet tail.
    switch (finishRecording(recording, messageTarget(options, wave), nullptr, log, &written)) {
        case FinishResult::NoMessage:
            log("Removed the interrupted greeting recording " + result.raw + ": too short");
            break;
        case FinishResult::ConversionFailed:
            result.kept = true;
            log("The interrupted greeting recording " + result.raw +
                " could not be converted; it is kept for the next start");
            break;
        case FinishResult::Converted:
            result.wave = written;
            log("The interrupted greeting recording " + result.raw + " is kept as " + written +
                "; the greeting of MSN " + std::to_string(msnNumber) + " was not changed");
            break;
    }
    return result;
}

// The record of the interrupted call: it arrived in that second and names no file yet;
// of several, the one of that MSN first, then the oldest.
int findRecord(const CallRing& ring, const RawName& raw, int msnNumber,
               const std::set<std::uint32_t>& taken) {
    int best = -1;
    bool bestOfMsn = false;
    for (std::uint32_t i : ring.walkOrder()) {
        const TCallRecord& r = ring.at(i);
        // Records that already name a file or were taken in this run are skipped, so one record
        // never receives two recovered messages.
        if (!r.inUse() || r.hidden() || !r.filePath.empty() || taken.count(i) != 0 ||
            !sameSecond(r.arrival, raw.arrival))
            continue;
        // msnIndex counts from 0 and the folder number from 1, hence the + 1.
        const bool ofMsn = r.msnIndex() != kNoMsnIndex && r.msnIndex() + 1 == msnNumber;
        // A best is replaced only by a record of the MSN while the best is not, so among equals
        // the first in walkOrder wins.
        if (best == -1 || (ofMsn && !bestOfMsn)) {
            best = static_cast<int>(i);
            bestOfMsn = ofMsn;
        }
    }
    return best;
}

}  // namespace

std::vector<RecoveredRecording> recoverRecordings(const std::string& programDir, CallRing& ring,
                                                  std::uint32_t options,
                                                  const Recording::Log& log) {
    struct Found {
        fs::path path;
        int msnNumber;
    };
    std::vector<Found> found;
    std::error_code ec;
    // With the error_code overloads an unreadable folder yields no entries instead of throwing.
    for (const fs::directory_entry& folder : fs::directory_iterator(
             fs::path(platform::joinPath(programDir, "Alw")), ec)) {
        const int msn = msnFolderNumber(folder.path().filename().string());
        std::error_code kindError;
        if (msn == 0 || !folder.is_directory(kindError)) continue;
        std::error_code listError;
        for (const fs::directory_entry& file : fs::directory_iterator(folder.path(), listError)) {
            std::error_code fileError;
            if (file.path().extension() == ".alw" && file.is_regular_file(fileError))
                found.push_back({file.path(), msn});
        }
    }
    // Numbered names after their first: the calls of one second keep their order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        const std::string sa = a.path.stem().string(), sb = b.path.stem().string();
        // Shorter stems first: plain string order would put "_10" before "_2".
        return sa.size() != sb.size() ? sa.size() < sb.size() : sa < sb;
    });

    std::vector<RecoveredRecording> out;
    std::set<std::uint32_t> taken;
    for (const Found& f : found) {
        RawName name;
        if (parseRawName(f.path.stem().string(), kRawGreetingPrefix, name)) {
            out.push_back(recoverGreeting(programDir, f.path, name, f.msnNumber, options, log));
            continue;
        }
        if (!parseRawName(f.path.stem().string(), kRawMessagePrefix, name)) continue;
        RecoveredRecording result;
        result.raw = f.path.string();
        result.msnNumber = f.msnNumber;
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(f.path, sizeError);
        // Such a message gives no result and no log line.
        if (sizeError) continue;
        const int index = findRecord(ring, name, f.msnNumber, taken);
        TCallRecord* record = nullptr;
        if (index >= 0) {
            // Claimed before finishing, whatever the outcome, so a later file of that second
            // cannot take this record.
            taken.insert(static_cast<std::uint32_t>(index));
            record = &ring.at(static_cast<std::uint32_t>(index));
        }
        Recording recording;
        recording.adopt(result.raw, size);
        const RecordingTarget target = messageTarget(
            options, messageWavePath(programDir, options, f.msnNumber, name.base,
                                     record ? callerKeyOf(*record) : std::string()));
        std::string written;
        switch (finishRecording(recording, target, record, log, &written)) {
            case FinishResult::NoMessage:
                log("Removed the interrupted recording " + result.raw + ": too short for a message");
                break;
            case FinishResult::ConversionFailed:
                result.kept = true;
                log("The interrupted recording " + result.raw +
                    " could not be made a message; it is kept for the next start");
                break;
            case FinishResult::Converted:
                result.wave = written;
                if (record) {
                    result.ringIndex = index;
                    // The raw size in whole seconds at 8000 bytes each, capped at 0xFFFF: 240000
                    // bytes give 30.
                    record->count = static_cast<std::uint16_t>(std::min<std::uintmax_t>(size / 8000, 0xFFFF));
                    log("The interrupted recording " + result.raw + " is the message " + written);
                } else {
                    log("The interrupted recording " + result.raw +
                        " has no call record any more; kept as " + written);
                }
                break;
        }
        // Pushed for every outcome, including too short and failed conversions.
        out.push_back(std::move(result));
    }
    return out;
}

}  // namespace orvelin::client
