// The simulated exchange's server: the listening socket, one connection per application, the
// remote driver's frames and operation requests, and the record of what the application sent.
//
// Guarantees: one thread serves every socket and holds Exchange::mu_ while it handles input,
// so the public calls see whole messages only; a frame whose length word is not the remote
// driver's closes that connection; a frame longer than the driver takes is never sent.
#include "tools/isdnsim/isdnsim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tools/isdnsim/exchange_state.h"

namespace isdnsim {
namespace {

// Operation codes of the remote driver's control requests; the reply carries code + 1.
constexpr uint8_t kOpRegister = 0xF2;
constexpr uint8_t kOpProfile = 0xE0;
constexpr uint8_t kOpManufacturer = 0xFA;
constexpr uint8_t kOpVersion = 0xFC;
constexpr uint8_t kOpSerial = 0xFE;

}  // namespace

// Opens the loopback listening socket, reads back the port it actually got and creates the wake
// eventfd. The serving thread starts only after that, so run() never sees an unset descriptor.
Exchange::Exchange(Options options) : opt_(std::move(options)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("isdnsim: socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(opt_.port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("isdnsim: cannot listen on 127.0.0.1:" +
                                 std::to_string(opt_.port));
    }
    // With opt_.port 0 the kernel picks an ephemeral port, and getsockname reads it back so port()
    // reports the real one.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

// Sets stop_ under the lock, then wakes poll so run() sees it and returns. The sockets are closed
// only after the join, so the thread never polls a closed descriptor.
Exchange::~Exchange() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& c : conns_) ::close(c->fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wakeFd_);
}

// Adding 1 to the eventfd counter makes it readable, which ends a poll blocked in run().
void Exchange::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

// Each turn builds the poll set under mu_, polls without it, then retakes mu_ to run tick() and
// handle every ready descriptor. fds[0] is always the eventfd.
void Exchange::run() {
    for (;;) {
        std::vector<pollfd> fds;
        int timeout = -1;
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            // dropLink() sets linkDown_. The closing happens here on the exchange's thread: calls
            // are detached from their connections, and the notify ends dropLink()'s wait for an
            // empty conns_. listenFd_ stays -1 from then on, so nothing new is accepted.
            if (linkDown_) {
                for (auto& c : conns_) ::close(c->fd);
                conns_.clear();
                for (auto& [plci, call] : calls_) call->app = nullptr;
                if (listenFd_ >= 0) ::close(listenFd_);
                listenFd_ = -1;
                changed_.notify_all();
            }
            fds.push_back({wakeFd_, POLLIN, 0});
            if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
            for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
            // pollTimeout() bounds how long poll blocks, and a -1 from it blocks until a
            // descriptor or wake() fires.
            timeout = pollTimeout();
        }
        // A failed poll, such as one interrupted by a signal, just starts a new turn with a
        // rebuilt set.
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        std::lock_guard lock(mu_);
        if (stop_) return;
        // tick() runs on every turn, whichever descriptor ended the poll.
        tick();
        // Draining the counter lets the next poll block again.
        if (fds[0].revents) {
            uint64_t v;
            [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // A ready listening socket means a new connection. It starts unregistered with window
            // 7, and TCP_NODELAY sends small frames without Nagle's delay.
            if (fds[i].fd == listenFd_) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto conn = std::make_unique<Conn>();
                conn->fd = fd;
                conns_.push_back(std::move(conn));
                continue;
            }
            // Looks the connection up by descriptor, because the poll set is a snapshot. A
            // connection closed earlier in this turn has fd -1 and is not found.
            auto it = std::find_if(conns_.begin(), conns_.end(),
                                   [&](auto& c) { return c->fd == fds[i].fd; });
            if (it != conns_.end()) onReadable(**it);
        }
        // Connections marked closed by onReadable.
        std::erase_if(conns_, [this](auto& c) {
            // Before a closed connection is erased, every call bound to it loses its app pointer,
            // so no call is left pointing at a freed Conn.
            if (c->fd >= 0) return false;
            for (auto& [plci, call] : calls_)
                if (call->app == c.get()) call->app = nullptr;
            return true;
        });
    }
}

// Reads whatever is available without blocking, appends it to conn.in and hands on each whole
// frame. A partial frame stays buffered for the next read.
void Exchange::onReadable(Conn& conn) {
    uint8_t buf[8192];
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    // End of stream or a hard error closes the socket and marks the connection with fd -1; run()
    // erases it after this turn.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(conn.fd);
        conn.fd = -1;
        return;
    }
    if (n < 0) return;
    conn.in.insert(conn.in.end(), buf, buf + n);
    while (conn.in.size() >= 2 && conn.fd >= 0) {
        // Example: the bytes 00 0A announce a 10-byte frame, its 2-byte length word included, so 8
        // bytes of payload follow.
        size_t len = (size_t(conn.in[0]) << 8) | conn.in[1];
        if (len < 2 || len > kMaxFrame) {  // not the remote driver talking
            ::close(conn.fd);
            conn.fd = -1;
            return;
        }
        if (conn.in.size() < len) break;
        // The payload is copied out and erased from the buffer before onFrame runs, so the handler
        // never reads from conn.in while it changes.
        Bytes payload(conn.in.begin() + 2, conn.in.begin() + len);
        conn.in.erase(conn.in.begin(), conn.in.begin() + len);
        onFrame(conn, payload.data(), payload.size());
    }
}

