/*
 * Writes timestamped single-line entries to a CAPI log file, and turns CAPI Info, Reason, command
 * and subcommand numbers into texts. The path lives in a never-destroyed optional guarded by a
 * never-destroyed mutex. SetCapiLogPath overrides it; otherwise CapiLogPath gives capilog.txt in
 * the program directory. WriteCapiLog resolves the path, opens the file for appending, writes one
 * line and closes it on every call, so no descriptor is held between calls. WriteCapiLogf formats
 * into a fixed buffer and passes the text on. The decoders are plain lookups with fallback texts.
 */
#include "capi/capi_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/paths.h"

namespace capi {
namespace {

// Never destroyed: a thread left waiting on a driver at the end may still write a line.
std::mutex& pathMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// An empty optional means no path was set. A path set to an empty string is kept and stops all
// logging, because WriteCapiLog returns on an empty path.
std::optional<std::string>& logPath() {
    static auto* path = new std::optional<std::string>;
    return *path;
}

// One table row pairs a 16-bit Info or Reason value with its text.
struct InfoText {
    uint16_t value;
    const char* text;
};

// CAPI 2.0 Info and Reason values, grouped as in the CAPI 2.0 standard (part I, annex).
constexpr InfoText kInfoTexts[] = {
    // Informative values
    {0x0001, "NCPI not supported by current protocol, NCPI ignored"},
    {0x0002, "Flags not supported by current protocol, flags ignored"},
    {0x0003, "Alert already sent by another application"},
    // Registration
    {0x1001, "Too many applications"},
    {0x1002, "Logical block size to small, must be at least 128 Bytes"},
    {0x1003, "Buffer exceeds 64 kByte"},
    {0x1004, "Message buffer size too small, must be at least 1024 Bytes"},
    {0x1005, "Max. number of logical connections not supported"},
    {0x1006, "Reserved"},
    {0x1007, "The message could not be accepted because of an internal busy condition"},
    {0x1008, "OS resource error (no memory ?)"},
    {0x1009, "CAPI not installed"},
    {0x100A, "Controller does not support external equipment"},
    {0x100B, "Controller does only support external equipment"},
    // Message exchange
    {0x1101, "Illegal application number"},
    {0x1102, "Illegal command or subcommand or message length less than 12 bytes"},
    {0x1103,
     "The message could not be accepted because of a queue full condition !! The error code "
     "does not imply that CAPI cannot receive messages directed to another controller, PLCI or "
     "NCCI"},
    {0x1104, "Queue is empty"},
    {0x1105,
     "Queue overflow, a message was lost !! This indicates a configuration error. The only "
     "recovery from this error is to perform a CAPI_RELEASE"},
    {0x1106, "Unknown notification parameter"},
    {0x1107, "The Message could not be accepted because of an internal busy condition"},
    {0x1108, "OS Resource error (no memory ?)"},
    {0x1109, "CAPI not installed"},
    {0x110A, "Controller does not support external equipment"},
    {0x110B, "Controller does only support external equipment"},
    // Resources and state
    {0x2001, "Message not supported in current state"},
    {0x2002, "Illegal Controller / PLCI / NCCI"},
    {0x2003, "Out of PLCI"},
    {0x2004, "Out of NCCI"},
    {0x2005, "Out of LISTEN"},
    {0x2006, "Out of FAX resources (protocol T.30)"},
    {0x2007, "Illegal message parameter coding"},
    // Protocol parameters
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP Value unknown"},
    {0x300A, "Flags not supported (reserved bits)"},
    {0x300B, "Facility not supported"},
    {0x300C, "Data length not supported by current protocol"},
    {0x300D, "Reset procedure not supported by current protocol"},
    // B-channel protocols, layers 1 to 3 and T.30
    {0x3301, "Protocol error layer 1 (broken line or B-channel removed by signalling protocol)"},
    {0x3302, "Protocol error layer 2"},
    {0x3303, "Protocol error layer 3"},
    {0x3304, "Another application got that call"},
    {0x3311, "Connecting not successful (remote station is no FAX G3 machine)"},
    {0x3312, "Connecting not successful (training error)"},
    {0x3313,
     "Disconnected before transfer (remote station does not support transfer mode, e.g. "
     "resolution)"},
    {0x3314, "Disconnected during transfer (remote abort)"},
    {0x3315,
     "Disconnected during transfer (remote procedure error, e.g. unsuccessful repetition of "
     "T.30 commands)"},
    {0x3316, "Disconnected during transfer (local tx data underrun)"},
    {0x3317, "Disconnected during transfer (local rx data overflow)"},
    {0x3318, "Disconnected during transfer (local abort)"},
    {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
    // Network causes: 0x3480 + ITU-T Q.850 cause value
    {0x3481, "Unallocated (unassigned) number"},
    {0x3482, "No route to specified transit network"},
    {0x3483, "No route to destination"},
    {0x3486, "Channel unacceptable"},
    {0x3487, "Call awarded and being delivered in an established channel"},
    {0x3490, "Normal call clearing"},
    {0x3491, "User busy"},
    {0x3492, "No user responding"},
    {0x3493, "No answer from user (user alerted)"},
    {0x3495, "Call rejected"},
    {0x3496, "Number changed"},
    {0x349A, "Non-selected user clearing"},
    {0x349B, "Destination out of order"},
    {0x349C, "Invalid number format"},
    {0x349D, "Facility rejected"},
    {0x349E, "Response to STATUS ENQUIRY"},
    {0x349F, "Normal, unspecified"},
    {0x34A2, "No circuit / channel available"},
    {0x34A6, "Network out of order"},
    {0x34A9, "Temporary failure"},
    {0x34AA, "Switching equipment congestion"},
    {0x34AB, "Access information discarded"},
    {0x34AC, "Requested circuit / channel not available"},
    {0x34AF, "Resources unavailable, unspecified"},
    {0x34B1, "Quality of service unavailable"},
    {0x34B2, "Requested facility not subscribed"},
    {0x34B9, "Bearer capability not authorized"},
    {0x34BA, "Bearer capability not presently available"},
    {0x34BF, "Service or option not available, unspecified"},
    {0x34C1, "Bearer capability not implemented"},
    {0x34C2, "Channel type not implemented"},
    {0x34C5, "Requested facility not implemented"},
    {0x34C6, "Only restricted digital information bearer capability is available"},
    {0x34CF, "Service or option not implemented, unspecified"},
    {0x34D1, "Invalid call reference value"},
    {0x34D2, "Identified channel does not exist"},
    {0x34D3, "A suspended call exists, but this call identity does not"},
    {0x34D4, "Call identity in use"},
    {0x34D5, "No call suspended"},
    {0x34D6, "Call having the requested call identity has been cleared"},
    {0x34D8, "Incompatible destination"},
    {0x34DB, "Invalid transit network selection"},
    {0x34DF, "Invalid message, unspecified"},
    {0x34E0, "Mandatory information element is missing"},
    {0x34E1, "Message type non-existent or not implemented"},
    {0x34E2,
     "Message not compatible with call state or message type non-existent or not implemented"},
    {0x34E3, "Information element non-existent or not implemented"},
    {0x34E4, "Invalid information element contents"},
    {0x34E5, "Message not compatible with call state"},
    {0x34E6, "Recovery on timer expiry"},
    {0x34EF, "Protocol error, unspecified"},
    {0x34FF, "Interworking, unspecified"},
};
// Pins the table at 110 rows, so adding or removing a row also needs this count changed. The
// lookup itself depends on neither the count nor the order.
static_assert(std::size(kInfoTexts) == 110);

}  // namespace

// Takes effect from the next line written, because WriteCapiLog asks for the path on every call.
void SetCapiLogPath(const std::string& path) {
    std::lock_guard lock(pathMutex());
    logPath() = path;
}

std::string CapiLogPath() {
    {
        std::lock_guard lock(pathMutex());
        // The lock is dropped before programDirectory and joinPath run, so neither runs while
        // holding it.
        if (logPath()) return *logPath();
    }
    return platform::joinPath(platform::programDirectory(), "capilog.txt");
}

void WriteCapiLog(const std::string& text) {
    std::string path = CapiLogPath();
    // An empty path drops the line silently.
    if (path.empty()) return;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm local{};
    ::localtime_r(&tv.tv_sec, &local);
    char stamp[128];
    // The stamp is year.month.day hour:minute:second.milliseconds, then a space. Milliseconds are
    // tv_usec / 1000, so 123456 microseconds prints as 123.
    std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  int(tv.tv_usec / 1000));
    std::string line = stamp + text;
    // Texts from the driver and the exchange go into lines: none may start a line of its own.
    for (size_t i = std::strlen(stamp); i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) line[i] = ' ';
    }
    // Added after the replacement loop so that this newline survives it.
    line += '\n';
    // One write() per line on an O_APPEND descriptor: lines of different threads never mix.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The result is ignored, so a failed or short write loses or cuts that line.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void WriteCapiLogf(const char* format, ...) {
    // vsnprintf cuts text longer than 1023 characters to fit buf, and always terminates it.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    WriteCapiLog(buf);
}

