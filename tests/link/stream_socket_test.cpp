/*
 * Tests the stream socket class against real loopback TCP connections: SetUp creates a listener on
 * a free port, a Peer connects to it, and acceptPeer accepts the connection into `accepted` once
 * the listener has reported it. Every notification goes to one Recorder window, which tells
 * listener traffic (kListenMsg) from connection traffic (kDataMsg) and keeps each note in arrival
 * order for later counting. Tests drive the Qt event loop through waitFor and settle, and move
 * time only through the ManualClock, so timers and retry delays fire exactly when a test advances
 * it. The error-text and error-class helpers are checked separately, without a fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "link/stream_socket.h"
#include "link_test_support.h"
#include "platform/clock.h"
#include "platform/message_box.h"

namespace {

using namespace orvelin::link;
using link_test::Buffer;
using link_test::Peer;
using link_test::settle;
using link_test::waitFor;

// Two message ids keep the listener's notifications apart from those of accepted or client
// sockets. Recorder records only these two and passes every other message to defaultMessage.
constexpr platform::MessageId kListenMsg = platform::WM_APP + 40;
constexpr platform::MessageId kDataMsg = platform::WM_APP + 41;

// One recorded notification. serial and buffer are filled only when the message carries a
// SocketNote; otherwise they stay 0 and empty.
struct Note {
    platform::MessageId message;
    platform::WParam code;
    platform::LParam socket;
    std::uint64_t serial;
    Buffer buffer;
};

// Records every notification; an optional hook runs on each one first.
class Recorder : public platform::AppWindow {
  public:
    using platform::AppWindow::AppWindow;
    ~Recorder() override { closeWindow(); }

    // Kept in arrival order. Tests clear it between cases so that absolute counts such as
    // waitCount(code, 1) start again from zero.
    std::vector<Note> notes;
    // Runs before the note is recorded. A hook that waits in a nested event loop therefore sees
    // notes recorded by inner dispatches while its own note is not yet in the list.
    std::function<void(const platform::AppMessage&)> hook;

    // Counts by code alone, across both message ids, so a SocketClosed from the listener and one
    // from a data socket add to the same total.
    std::size_t count(platform::WParam code) const {
        return static_cast<std::size_t>(std::count_if(
            notes.begin(), notes.end(), [&](const Note& n) { return n.code == code; }));
    }
    // Succeeds once at least n notes exist, so extra notes do not fail a wait; it returns false
    // after kWaitMs.
    bool waitCount(platform::WParam code, std::size_t n) {
        return waitFor([&] { return count(code) >= n; });
    }
    // Calls Receive until it returns nothing and joins the chunks in queue order.
    Buffer receivedBytes(CStreamSocket& s) {
        Buffer all;
        while (auto b = s.Receive()) all.insert(all.end(), b->begin(), b->end());
        return all;
    }

  protected:
    // Messages other than the two socket ids go to the default handling and are never recorded.
    platform::LResult dispatch(platform::AppMessage& m) override {
        if (m.id != kListenMsg && m.id != kDataMsg) return defaultMessage(m);
        // The hook runs before take, so it can still peek at the attached SocketNote; after take,
        // the note's buffer belongs to the recorded Note.
        if (hook) hook(m);
        Note n{m.id, m.wParam, m.lParam, 0, {}};
        if (auto note = m.take<SocketNote>()) {
            n.serial = note->serial;
            n.buffer = std::move(note->buffer);
        }
        notes.push_back(std::move(n));
        return 0;
    }
};

// Fixture with one listener for each test; a connected socket goes in `accepted` only after
// acceptPeer or an explicit Accept.
class StreamSocketTest : public testing::Test {
  protected:
    void SetUp() override {
        // Headless boxes and a sink that drops every line keep the error reporting in the socket
        // code from showing dialogs or printing during tests.
        platform::setMessageBoxMode(platform::BoxMode::Headless);
        platform::setMessageLogSink([](const std::string&) {});
        // The service "0" asks for any free port; the port is read back afterwards so Peers know
        // where to connect.
        ASSERT_EQ(listener.Create("0"), kSocketOk);
        port = listener.LocalPort();
        ASSERT_NE(port, 0);
    }
    // `accepted` may be null because some tests reset it, so it is closed only when present, and
    // before the listener.
    void TearDown() override {
        if (accepted) accepted->Close();
        listener.Close();
    }

    // Connects a peer and accepts it into `accepted`.
    void acceptPeer(Peer& peer) {
        // Accept is called only after the listener has reported a pending connection. Both waits
        // count all notes, so a second accept in the same test needs cleared notes or counts
        // relative to the current totals.
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(recorder.waitCount(SocketAcceptPending, 1));
        // The accepted socket reports on kDataMsg, so its notes are distinguishable from the
        // listener's.
        accepted = std::make_unique<CStreamSocket>(recorder.ref(), kDataMsg, &clock);
        ASSERT_EQ(listener.Accept(*accepted), kSocketOk);
        ASSERT_TRUE(recorder.waitCount(SocketConnected, 1));
    }

    // Declaration order matters: the clock and the recorder must exist before the listener takes
    // recorder.ref() and &clock, and reverse destruction removes `accepted` and the listener
    // before the window they post to.
    platform::ManualClock clock;
    Recorder recorder{&clock};
    CStreamSocket listener{recorder.ref(), kListenMsg, &clock};
    std::unique_ptr<CStreamSocket> accepted;
    std::uint16_t port = 0;
};

// Checks the error text format, the errno translation, the error classes and the startup object,
// all without sockets.
TEST(WinSockErrorTest, TextsAndContextRule) {
    EXPECT_EQ(ReportWinSockError(10054, "SO_RCVBUF", true),
              "WinSock error 10054: Connection reset by peer\nSO_RCVBUF");
    EXPECT_EQ(ReportWinSockError(11004, "", true),
              "WinSock error 11004: Valid name, no data record of requested type\n");
    // An unknown code gets a fixed text instead of a number, and the context is still appended
    // after the newline.
    EXPECT_EQ(ReportWinSockError(12345, "context", true), "Not a WinSock error\ncontext");
    // The context goes only while the whole stays below 1000 characters.
    const std::string longContext(990, 'x');
    // The header here is 45 characters with the newline; adding 990 would pass 1000, so only the
    // header is kept.
    EXPECT_EQ(ReportWinSockError(10035, longContext, true), "WinSock error 10035: Operation would block\n");
    // "Not a WinSock error\n" is 20 characters; 20 + 990 = 1010 is too long, so the context is
    // dropped again.
    EXPECT_EQ(ReportWinSockError(12345, longContext, true), "Not a WinSock error\n");
    // 20 + 979 = 999, which stays below 1000, so the context is kept and the whole is exactly 999
    // characters.
    EXPECT_EQ(ReportWinSockError(12345, std::string(979, 'y'), true).size(), 999u);

    EXPECT_EQ(wsaErrorFromErrno(ECONNRESET), WSAECONNRESET);
    EXPECT_EQ(wsaErrorFromErrno(EAGAIN), WSAEWOULDBLOCK);
    EXPECT_EQ(wsaErrorFromErrno(EADDRINUSE), WSAEADDRINUSE);
    EXPECT_TRUE(isConnectionLossError(10054));
    // 11003 counts as losing the connection, while 10060 (the time-out case of EventErrorsByKind)
    // does not.
    EXPECT_TRUE(isConnectionLossError(11003));
    EXPECT_FALSE(isConnectionLossError(10060));
    EXPECT_TRUE(isTransientError(10035));
    EXPECT_FALSE(isTransientError(10054));

    CWinSock winsock;
    // With the default request, Startup returns 0 and the reported version is 0x0101.
    EXPECT_EQ(winsock.Startup(), 0);
    WsaData data;
    winsock.GetWSAData(data);
    EXPECT_EQ(data.version, 0x0101);
    EXPECT_EQ(winsock.Cleanup(), 0);
    CWinSock newer(0x0202);
    // A request for 0x0202 makes Startup return 2 instead of 0.
    EXPECT_EQ(newer.Startup(), 2);
}

TEST_F(StreamSocketTest, CreateRulesAndRefusedFamily) {
    EXPECT_TRUE(listener.listening());
    const int fd = listener.fd();
    // A second Create on a socket that already has one is refused and leaves its descriptor and
    // port unchanged.
    EXPECT_EQ(listener.Create("0"), kSocketWrongState);  // already has a socket
    EXPECT_EQ(listener.fd(), fd);
    EXPECT_EQ(listener.LocalPort(), port);

    CStreamSocket other(recorder.ref(), kListenMsg, &clock);
    // Unlike Create("0"), CreateOnPort treats 0 and negative ports as wrong state, not as "any
    // port".
    EXPECT_EQ(other.CreateOnPort(0), kSocketWrongState);
    EXPECT_EQ(other.CreateOnPort(-5), kSocketWrongState);
    // The NetBios family is refused with WSAEAFNOSUPPORT, and the object is left without a socket.
    EXPECT_EQ(other.Create("ORVELIN", kFamilyNetBios), kSocketError);
    EXPECT_EQ(other.error(), WSAEAFNOSUPPORT);
    EXPECT_FALSE(other.live());
    // A service name that does not resolve fails with WSANO_DATA.
    EXPECT_EQ(other.Create("no-such-service-here"), kSocketError);
    EXPECT_EQ(other.error(), WSANO_DATA);
    // The port is taken by the listener (both ask for address reuse, only one listens).
    EXPECT_EQ(other.CreateOnPort(port), kSocketError);
    EXPECT_EQ(other.error(), WSAEADDRINUSE);
    // Close and Send on an object that never got a socket report wrong state instead of an error
    // code.
    EXPECT_EQ(other.Close(), kSocketWrongState);
    EXPECT_EQ(other.Send(Buffer{1, 2}), kSocketWrongState);
}

// Only NetBios is refused; 23, 0 and -1 all still produce an IPv4 stream socket, which is checked
// on the raw descriptor.
TEST_F(StreamSocketTest, EveryFamilyButNetBiosGivesATcpSocket) {
    for (const int family : {kFamilyInet, 23, 0, -1}) {
        SCOPED_TRACE(family);
        CStreamSocket other(recorder.ref(), kListenMsg, &clock);
        ASSERT_EQ(other.Create("0", family), kSocketOk);
        int type = 0;
        socklen_t len = sizeof type;
        ASSERT_EQ(getsockopt(other.fd(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_STREAM);
        sockaddr_in a{};
        len = sizeof a;
        ASSERT_EQ(getsockname(other.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_NE(other.LocalPort(), 0);
        other.Close();
    }
}

// A send the system refuses hands the buffer back as failed; the socket stays.
TEST_F(StreamSocketTest, RefusedSendComesBackAsFailed) {
    Peer peer(port);
    acceptPeer(peer);
    // Shutting down writing on the raw descriptor makes the kernel refuse the send while the
    // object still counts itself live.
    ASSERT_EQ(::shutdown(accepted->fd(), SHUT_WR), 0);
    // Send only queues, so it still returns kSocketOk; the refusal arrives later as a
    // notification.
    ASSERT_EQ(accepted->Send(Buffer{7, 7}), kSocketOk);
    ASSERT_TRUE(recorder.waitCount(SocketSendFailed, 1));
    settle();
    EXPECT_EQ(recorder.count(SocketDataSent), 0u);
    const auto failed = std::find_if(recorder.notes.begin(), recorder.notes.end(),
                                     [](const Note& n) { return n.code == SocketSendFailed; });
    ASSERT_NE(failed, recorder.notes.end());
    // The failed note returns the same bytes that were queued, and the queue is left empty.
    EXPECT_EQ(failed->buffer, Buffer({7, 7}));
    EXPECT_EQ(accepted->sendQueueLength(), 0u);
    EXPECT_TRUE(accepted->live());
}

TEST(StreamSocketDeathTest, ParentAndMessageAreRequired) {
    // The threadsafe style makes each death-test child re-run the binary instead of forking the
    // running, already threaded process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    platform::ManualClock clock;
    Recorder recorder{&clock};
    // A default WindowRef stands for no parent window; the constructor must abort with a message
    // containing the given text.
    EXPECT_DEATH(CStreamSocket(platform::WindowRef{}, kDataMsg, &clock), "parent window");
    EXPECT_DEATH(CStreamSocket(recorder.ref(), 0, &clock), "message other than 0");
}

// An error reported with an event: a time-out is ignored, a reset closes.
TEST_F(StreamSocketTest, EventErrorsByKind) {
    // Each case gives an error code and whether that error should close the connection.
    const struct {
        int error;
        bool closes;
    } cases[] = {{10060, false}, {10054, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Peer peer(port);
        // Cleared so that acceptPeer's waits for one note apply to this iteration's connection.
        recorder.notes.clear();
        acceptPeer(peer);
        // The event sits in the low 16 bits and the error in the high 16: for 10054 the value is
        // kFdRead | (10054 << 16).
        const auto packed = static_cast<std::uint32_t>(kFdRead) |
                            (static_cast<std::uint32_t>(c.error) << 16);
        // Posts to the socket's own window a notification carrying its descriptor, as if the read
        // event had come with that error.
        accepted->windowRef().post(WM_SOCKET_NOTIFY, static_cast<platform::WParam>(accepted->fd()),
                                   static_cast<platform::LParam>(packed));
        if (c.closes) {
            ASSERT_TRUE(recorder.waitCount(SocketClosed, 1));
        } else {
            settle();
            EXPECT_EQ(recorder.count(SocketClosed), 0u);
            // Still served: data still arrives.
            peer.send("ok");
            ASSERT_TRUE(recorder.waitCount(SocketDataReceived, 1));
            EXPECT_EQ(recorder.receivedBytes(*accepted), Buffer({'o', 'k'}));
        }
        // Closed and dropped before the next case so acceptPeer builds a new socket.
        accepted->Close();
        accepted.reset();
    }
}

TEST_F(StreamSocketTest, DataThenCloseDeliversEveryByteBeforeClosed) {
    Peer peer(port);
    acceptPeer(peer);
    Buffer sent(200000);
    std::iota(sent.begin(), sent.end(), 0);
    peer.send(sent);
    // Closing right after the send lets the data and the end of the stream arrive close together,
    // which is the order under test.
    peer.closeNow();
    ASSERT_TRUE(recorder.waitCount(SocketClosed, 1));
    settle();
    EXPECT_EQ(recorder.count(SocketClosed), 1u);

    // Every data notification came before the close, and together they carry every byte.
    std::size_t dataNotes = 0;
    bool closedSeen = false;
    for (const Note& n : recorder.notes) {
        // Listener notes are skipped; only the connection's own notes are ordered against its
        // close.
        if (n.message != kDataMsg) continue;
        if (n.code == SocketClosed) closedSeen = true;
        if (n.code == SocketDataReceived) {
            EXPECT_FALSE(closedSeen);
            ++dataNotes;
        }
    }
    // Each data notification stands for one queued chunk, so the number of notes matches the
    // receive queue length before draining.
    EXPECT_EQ(dataNotes, accepted->receiveQueueLength());
    // Reads are sized from the receive buffer asked for (0x7FFF), not from the doubled
    // value the kernel reports back, nor from the 1000-byte fallback.
    Buffer all;
    std::size_t largest = 0;
    while (auto b = accepted->Receive()) {
        largest = std::max(largest, b->size());
        all.insert(all.end(), b->begin(), b->end());
    }
    EXPECT_EQ(all, sent);
    // More than 1000 rules out the fallback size, and at most 0x7FFF rules out the doubled value.
    EXPECT_GT(largest, 1000u);
    EXPECT_LE(largest, 0x7FFFu);
}

TEST_F(StreamSocketTest, ResetByPeerReportsClosed) {
    Peer peer(port);
    acceptPeer(peer);
    // A zero linger makes the close send a reset; the socket must report exactly one SocketClosed
    // for it.
    peer.reset();
    ASSERT_TRUE(recorder.waitCount(SocketClosed, 1));
    settle();
    EXPECT_EQ(recorder.count(SocketClosed), 1u);
}

TEST_F(StreamSocketTest, LargeSendContinuesAndComesBackOnce) {
    Peer peer(port);
    acceptPeer(peer);
    // The second connection is accepted into `other` by hand; its pending count is 2 because the
    // first one was already counted.
    Peer second(port);
    std::unique_ptr<CStreamSocket> other;
    ASSERT_TRUE(recorder.waitCount(SocketAcceptPending, 2));
    other = std::make_unique<CStreamSocket>(recorder.ref(), kDataMsg, &clock);
    ASSERT_EQ(listener.Accept(*other), kSocketOk);

    // Far more than the socket buffers hold: the send goes out in parts.
    Buffer big(1024 * 1024);
    // A pattern of i * 7 + 3 makes a lost, repeated or reordered part visible in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Buffer copy = big;
    ASSERT_EQ(accepted->Send(std::move(big)), kSocketOk);
    ASSERT_EQ(other->Send(Buffer{'o', 'k'}), kSocketOk);

    // Read first, while `peer` is still not reading and the large send is stalled: the small
    // answer on another socket is not held back behind it.
    EXPECT_EQ(second.read(2), (Buffer{'o', 'k'}));
    // Draining `peer` lets the rest of the large send go out.
    EXPECT_EQ(peer.read(copy.size()), copy);
    ASSERT_TRUE(recorder.waitCount(SocketDataSent, 2));
    settle();
    EXPECT_EQ(recorder.count(SocketDataSent), 2u);
    // Exactly one SocketDataSent and one SocketSendDone per socket: the large buffer comes back
    // once, however many parts it took.
    EXPECT_EQ(recorder.count(SocketSendDone), 2u);
    EXPECT_EQ(recorder.count(SocketSendFailed), 0u);
    // Nothing left to send: neither socket keeps waking the loop for writability.
    EXPECT_FALSE(accepted->watchingWrites());
    EXPECT_FALSE(other->watchingWrites());
    for (const Note& n : recorder.notes) {
        if (n.code != SocketDataSent) continue;
        // The lParam holds the socket's address, which tells the two sockets' notes apart.
        if (n.socket == reinterpret_cast<platform::LParam>(accepted.get())) {
            EXPECT_EQ(n.buffer, copy);
        } else {
            EXPECT_EQ(n.buffer, (Buffer{'o', 'k'}));
        }
    }
    other->Close();
}

// Owners answer from inside their notification handlers: what they queue there leaves in
// order, also while they wait for it in a nested event loop, or comes back when they close,
// and nothing is sent for a socket deleted before its send was due.
TEST_F(StreamSocketTest, AnswersQueuedInsideANotification) {
    // What the owner does right after queuing its two answers inside the handler.
    enum class Then { Nothing, WaitsForTheSend, Closes, Deletes };
    struct Case {
        const char* name;
        Then then;
        Buffer peerGets;  // all the peer reads before the stream ends or goes quiet
        std::size_t sentNotes;
        std::size_t failedNotes;
    };
    const Case cases[] = {
        {"both answers leave in order", Then::Nothing, {1, 2, 2}, 2, 0},
        {"owner waits in a nested loop", Then::WaitsForTheSend, {1, 2, 2}, 2, 0},
        {"owner closes after answering", Then::Closes, {}, 0, 2},
        {"owner deletes after answering", Then::Deletes, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.notes.clear();
        Peer peer(port);
        acceptPeer(peer);
        bool answered = false;
        bool sentWhileWaiting = false;
        recorder.hook = [&](const platform::AppMessage& m) {
            // Answers only the first SocketDataReceived of the accepted socket; owns filters other
            // sockets' notes, and a null `accepted` covers later notes after Deletes.
            if (answered || m.wParam != SocketDataReceived || !accepted || !accepted->owns(m)) {
                return;
            }
            answered = true;
            accepted->Send(Buffer{1});
            accepted->Send(Buffer{2, 2});
            if (c.then == Then::WaitsForTheSend) {
                // Waits inside the handler, in a nested loop, for both sends to report back before
                // the handler returns.
                sentWhileWaiting = recorder.waitCount(SocketDataSent, 2);
            } else if (c.then == Then::Closes) {
                // Closing with two buffers still queued returns both as SendFailed, so the peer
                // gets no bytes.
                accepted->Close();
            } else if (c.then == Then::Deletes) {
                // Deleting leaves neither sent nor failed notes; the peer only sees the stream
                // end.
                accepted.reset();
            }
        };
        peer.send(Buffer{9});
        ASSERT_TRUE(waitFor([&] { return answered; }));
        // For the closing cases the peer must see end of stream with no bytes at all.
        if (c.peerGets.empty()) {
            EXPECT_TRUE(peer.waitClosed());
            EXPECT_EQ(peer.pending(), 0u);
        } else {
            EXPECT_EQ(peer.read(c.peerGets.size()), c.peerGets);
        }
        settle();
        recorder.hook = nullptr;
        EXPECT_EQ(recorder.count(SocketDataSent), c.sentNotes);
        EXPECT_EQ(recorder.count(SocketSendFailed), c.failedNotes);
        EXPECT_EQ(sentWhileWaiting, c.then == Then::WaitsForTheSend);
        std::vector<Buffer> back;
        for (const Note& n : recorder.notes) {
            if (n.code == SocketDataSent || n.code == SocketSendFailed) back.push_back(n.buffer);
        }
        const std::vector<Buffer> none;
        const std::vector<Buffer> both{{1}, {2, 2}};
        // Whether sent or failed, the buffers come back as {1} then {2, 2}; the Deletes case
        // returns none.
        EXPECT_EQ(back, c.sentNotes + c.failedNotes > 0 ? both : none);
    }
}

TEST_F(StreamSocketTest, CloseReturnsQueuedBuffersOldestFirst) {
    Peer peer(port);
    acceptPeer(peer);
    // Failed notes after the close must carry this socket's serial.
    const std::uint64_t serial = accepted->serial();
    ASSERT_EQ(accepted->Send(Buffer{1}), kSocketOk);
    ASSERT_EQ(accepted->Send(Buffer{2, 2}), kSocketOk);
    ASSERT_EQ(accepted->Send(Buffer{3, 3, 3}), kSocketOk);
    ASSERT_EQ(accepted->Close(), kSocketOk);
    EXPECT_FALSE(accepted->live());
    // A second Close finds the socket already closed.
    EXPECT_EQ(accepted->Close(), kSocketWrongState);
    ASSERT_TRUE(recorder.waitCount(SocketSendFailed, 3));
    settle();
    std::vector<Buffer> back;
    for (const Note& n : recorder.notes) {
        if (n.code == SocketSendFailed) {
            back.push_back(n.buffer);
            EXPECT_EQ(n.serial, serial);
        }
        EXPECT_NE(n.code, SocketDataSent);
    }
    // Queued buffers come back oldest first.
    EXPECT_EQ(back, (std::vector<Buffer>{{1}, {2, 2}, {3, 3, 3}}));
    // Nothing was sent after the close: the peer sees the end of the stream only.
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(StreamSocketTest, DestroyingALiveSocketClosesItQuietly) {
    Peer peer(port);
    acceptPeer(peer);
    ASSERT_EQ(accepted->Send(Buffer{1, 2, 3}), kSocketOk);
    recorder.notes.clear();
    // Destruction with a send still queued must close the connection without posting any note, not
    // even SendFailed for the queued buffer.
    accepted.reset();
    EXPECT_TRUE(peer.waitClosed());
    settle();
    EXPECT_TRUE(recorder.notes.empty());
}

TEST_F(StreamSocketTest, OwnerMayCloseAndDeleteFromItsNotification) {
    Peer peer(port);
    acceptPeer(peer);
    // The pointer and serial are kept because, once the socket is deleted, the hook can only match
    // notes by the values that were captured.
    CStreamSocket* live = accepted.get();
    const std::uint64_t liveSerial = accepted->serial();
    int handled = 0;
    // Several notifications of this socket are queued when the owner deletes it on the
    // first; the later ones must be recognised as stale without touching the socket.
    recorder.hook = [&](const platform::AppMessage& m) {
        if (m.id != kDataMsg || m.wParam != SocketDataReceived) return;
        // peek leaves the SocketNote in the message for the recorder's later take.
        const SocketNote* note = m.peek<SocketNote>();
        if (live == nullptr || m.lParam != reinterpret_cast<platform::LParam>(live) ||
            !note || note->serial != liveSerial) {
            return;
        }
        ++handled;
        accepted->Close();
        accepted.reset();
        live = nullptr;
    };
    // 50 sends of 3000 bytes (150000 bytes) make several receive notes queue up before the first
    // is handled.
    for (int i = 0; i < 50; ++i) peer.send(Buffer(3000, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(waitFor([&] { return handled == 1; }));
    // Data after the deletion must not reach the deleted socket; `handled` stays at 1.
    peer.send(Buffer(100, 9));
    settle();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(peer.waitClosed());
}

// Where memory runs out inside a socket operation, the operation reports it by its result
// or a notification is dropped or tried again; nothing throws, and the socket and every
// byte are still there once memory is back.
TEST_F(StreamSocketTest, RunningOutOfMemoryIsReportedNeverThrown) {
    const Buffer abc{'a', 'b', 'c'}, def{'d', 'e', 'f'}, abcdef{'a', 'b', 'c', 'd', 'e', 'f'};
    // A connection accepted on its own socket.
    const auto acceptNext = [&](Peer& peer) {
        const std::size_t pending = recorder.count(SocketAcceptPending);
        const std::size_t connected = recorder.count(SocketConnected);
        EXPECT_TRUE(peer.connected());
        auto socket = std::make_unique<CStreamSocket>(recorder.ref(), kDataMsg, &clock);
        EXPECT_TRUE(recorder.waitCount(SocketAcceptPending, pending + 1));
        EXPECT_EQ(listener.Accept(*socket), kSocketOk);
        EXPECT_TRUE(recorder.waitCount(SocketConnected, connected + 1));
        return socket;
    };
    // Drains until at least the expected size has arrived and returns what came, even after the
    // wait runs out.
    const auto waitData = [&](CStreamSocket& socket, const Buffer& expected) {
        Buffer got;
        waitFor([&] {
            while (auto b = socket.Receive()) got.insert(got.end(), b->begin(), b->end());
            return got.size() >= expected.size();
        });
        return got;
    };
    struct Case {
        const char* name;
        SocketAllocation where;
        std::function<void()> run;
        // Instead of run: runs on a fresh connection, the failure armed once it is up.
        std::function<void(Peer& peer, CStreamSocket& socket)> onConnection = {};
    };
    // Each case makes one allocation fail once and checks what the caller then sees.
    const Case cases[] = {
        {"the window of a new socket", SocketAllocation::Window,
         [&] {
             CStreamSocket other(recorder.ref(), kListenMsg, &clock);
             // With one failure armed, the first Create fails with WSAENOBUFS and the next
             // succeeds.
             EXPECT_EQ(other.Create("0"), kSocketError);
             EXPECT_EQ(other.error(), WSAENOBUFS);
             EXPECT_EQ(other.Create("0"), kSocketOk);
         }},
        {"the watchers of an accepted socket", SocketAllocation::Notifiers,
         [&] {
             Peer peer(port);
             ASSERT_TRUE(recorder.waitCount(SocketAcceptPending, recorder.count(SocketAcceptPending) + 1));
             CStreamSocket target(recorder.ref(), kDataMsg, &clock);
             // The failed Accept leaves the target without a socket and drops the connection, so
             // the peer sees it closed.
             EXPECT_EQ(listener.Accept(target), kSocketError);
             EXPECT_EQ(listener.error(), WSAENOBUFS);
             EXPECT_FALSE(target.live());
             EXPECT_TRUE(peer.waitClosed());
             Peer next(port);
             auto socket = acceptNext(next);
             EXPECT_TRUE(socket->live());
         }},
        {"an event for the socket's window", SocketAllocation::Post,
         [&] {
             // The listener's event is lost once; the connection is heard again after the
             // listener's back-off period, not never.
             const std::size_t pending = recorder.count(SocketAcceptPending);
             // Armed here, not in the loop, so the failure hits the listener's event for this
             // connection.
             failSocketAllocations(SocketAllocation::Post, 1);
             Peer peer(port);
             ASSERT_TRUE(waitFor([&] { return listener.error() == WSAENOBUFS; }));
             settle();
             EXPECT_EQ(recorder.count(SocketAcceptPending), pending);
             // Advancing the clock by the first back-off interval makes the listener look again
             // and report the waiting connection.
             clock.advance(kAcceptRetryFirstMs);
             auto socket = acceptNext(peer);
             peer.send(abc);
             EXPECT_EQ(waitData(*socket, abc), abc);
         }},
        {"a notification to the owner", SocketAllocation::Note, nullptr,
         [&](Peer& peer, CStreamSocket& socket) {
             const std::size_t notes = recorder.count(SocketDataReceived);
             peer.send(abc);
             settle();
             // The first send's note is lost; the second send brings a new note, and all six bytes
             // are still there.
             EXPECT_EQ(recorder.count(SocketDataReceived), notes);  // that note was lost
             peer.send(def);
             ASSERT_TRUE(recorder.waitCount(SocketDataReceived, notes + 1));
             EXPECT_EQ(waitData(socket, abcdef), abcdef);
         }},
        {"a buffer to send", SocketAllocation::SendQueue, nullptr,
         [&](Peer& peer, CStreamSocket& socket) {
             // The buffer that could not be stored is not queued, so the peer gets only def.
             EXPECT_EQ(socket.Send(Buffer(abc)), kSocketNoMemory);
             EXPECT_EQ(socket.Send(Buffer(def)), kSocketOk);
             EXPECT_EQ(peer.read(3), def);
             EXPECT_EQ(peer.pending(), 0u);
         }},
        {"a timer", SocketAllocation::Timer, nullptr,
         [&](Peer&, CStreamSocket& socket) {
             // The first SetTimer loses its allocation and leaves the timer unarmed without an
             // error; the second arms it.
             socket.SetTimer(1, 10000);
             EXPECT_FALSE(socket.TimerArmed(1));
             socket.SetTimer(1, 10000);
             EXPECT_TRUE(socket.TimerArmed(1));
             EXPECT_TRUE(socket.live());
         }},
        {"the read buffer", SocketAllocation::ReadBuffer, nullptr,
         [&](Peer& peer, CStreamSocket& socket) {
             const std::size_t failed = recorder.count(SocketReceiveFailed);
             peer.send(abc);
             // The failed read is reported as SocketReceiveFailed, and the bytes are read on a
             // later attempt.
             ASSERT_TRUE(recorder.waitCount(SocketReceiveFailed, failed + 1));
             EXPECT_EQ(waitData(socket, abc), abc);  // read again once there is memory
         }},
        {"the copy of a short read", SocketAllocation::ReadCopy, nullptr,
         [&](Peer& peer, CStreamSocket& socket) {
             peer.send(abc);
             EXPECT_EQ(waitData(socket, abc), abc);  // the full-size buffer went instead
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that need a connection first arm the failure themselves.
        if (c.where == SocketAllocation::Window || c.where == SocketAllocation::Notifiers) {
            failSocketAllocations(c.where, 1);
        }
        if (c.onConnection) {
            // The lambda runs inside the check so that the Peer and socket are destroyed within
            // it.
            EXPECT_NO_THROW([&] {
                Peer peer(port);
                auto socket = acceptNext(peer);
                failSocketAllocations(c.where, 1);
                c.onConnection(peer, *socket);
            }());
        } else {
            EXPECT_NO_THROW(c.run());
        }
        // Disarming with 0 keeps an unused failure from reaching the next case.
        failSocketAllocations(c.where, 0);
        settle();
    }
}

TEST_F(StreamSocketTest, TimerOnManualClockReportsTimeout) {
    Peer peer(port);
    acceptPeer(peer);
    accepted->SetTimer(1, 10000);
    EXPECT_TRUE(accepted->TimerArmed(1));
    // 9999 of the 10000 ms is not enough; the next millisecond fires the timer.
    clock.advance(9999);
    settle();
    EXPECT_EQ(recorder.count(SocketTimeout), 0u);
    clock.advance(1);
    ASSERT_TRUE(recorder.waitCount(SocketTimeout, 1));
    EXPECT_FALSE(accepted->TimerArmed(1));  // one shot: killed when it fired
    // A much later time brings no second time-out.
    clock.advance(20000);
    settle();
    EXPECT_EQ(recorder.count(SocketTimeout), 1u);
}

TEST_F(StreamSocketTest, RestartOnSamePortWhileOldConnectionWaits) {
    {
        Peer peer(port);
        acceptPeer(peer);
        ASSERT_EQ(accepted->Send(Buffer{'x'}), kSocketOk);
        EXPECT_EQ(peer.read(1), Buffer{'x'});
        // The server side closes first, so its end of the connection lingers in TIME_WAIT.
        accepted->Close();
        EXPECT_TRUE(peer.waitClosed());
    }
    // The listener is closed before the port is bound again; the Close in TearDown then finds it
    // already closed.
    listener.Close();
    CStreamSocket again(recorder.ref(), kListenMsg, &clock);
    // Binding succeeds even though the old connection is still in TIME_WAIT on this port.
    ASSERT_EQ(again.CreateOnPort(port), kSocketOk) << again.error();
    EXPECT_EQ(again.LocalPort(), port);
    again.Close();
}

TEST_F(StreamSocketTest, ConnectBothWaysAndRefusedConnect) {
    CStreamSocket client(recorder.ref(), kDataMsg, &clock);
    // A null service makes a client socket with no fixed port.
    ASSERT_EQ(client.Create(nullptr), kSocketOk);
    ASSERT_EQ(client.ConnectPort("127.0.0.1", port), kSocketOk);
    // Connecting arms timer 1 as the connect time-out.
    EXPECT_TRUE(client.TimerArmed(1));
    ASSERT_TRUE(recorder.waitCount(SocketAcceptPending, 1));
    accepted = std::make_unique<CStreamSocket>(recorder.ref(), kDataMsg, &clock);
    ASSERT_EQ(listener.Accept(*accepted), kSocketOk);
    // Two SocketConnected notes, one for the client and one for the accepted side.
    ASSERT_TRUE(recorder.waitCount(SocketConnected, 2));
    EXPECT_FALSE(client.TimerArmed(1));  // the connect time-out stops on completion

    sockaddr_in peerAddress{};
    ASSERT_EQ(accepted->GetPeerName(peerAddress), kSocketOk);
    EXPECT_EQ(ntohl(peerAddress.sin_addr.s_addr), INADDR_LOOPBACK);
    // A listener has no peer, so GetPeerName is wrong state.
    EXPECT_EQ(listener.GetPeerName(peerAddress), kSocketWrongState);

    ASSERT_EQ(client.Send(Buffer{'p', 'i', 'n', 'g'}), kSocketOk);
    ASSERT_TRUE(recorder.waitCount(SocketDataReceived, 1));
    EXPECT_EQ(recorder.receivedBytes(*accepted), (Buffer{'p', 'i', 'n', 'g'}));
    client.Close();
    // Closing the client makes the accepted side report SocketClosed.
    ASSERT_TRUE(recorder.waitCount(SocketClosed, 1));

    // Nobody listens on the old port any more: the connect fails as a closed connection.
    listener.Close();
    recorder.notes.clear();
    CStreamSocket refused(recorder.ref(), kDataMsg, &clock);
    ASSERT_EQ(refused.Create(nullptr), kSocketOk);
    ASSERT_EQ(refused.ConnectPort("127.0.0.1", port), kSocketOk);
    // A refused connect shows up as SocketClosed and never as SocketConnected.
    ASSERT_TRUE(recorder.waitCount(SocketClosed, 1));
    EXPECT_EQ(recorder.count(SocketConnected), 0u);
    refused.Close();
}

}  // namespace