// An operation needs at least 12 bytes (8-byte header plus the 32-bit controller) and 0xFF at byte
// 5. Anything else of 8 bytes or more is taken as a CAPI message, and shorter payloads are
// dropped.
void Exchange::onFrame(Conn& conn, const uint8_t* p, size_t n) {
    if (n >= 12 && p[5] == 0xFF) return onOperation(conn, p, n);
    if (n < 8) return;
    onMessage(conn, p, n);
}

void Exchange::onOperation(Conn& conn, const uint8_t* p, size_t n) {
    // The reply repeats the request's first 8 bytes with byte 4 raised by one, e.g. 0xF2 answered
    // as 0xF3, and then gets a body for that operation.
    Bytes reply(p, p + 8);
    reply[4] = uint8_t(p[4] + 1);
    uint32_t controller = le32(p + 8);
    switch (p[4]) {
        case kOpRegister:
            // Bytes 16-17 give the window. A 0 is raised to 1, and a shorter request keeps the
            // previous window.
            if (n >= 18) conn.window = std::max<uint16_t>(1, le16(p + 16));
            put16(reply, opt_.registerInfo);
            if (opt_.registerInfo == 0) {
                conn.registered = true;
                ++registrations_;
            }
            break;
        case kOpProfile: {
            // Controllers count from 1. A number past the list, or a forced profileInfo, gets only
            // an Info word: 0x2002 when profileInfo is 0.
            if (opt_.profileInfo != 0 || controller > opt_.controllers.size()) {
                put16(reply, opt_.profileInfo ? opt_.profileInfo : 0x2002);
                break;
            }
            put16(reply, 0);
            // Controller 0 asks only for the number of controllers.
            if (controller == 0) {
                put16(reply, uint16_t(opt_.controllers.size()));
                break;
            }
            const Profile& pr = opt_.controllers[controller - 1];
            // The body is padded from its start to 64 bytes: 2+2+4*4 = 20 filled bytes, then 44
            // zero bytes.
            size_t start = reply.size();
            put16(reply, uint16_t(opt_.controllers.size()));
            put16(reply, pr.bChannels);
            put32(reply, pr.globalOptions);
            put32(reply, pr.b1Protocols);
            put32(reply, pr.b2Protocols);
            put32(reply, pr.b3Protocols);
            reply.resize(start + 64, 0);
            break;
        }
        case kOpManufacturer: {
            reply.push_back(0);
            Bytes text(64, 0);
            // At most 63 characters go into the 64-byte field, so at least one zero byte follows
            // the text. The serial keeps 7 of 8 bytes the same way.
            std::memcpy(text.data(), opt_.manufacturer.data(),
                        std::min<size_t>(63, opt_.manufacturer.size()));
            reply.insert(reply.end(), text.begin(), text.end());
            break;
        }
        case kOpVersion:
            reply.push_back(0);
            for (uint32_t v : opt_.version) put32(reply, v);
            break;
        case kOpSerial: {
            reply.push_back(0);
            Bytes text(8, 0);
            std::memcpy(text.data(), opt_.serial.data(), std::min<size_t>(7, opt_.serial.size()));
            reply.insert(reply.end(), text.begin(), text.end());
            break;
        }
        default:
            // Any other operation code is answered with the Info word 0x1102 alone.
            put16(reply, 0x1102);
            break;
    }
    // While stalled, the reply is kept with its descriptor, and configure() sends it once
    // stallOperations is cleared.
    if (opt_.stallOperations) {
        heldReplies_.emplace_back(conn.fd, std::move(reply));
        return;
    }
    sendFrame(conn.fd, reply);
    // stallAfterRegister fires once. After an accepted REGISTER has been answered it becomes
    // stallOperations, so the next operation reply is held.
    if (p[4] == kOpRegister && opt_.registerInfo == 0 && opt_.stallAfterRegister) {
        opt_.stallAfterRegister = false;
        opt_.stallOperations = true;
    }
}

