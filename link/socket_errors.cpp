// Socket layer, bottom: errno to the classic numbers, their texts and classes (the
// guarantees are in socket_errors.h). No state: the table is constant.
#include "link/socket_errors.h"

#include <cerrno>

#include "platform/message_box.h"

namespace orvelin::link {

namespace {

struct ErrorText {
    int code;
    const char* text;
};

// Only the numbers listed here have a text; any other number reaches ReportWinSockError as
// unknown.
constexpr ErrorText kErrorTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {10101, "Disconnect"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "Valid name, no data record of requested type"},
};

// A linear search; nullptr when the number is absent.
const char* errorText(int code) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code) return e.text;
    }
    return nullptr;
}

}  // namespace

// Several errno values share one number. ECONNRESET and EPIPE both become 10054, so a write to a
// vanished peer counts as connection loss. ENOMEM joins ENOBUFS under 10055, and EMFILE joins
// ENFILE under 10024.
int wsaErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: case ENFILE: return 10024;
        case EAGAIN: return 10035;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: case EPIPE: return 10054;
        case ENOBUFS: case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        case ENOTEMPTY: return 10066;
        case EDQUOT: return 10069;
        case ESTALE: return 10070;
        // Any errno without a case here becomes 10000 plus its value.
        default: return 10000 + err;
    }
}

// Network down, unreachable, dropped on reset, aborted and reset by peer (10050–10054), plus
// refused, host down, no route, 10101 and 11003. 10060 (timed out) is left out; the stream socket
// handles it on its own path.
bool isConnectionLossError(int e) {
    return (e >= 10050 && e <= 10054) || e == 10061 || e == 10064 || e == 10065 ||
           e == 10101 || e == 11003;
}

// Interrupted, would block, in progress and already in progress: the only four numbers the sockets
// retry without recording an error.
bool isTransientError(int e) {
    return e == WSAEINTR || e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEALREADY;
}

// Descriptors exhausted (10024) or no buffer space (10055, which includes ENOMEM); a listener
// answers these by backing off its accepts.
bool isResourceError(int e) {
    return e == 10024 || e == 10055;
}

std::string ReportWinSockError(int error, std::string_view context, bool quiet) {
    std::string text;
    if (const char* known = errorText(error)) {
        text = "WinSock error " + std::to_string(error) + ": " + known;
    } else {
        text = "Not a WinSock error";
    }
    text += "\n";
    // For example, 10054 with context "recv" gives "WinSock error 10054: Connection reset by
    // peer\nrecv". Context that would bring the total to 1000 or more is dropped whole, so the
    // text then ends at the newline.
    if (text.size() + context.size() < 1000) text += context;
    // With quiet set, no box is shown and the text is only returned.
    if (!quiet) platform::notifyBox(text, "Windows Sockets Error", platform::BoxIcon::Error);
    return text;
}

}  // namespace orvelin::link
