/*
 * Decides what happens to each incoming call. incomingCall turns the connection's call info into a
 * new ring record: the caller number is rewritten and stripped, the called number is resolved
 * through the MSN table, and any user-user text becomes the comment. It then looks up the caller's
 * settings, copies the per-call values onto the line record, and rejects, announces, shows a
 * popup, answers or arms a delayed answer. It ends by starting the programs. The free functions
 * above it are the pure steps of that path. answerDelayElapsed completes the delayed answer when
 * the timer set by incomingCall fires.
 */
#include "client/call_decision.h"

#include <algorithm>

#include "capi/connections.h"
#include "platform/app_messages.h"
#include "platform/cp1252.h"
#include "platform/paths.h"
#include "settings/option_bits.h"

namespace orvelin::client {
namespace {

using settings::OptionBits;

// Upper bound in bytes for the comment taken from user-user data.
constexpr std::size_t kCommentBytes = 128;
// Byte limit of the text handed to the speech engine, cut on a UTF-8 character boundary.
constexpr std::size_t kSpeechTextBytes = 511;
// Compared against the upper-cased announcement text, so the tag matches in any letter case.
constexpr std::string_view kAddressTag = "\\CTX=\"ADDRESS\"\\";

// Only ASCII a to z change; the bytes of multi-byte UTF-8 characters are left as they are.
std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Cuts to at most maxBytes without splitting a character, going by utf8PrefixLength.
std::string cutUtf8(std::string_view text, std::size_t maxBytes) {
    return std::string(text.substr(0, utf8PrefixLength(text, maxBytes)));
}

// A one-character called number is an MSN index (a non-digit counts as 0).
std::string calledNumberText(std::string_view received, const settings::MSNTable& msn) {
    // Worked: "" becomes "0", so entry 0 is looked up; "3" becomes the number of entry 3 when it
    // has one; "x" uses entry 0; "12" is returned as it came.
    std::string number = received.empty() ? std::string("0") : std::string(received);
    if (number.size() != 1) return number;
    const char c = number[0];
    const int index = c >= '0' && c <= '9' ? c - '0' : 0;
    const settings::MSNEntry* entry = msn.entry(index);
    if (entry && !entry->number.empty()) return entry->number;
    return number;
}

// The caller's program runs only on its line and for its kinds of call.
bool launchAllowed(const settings::CallerLaunch& launch, int msnNumber, std::uint16_t cip) {
    // 255 skips the line check. Otherwise launchLine must equal exactly the bit of this MSN
    // number: MSN 3 needs 4, and an MSN number outside 1 to 8 gives 0.
    if (launch.launchLine != 255) {
        const std::uint32_t lineBit = msnNumber >= 1 && msnNumber <= 8 ? 1u << (msnNumber - 1) : 0;
        if (launch.launchLine != lineBit) return false;
    }
    // CIP values of 32 and up have no bit and never allow a launch.
    const std::uint32_t cipBit = cip < 32 ? 1u << cip : 0;
    return (launch.launchCip & cipBit) != 0;
}

}  // namespace

// AddLeadingZero wins over StripLeadingZero when both are set, and it leaves numbers of zero or
// one character alone. Example: "1234" becomes "01234"; with only StripLeadingZero, "01234"
// becomes "1234" and "1234" stays as it is.
std::string rewriteCallerNumber(std::string_view number, std::uint32_t options) {
    if (options & OptionBits::AddLeadingZero) {
        if (number.size() > 1) {
            // Appended, not "0" + std::string: GCC 12 at -O3 reports a false
            // -Wrestrict for that (GCC bug 105651).
            std::string withZero(1, '0');
            withZero += number;
            return withZero;
        }
        return std::string(number);
    }
    if ((options & OptionBits::StripLeadingZero) && !number.empty() && number[0] == '0')
        return std::string(number.substr(1));
    return std::string(number);
}

std::string stripCallerNumber(std::string_view number,
                              const std::optional<settings::StripSettings>& strip) {
    if (!strip || number.empty()) return std::string(number);
    // Example: threshold 6, keepLong 4, keepShort 0. "0123456789" is longer than 6, so "6789" is
    // kept; "12345" gets keep 0, which returns it whole.
    const std::size_t keep = number.size() > strip->threshold ? strip->keepLong : strip->keepShort;
    if (keep == 0 || keep >= number.size()) return std::string(number);
    return std::string(number.substr(number.size() - keep));
}

bool authorisedByAuth(std::string_view auth, std::string_view callerNumber) {
    // Only a dialable number can be authorised: the stored default "????" must never match a
    // number the network made up.
    if (callerNumber.empty() ||
        callerNumber.find_first_not_of("0123456789*#+") != std::string_view::npos)
        return false;
    // Splits auth at ';' and ','; each non-empty token matches when it ends the caller number.
    // Example: auth "123;456" authorises "0171456" by its second token. An empty auth yields one
    // empty token and returns false.
    std::size_t start = 0;
    while (start <= auth.size()) {
        std::size_t end = auth.find_first_of(";,", start);
        if (end == std::string_view::npos) end = auth.size();
        const std::string_view token = auth.substr(start, end - start);
        if (!token.empty() && token.size() <= callerNumber.size() &&
            callerNumber.substr(callerNumber.size() - token.size()) == token)
            return true;
        // Steps past the separator; after the last token start exceeds auth.size() and the loop
        // ends.
        start = end + 1;
    }
    return false;
}

std::string announcementText(std::string_view sayWhat, std::string_view callerName,
                             bool unlistedFallback, std::string_view callerNumber) {
    // The name is spoken only when it is known and not the unlisted fallback; otherwise the number
    // follows sayWhat.
    std::string text(sayWhat);
    text += ' ';
    if (!callerName.empty() && !unlistedFallback) {
        text += callerName;
    } else if (upperAscii(text).find(kAddressTag) != std::string::npos) {
        text += callerNumber;
    } else {
        // Digits in pairs from the end, so the engine reads "12 34" rather than one number.
        std::size_t i = 0;
        // Example: "12345" has odd length, so "1 " comes first, then "23 " and "45 ", giving "1 23
        // 45 ".
        if (callerNumber.size() % 2 == 1) {
            text += callerNumber[0];
            text += ' ';
            i = 1;
        }
        for (; i < callerNumber.size(); i += 2) {
            text += callerNumber.substr(i, 2);
            text += ' ';
        }
    }
    return cutUtf8(text, kSpeechTextBytes);
}

void CallDecision::incomingCall(int id, std::unique_ptr<capi::IncomingCallInfo> info) {
    // A null info ends the handling without taking a record.
    if (!info) return;
    const std::uint32_t options = ports_.options();
    const std::string rewritten = rewriteCallerNumber(info->CallingNumber, options);
    const ArrivalTime arrival = ports_.arrivalNow();

    std::shared_ptr<const settings::MSNTable> msn = ports_.msnTable();
    if (!msn) msn = std::make_shared<const settings::MSNTable>();
    LineRecord* line = lines_.at(id);

    // Looked up on the called number as received, before calledNumberText resolves a one-character
    // index.
    const int receivedIndex = msn->findIndex(info->CalledNumber);
    if (receivedIndex != -1 && ports_.isDiscreteMsn(receivedIndex)) {
        // The call is not ours to see. The line (if any) still names the previous call on
        // this connection, and the commands may still point at it: let go of both, so this
        // call's clearing can change nothing.
        if (line) {
            line->unbind();
            ports_.killTimer(answerDelayTimer(id));
            if (ports_.currentLine() == id) ports_.setCurrentLine(255);
        }
        return;
    }

    // The record is taken before the line is bound, so its id can be stored on the line below.
    TCallRecord& record = ports_.takeNewRecord(arrival);
    record.arrival = arrival.local;
    record.arrivalSeconds = arrival.seconds1901;
    record.setState(CallState::Shown);
    record.flags = 0;
    // Stores the index of the number as received, or kNoMsnIndex when the table has none.
    record.setMsnIndex(receivedIndex == -1 ? kNoMsnIndex
                                           : static_cast<std::uint16_t>(receivedIndex));
    if (line) {
        line->callId = record.id;
        line->matchedKey.clear();
        ports_.setCurrentLine(id);
    }

    // Rewritten first by the leading-zero options, then shortened by the strip settings.
    record.callerNumber.assign(stripCallerNumber(rewritten, ports_.stripSettings()));
    record.calledNumber.assign(calledNumberText(info->CalledNumber, *msn));
    record.cip = info->CIPValue;

    if (info->UserUserData && !info->UserUserData->empty()) {
        const std::vector<std::uint8_t>& uud = *info->UserUserData;
        // Byte 0 is the length of what follows. Example: with 10 bytes received and length 5, n is
        // min(4, 128, 8) = 4, so bytes 2 to 5 become the comment.
        const std::size_t length = uud[0];
        if (length > 1) {
            // Byte 1 is the protocol; the text follows, bounded by what really arrived.
            const std::size_t available = uud.size() > 2 ? uud.size() - 2 : 0;
            const std::size_t n = std::min({length - 1, kCommentBytes, available});
            // The text travels in Windows-1252 (as the program sends its own); the record
            // holds UTF-8.
            record.comment.assign(platform::cp1252ToUtf8(std::string_view(
                reinterpret_cast<const char*>(uud.data()) + 2, n)));
            // A call carrying text is marked Sms in place of Shown.
            record.setState(CallState::Sms);
        }
    }

    const bool restricted = info->PresentationRestricted != 0;
    if (restricted) record.flags |= kFlagRestricted;
    const std::string callerNumber(record.callerNumber.view());
    // Key text used for the line's file names and the popup, limited to kLineCallerNumberBytes.
    const std::string lookupText =
        cutUtf8(settings::callerKeyText(callerNumber, restricted), kLineCallerNumberBytes);
    // Nothing below reads the call info, so it is released here.
    info.reset();

    // Looked up again on the resolved called number, so an index such as "3" finds the entry whose
    // number it became.
    const int index = msn->findIndex(record.calledNumber.view());
    const settings::MSNEntry* entry = msn->entry(index);
    if (entry) record.calledName.assign(entry->name);
    // Without an entry, the lookup and the programs use MSN number 1.
    const int msnNumber = entry ? index + 1 : 1;

    const settings::CallerLookup caller = ports_.lookupCaller(callerNumber, restricted, msnNumber);
    record.callerName.assign(caller.name);

    // A call without a line keeps its per-call values here, for its programs.
    LineRecord scratch;
    // Every line below writes to call, so a call without a line record still gets the same values
    // for the program launch at the end.
    LineRecord& call = line ? *line : scratch;
    call.cip = record.cip;
    call.msnNumber = msnNumber;
    // Needs both the caller's launch switch and launchAllowed for this line and CIP.
    call.launch = caller.launch.launch && launchAllowed(caller.launch, msnNumber, record.cip);
    call.launchAtCall = caller.launch.atCall;
    call.atCallParam = caller.launch.atCallParam;
    call.launchAtClear = caller.launch.atClear;
    call.atClearParam = caller.launch.atClearParam;
    call.waitAtCall = caller.launch.waitAtCall;
    call.waitAtClear = caller.launch.waitAtClear;
    call.personalMsg = caller.personalMsg;
    // Names files of this call later: never a separator or a leading dot.
    call.callerNumber = platform::fileKey(lookupText);
    call.unlistedFallback = caller.unlisted;
    call.matchedKey = caller.matchedKey;
    // Checked against the stripped caller number, not the lookup text.
    call.authorised = authorisedByAuth(ports_.auth(), callerNumber);
    call.playbackActive = false;
    call.recordingGreeting = false;
    // Zero when the called number has no entry or the caller wants no voice message, then capped
    // at kMaxRecordingTimeLimit.
    const std::uint32_t maxTime =
        entry && !caller.noVoiceMessage ? ports_.maxRecordingTime(index) : 0;
    call.maxRecordingTime =
        static_cast<std::int32_t>(std::min(maxTime, settings::kMaxRecordingTimeLimit));

    const bool log = entry && entry->log;
    // Hidden records never raise the window.
    const bool raise = entry && entry->popup && !record.hidden();
    const bool answer = entry && entry->answer;
    const bool noFax = caller.noFax();
    // Fax handling needs a fax-capable setup and then either the entry's fax switch or CIP value
    // 17 from a caller not marked noFax.
    const bool faxCall =
        ports_.faxCapable() && ((entry && entry->fax) || (!noFax && record.cip == 17));
    const settings::CallerSettings rule = caller.settings();
    // Minutes since midnight of the local arrival time, the scale the caller rule's time checks
    // are given.
    const int minute = arrival.local.hour * 60 + arrival.local.minute;

    const bool rejected = rule.rejectsAt(minute);
    if (rejected) {
        // Accepted and cleared at once: the caller hears the line drop rather than busy.
        record.setState(CallState::Rejected);
        ports_.connectResp(id, 0, 1, 1, 0);
        ports_.disconnect(id);
    }
    // Rejected calls are still logged, added to the list and saved below.
    call.logCall = log;

    ports_.addCallRow(record);
    ports_.saveRing();
    if (raise) ports_.raiseWindow();

    // Everything in this block is skipped for a rejected call.
    if (!rejected) {
        if (options & OptionBits::AnnounceCallers)
            ports_.say(announcementText(ports_.sayWhat(), record.callerName.view(),
                                        call.unlistedFallback, callerNumber));

        // A fax call shows no popup unless the caller is marked noFax.
        if (!record.hidden() && (options & OptionBits::PopupBanner) && (!faxCall || noFax)) {
            ports_.closeScreenSaver();
            // Asks the window to close this line's popup, posted ahead of the new one.
            if (line) ports_.post(platform::WM_CLOSE_POPUP, static_cast<platform::WParam>(id));
            auto popup = std::make_unique<PopupText>();
            const std::string_view name = record.callerName.view();
            popup->callerText =
                call.unlistedFallback || name.empty() ? lookupText : std::string(name);
            popup->detailLine = std::string(name) + " " + lookupText + " to " +
                                std::string(record.calledName.view()) + " " +
                                std::string(record.calledNumber.view());
            ports_.post(platform::WM_SHOW_POPUP, static_cast<platform::WParam>(id),
                        std::move(popup));
        }

        // The first matching branch wins: the caller rule's answer time, then fax, then the
        // entry's answer switch unless the rule says NeverAnswer. Calls without a line record are
        // never answered.
        if (rule.answersAt(minute)) {
            // Greeting 0 is passed when the called number has no entry.
            if (line) handler_.answerWithGreeting(id, entry ? index + 1 : 0);
        } else if (faxCall && !noFax) {
            if (line) {
                record.setState(CallState::BrokenFax);
                handler_.answerFaxCall(id);
            }
        } else if (answer &&
                   rule.mode != static_cast<std::uint32_t>(settings::CallerMode::NeverAnswer)) {
            if (line) {
                // The recording delay is shifted by 10, so 3 gives 3072 ms, capped at
                // kMaxAnswerDelayMs. A delay of 0 answers at once; anything else arms the line's
                // timer for answerDelayElapsed.
                const std::int64_t delayMs = std::min<std::int64_t>(
                    static_cast<std::int64_t>(ports_.recordingDelay(index)) << 10,
                    kMaxAnswerDelayMs);
                if (delayMs < 1024)
                    handler_.answerWithGreeting(id, index + 1);
                else
                    ports_.setTimer(answerDelayTimer(id), delayMs);
            }
        }
    }

    // Brings the row up to the state chosen above, such as Rejected, BrokenFax or Sms.
    ports_.updateCallRow(record);

    // The caller's own program needs a program or parameters; the on-call program of the settings
    // is handed the call in any case.
    if (call.launch && (!call.launchAtCall.empty() || !call.atCallParam.empty()))
        ports_.launchProgram(record.id, makeProgramCommand(call.launchAtCall, call.atCallParam),
                             call.waitAtCall);
    ports_.runOnCallProgram(record, static_cast<unsigned>(msnNumber));
}

bool CallDecision::answerDelayElapsed(platform::TimerId id) {
    // Maps the timer back to the line it was armed for; a timer with no line is reported as not
    // handled.
    const int lineIndex = lineOfAnswerDelayTimer(id);
    LineRecord* line = lines_.at(lineIndex);
    if (!line) return false;
    ports_.killTimer(id);
    // Answers only if the connection is still in use and still waiting to be answered, so a call
    // that was cleared or answered during the delay is left alone.
    if (ports_.isConnectionInUse(lineIndex) && line->lineState == capi::D_ConnectPending)
        handler_.answerWithGreeting(lineIndex, line->msnNumber);
    // True once the timer belonged to a line, whether or not it answered.
    return true;
}

}  // namespace orvelin::client