// Takes the application id from header bytes 2-3 and records the message unless it is DATA_B3 with
// keepRecord off. It reacts unless muted, then notifies the waiters in waitFor and waitUntil. A
// payload whose length word does not fit yields no message and is ignored.
void Exchange::onMessage(App& app, const uint8_t* p, size_t n) {
    auto msg = decodeMessage(p, n);
    if (!msg) return;
    app.applId = le16(p + 2);
    bool dataFlow = msg->cmsg.Command == CAPI_DATA_B3;
    if (opt_.keepRecord || !dataFlow) record_.push_back(msg);
    if (!opt_.muted) react(app, *msg);
    changed_.notify_all();
}

// Stamps the application id the connection last used. A closed connection (fd -1) is sent nothing.
void Exchange::sendMessage(App& app, _cmsg& m, const Bytes& trailing) {
    if (app.fd < 0) return;
    m.ApplId = app.applId;
    sendFrame(app.fd, encodeMessage(m, trailing));
}

void Exchange::sendFrame(int fd, const Bytes& payload) {
    // A payload that would exceed kMaxFrame with its length word is dropped: 4094 bytes still go
    // out, 4095 do not. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    if (fd < 0 || payload.size() + 2 > kMaxFrame) return;
    const Bytes whole = frame(payload);
    size_t off = 0;
    while (off < whole.size()) {
        ssize_t n = ::send(fd, whole.data() + off, whole.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0, or any error other than EINTR, abandons the rest of the frame.
        if (n <= 0) return;
        off += size_t(n);
    }
}

// Only a registered connection that is still open counts; of several, the earliest accepted wins.
Exchange::App* Exchange::firstApp() {
    for (auto& c : conns_)
        if (c->registered && c->fd >= 0) return c.get();
    return nullptr;
}

void Exchange::configure(const std::function<void(Options&)>& change) {
    std::lock_guard lock(mu_);
    // The controller list is restored after `change`, so it cannot be altered while running.
    auto controllers = opt_.controllers;
    change(opt_);
    opt_.controllers = controllers;
    // With stalling off, held replies go out in order, but only to descriptors that still belong
    // to a connection.
    if (!opt_.stallOperations) {
        for (const auto& held : heldReplies_) {
            const int fd = held.first;
            bool open = std::any_of(conns_.begin(), conns_.end(), [&](auto& c) { return c->fd == fd; });
            if (open) sendFrame(fd, held.second);
        }
        heldReplies_.clear();
    }
    // Wakes run() so it rebuilds its poll set and timeout under the new options.
    wake();
}

void Exchange::clearRecord() {
    std::lock_guard lock(mu_);
    record_.clear();
    calls_.clear();
}

// Shuts the sockets so the peers see the close at once. The closing itself happens in run(), and
// this waits up to 10 s for conns_ to empty, releasing mu_ while it waits.
void Exchange::dropLink() {
    std::unique_lock lock(mu_);
    linkDown_ = true;
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    wake();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return conns_.empty(); });
}

void Exchange::sendToApplication(_cmsg& message, const Bytes& trailing) {
    std::lock_guard lock(mu_);
    if (App* app = firstApp()) sendMessage(*app, message, trailing);
}

void Exchange::sendRawToApplication(const Bytes& payload) {
    std::lock_guard lock(mu_);
    if (App* app = firstApp()) sendFrame(app->fd, payload);
}

// No length word is added, so a test can send half a frame or a forged length.
void Exchange::sendBytesToApplication(const Bytes& bytes) {
    std::lock_guard lock(mu_);
    App* app = firstApp();
    if (!app) return;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(app->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

std::vector<MessagePtr> Exchange::messages() const {
    std::lock_guard lock(mu_);
    return record_;
}

size_t Exchange::messageCount() const {
    std::lock_guard lock(mu_);
    return record_.size();
}

// The scan from index `from` is repeated on each notification under mu_, so `match` must not take
// the lock. Returns null when the timeout passes without a match.
MessagePtr Exchange::waitFor(const std::function<bool(const Message&)>& match, size_t from,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    MessagePtr found;
    changed_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < record_.size(); ++i)
            if (match(*record_[i])) {
                found = record_[i];
                return true;
            }
        return false;
    });
    return found;
}

MessagePtr Exchange::waitFor(uint8_t command, uint8_t subcommand, size_t from,
                             std::chrono::milliseconds timeout) {
    return waitFor(
        [&](const Message& m) { return m.command() == command && m.subcommand() == subcommand; },
        from, timeout);
}

// `condition` runs without mu_ held. The 5 ms wait bounds how late a change that nobody notifies
// is seen.
bool Exchange::waitUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
    // Polls as well: the condition may watch state that changes without an exchange event.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

std::vector<MessagePtr> Exchange::find(uint8_t command, uint8_t subcommand) const {
    std::lock_guard lock(mu_);
    std::vector<MessagePtr> out;
    for (auto& m : record_)
        if (m->command() == command && m->subcommand() == subcommand) out.push_back(m);
    return out;
}

size_t Exchange::registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
}

}  // namespace isdnsim
