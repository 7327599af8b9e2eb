// Socket error numbers and their texts: the bottom of the link layer, below the sockets.
//
// Errors are kept as the classic socket-library numbers (10035 "would block" and so on),
// mapped from errno, because the texts and the close rules are written against them.
// Guarantees: every errno value maps to one number (unknown ones to 10000 + errno); each
// number falls in at most one of the three classes below; nothing here keeps state, and
// the box ReportWinSockError may open does not block.
#pragma once

#include <string>
#include <string_view>

namespace orvelin::link {

// Socket-library error numbers used by the close rules and the tests.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSANO_DATA = 11004;

// The socket-library number for an errno value (10000 + the classic offset).
int wsaErrorFromErrno(int err);
// Errors that mean the connection is gone: the socket reads what is left, then reports
// SocketClosed.
bool isConnectionLossError(int wsaError);
// Errors that say "try again later" and change nothing.
bool isTransientError(int wsaError);
// Errors that say the process ran out of descriptors or memory.
bool isResourceError(int wsaError);

// "WinSock error %d: <text>\n<context>"; "Not a WinSock error\n<context>" for an
// unknown number. The context is appended only while the whole stays below 1000
// characters. Unless quiet, the text is also shown in a box that does not block.
std::string ReportWinSockError(int error, std::string_view context, bool quiet);

}  // namespace orvelin::link