// Linear search that returns the first row with a matching value. Any unlisted value, such as
// 0x1000, gets the fallback text.
const char* Decode_Info(unsigned value) {
    for (const InfoText& t : kInfoTexts)
        if (t.value == value) return t.text;
    return "No additional information";
}

const char* Decode_Command(unsigned command) {
    // Only the low byte counts, so 0x0102 and 0x02 both give CONNECT. An unlisted byte gets an
    // error text rather than nullptr, so the result can always go into a log line.
    switch (command & 0xFF) {
        case 0x01:
            return "ALERT";
        case 0x02:
            return "CONNECT";
        case 0x03:
            return "CONNECT_ACTIVE";
        case 0x04:
            return "DISCONNECT";
        case 0x05:
            return "LISTEN";
        case 0x08:
            return "INFO";
        case 0x41:
            return "SELECT_B_PROTOCOL";
        case 0x80:
            return "FACILITY";
        case 0x82:
            return "CONNECT_B3";
        case 0x83:
            return "CONNECT_B3_ACTIVE";
        case 0x84:
            return "DISCONNECT_B3";
        case 0x86:
            return "DATA_B3";
        case 0x87:
            return "RESET_B3";
        case 0x88:
            return "CONNECT_B3_T90_ACTIVE";
        case 0xFF:
            return "MANUFACTURER";
        default:
            return "Error: Command undefined in function Decode_Command";
    }
}

const char* Decode_Sub(unsigned subcommand) {
    // The same low-byte masking applies, so 0x0180 gives REQ just as 0x80 does. Any byte other
    // than 0x80 to 0x83 yields the error text.
    switch (subcommand & 0xFF) {
        case 0x80:
            return "REQ";
        case 0x81:
            return "CONF";
        case 0x82:
            return "IND";
        case 0x83:
            return "RESP";
        default:
            return "Error: Subcommand undefined in function Decode_Sub";
    }
}

}  // namespace capi
