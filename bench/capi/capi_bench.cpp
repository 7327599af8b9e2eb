// capi_bench: the CAPI layer driven through libcapi20's remote driver by isdnsim, with its
// peers measured in the same run.
//
// Latency, seen from the exchange (p50/p90/p99 in microseconds):
//   TcpRoundTrip        a bare 16-byte request and answer over loopback TCP: the floor
//   Alert/Plain         CONNECT_IND sent to ALERT_REQ received, a plain libcapi20 client
//   Alert/Layer         the same through the layer; x_plain_p50/p99 compare with the client
//   TwoBlocks/Plain     two DATA_B3_IND sent back to back to the second DATA_B3_RESP received
//   TwoBlocks/Layer     the same through the layer (goal: under 1 ms)
// Throughput (x_line_rate: bytes per second over 8,000, one B channel of G.711 audio):
//   DataFromExchange    DATA_B3_IND blocks handed to the window and acknowledged
//   DataToExchange      DATA_B3_REQ blocks sent by the layer and confirmed
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "capi/capi_driver.h"
#include "capi/capi_log.h"
#include "capi/connections.h"
#include "capi/requests.h"
#include "capi/dispatch.h"
#include "platform/app_messages.h"
#include "tools/isdnsim/isdnsim.h"

namespace {

using Clock = std::chrono::steady_clock;
// The throughput rows divide bytes per second by this. For example, 16,000 B/s gives an
// x_line_rate of 2.0.
constexpr double kLineRate = 8000.0;  // bytes per second per B channel
// This is the fixed iteration count of TcpRoundTrip and both Alert rows, so each of them
// percentiles exactly 2,000 samples.
constexpr int kCalls = 2000;
// This is the fixed iteration count of the TwoBlocks rows. Each iteration moves one pair of
// blocks.
constexpr int kBlockPairs = 500;

// Collects one duration per iteration, in microseconds, and turns them into the percentile
// counters a latency row reports.
class Samples {
  public:
    void add(Clock::duration d) {
        // Each duration is stored as a double count of microseconds, so percentiles come out in
        // the unit of the counter names.
        us_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    // The samples are sorted in place, and the index is the floor of p% of the count. With 2,000
    // samples, p50 picks index 1000 and p99 picks index 1980. The min clamps p = 100 to the last
    // index.
    double percentile(double p) {
        // With no samples, for example when the first iteration skipped, every percentile is 0.
        // ratio() then leaves the x_plain counters out.
        if (us_.empty()) return 0;
        std::sort(us_.begin(), us_.end());
        size_t i = std::min(us_.size() - 1, size_t(p / 100.0 * double(us_.size())));
        return us_[i];
    }
    // Counters p50_us, p90_us, p99_us; returns {p50, p99}.
    std::pair<double, double> report(benchmark::State& state) {
        // The vector is sorted once per call. The later calls find it already sorted.
        double p50 = percentile(50), p90 = percentile(90), p99 = percentile(99);
        state.counters["p50_us"] = p50;
        state.counters["p90_us"] = p90;
        state.counters["p99_us"] = p99;
        return {p50, p99};
    }

  private:
    // These grow by one per iteration and are never trimmed.
    std::vector<double> us_;
};

// Results of the peers, for the ratios of the layer's rows.
std::pair<double, double> gPlainAlert{0, 0};
// TwoBlocks_Plain fills this pair, and Alert_Plain fills gPlainAlert. The plain rows are
// registered ahead of the layer rows, so they run first. If a plain row was skipped or filtered
// out, its pair stays {0, 0}.
std::pair<double, double> gPlainBlocks{0, 0};

void ratio(benchmark::State& state, std::pair<double, double> layer,
           std::pair<double, double> plain) {
    // Each ratio is written only when the peer's value is positive, so a missing peer gives no
    // counter instead of a division by zero.
    if (plain.first > 0) state.counters["x_plain_p50"] = layer.first / plain.first;
    if (plain.second > 0) state.counters["x_plain_p99"] = layer.second / plain.second;
}

// ---- the floor: a bare round trip ----

void TcpRoundTrip(benchmark::State& state) {
    // The listener is bound to loopback with port 0 from the zeroed addr. getsockname then reads
    // back the port the kernel picked, so the client connects to it.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    // A TCP read may return fewer bytes than asked, so this loops until all n arrive. It returns
    // false on end of stream or error.
    auto readAll = [](int fd, char* p, size_t n) {
        while (n > 0) {
            ssize_t got = ::read(fd, p, n);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    };
    // The echo thread serves exactly one connection: it sends back every 16-byte request until the
    // read fails.
    std::thread echo([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        // Nagle's algorithm could hold back the small writes. TCP_NODELAY on both ends keeps the
        // round trip from waiting for that.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buf[16];
        while (readAll(fd, buf, sizeof buf))
            if (::write(fd, buf, sizeof buf) != ssize_t(sizeof buf)) break;
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no connection");
    } else {
        Samples samples;
        char buf[16] = {};
        // Under UseManualTime, only the write-and-read span given to SetIterationTime counts, not
        // the loop's bookkeeping.
        for (auto _ : state) {
            auto start = Clock::now();
            if (::write(fd, buf, sizeof buf) != ssize_t(sizeof buf) ||
                !readAll(fd, buf, sizeof buf)) {
                state.SkipWithError("echo failed");
                break;
            }
            auto took = Clock::now() - start;
            samples.add(took);
            state.SetIterationTime(std::chrono::duration<double>(took).count());
        }
        samples.report(state);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // The shutdown above gives the echo thread end of stream, which ends its loop so that the join
    // returns.
    echo.join();
    ::close(listener);
}
// The fixed iteration count gives every run the same 2,000 samples. Manual time makes the reported
// mean match the sampled spans.
BENCHMARK(TcpRoundTrip)->Iterations(kCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- a plain libcapi20 client, as its examples write one ----

class PlainClient {
  public:
    explicit PlainClient(unsigned controller) {
        // Under CAPI 2.0, this registers for one logical connection, seven data blocks and
        // 2,048-byte blocks. On failure appl_ stays 0, registered() reports false and no thread
        // starts.
        if (capi20_register(1, 7, 2048, &appl_) != 0) return;
        _cmsg m;
        capi_cmsg_header(&m, uint16_t(appl_), CAPI_LISTEN, CAPI_REQ, 0, controller);
        m.InfoMask = 0;
        m.CIPmask = 0x10012;
        // The LISTEN_CONF is not awaited here. plainClient() instead waits for the exchange to
        // record the LISTEN_REQ, and run() drops all confirmations.
        capi_put_cmsg(&m);
        // The thread starts only after appl_ is set, because run() reads it.
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is seen at the latest after one 200 ms wait slice, so destruction can block that long.
    ~PlainClient() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (appl_) capi20_release(appl_);
    }
    bool registered() const { return appl_ != 0; }
    // This decides whether a CONNECT_IND also gets a CONNECT_RESP after the ALERT_REQ. Alert_Plain
    // clears it, and TwoBlocks_Plain sets it.
    std::atomic<bool> accept{false};
    std::atomic<int> calls{0};

  private:
    void run() {
        while (!stop_) {
            // The timeout bounds each wait, so run() rechecks stop_ even when no message comes.
            timeval slice{0, 200000};
            if (capi20_waitformessage(appl_, &slice) != 0) continue;
            _cmsg m;
            // Only indications need an answer, so confirmations and failed reads are skipped.
            if (capi_get_cmsg(&m, appl_) != 0 || m.Subcommand != CAPI_IND) continue;
            handle(m);
        }
    }
    void handle(_cmsg& in) {
        _cmsg out;
        // Every CONNECT_IND gets an ALERT_REQ first. This is what alertLoop times. Without accept,
        // the call stays alerting until the exchange hangs up.
        if (in.Command == CAPI_CONNECT) {
            ++calls;
            capi_cmsg_header(&out, uint16_t(appl_), CAPI_ALERT, CAPI_REQ, 0, in.adr.adrPLCI);
            capi_put_cmsg(&out);
            if (!accept) return;
            capi_cmsg_header(&out, uint16_t(appl_), CAPI_CONNECT, CAPI_RESP, in.Messagenumber,
                             in.adr.adrPLCI);
            out.B1protocol = 1;
            out.B2protocol = 1;
            capi_put_cmsg(&out);
            return;
        }
        // Every other indication is answered with its own command, message number and address. A
        // DATA_B3_RESP must also return the block's DataHandle.
        uint16_t handle = in.DataHandle;
        capi_cmsg_header(&out, uint16_t(appl_), in.Command, CAPI_RESP, in.Messagenumber,
                         in.adr.adrController);
        if (in.Command == CAPI_DATA_B3) out.DataHandle = handle;
        capi_put_cmsg(&out);
    }
    unsigned appl_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the layer ----

class CountingTarget : public capi::MessageTarget {
  public:
    // These counters are atomic because the layer updates them while the benchmark thread polls
    // them.
    std::atomic<int> incoming{0};
    // -1 means no call has reached the connected state since connectedCall() last reset it.
    // Otherwise it holds that call's connection id, taken from wParam.
    std::atomic<int> connected{-1};
    // One count per WM_CAPI_DATA_SENT. DataToExchange paces its sends on the growth of this
    // counter.
    std::atomic<uint64_t> sentConfirmed{0};
    std::atomic<uint64_t> bytesReceived{0};

    bool post(capi::MessageId id, capi::WParam w, capi::LParam l, capi::RecordPtr) override {
        if (id == platform::WM_CAPI_INCOMING_CALL) ++incoming;
        // Only the low 16 bits of lParam are compared with Connected. Any higher bits are ignored.
        if (id == platform::WM_CAPI_STATE_CHANGED && (l & 0xFFFF) == capi::Connected)
            connected = int(intptr_t(w));
        if (id == platform::WM_CAPI_DATA_SENT) ++sentConfirmed;
        return true;
    }
    std::optional<capi::LResult> send(capi::MessageId id, capi::WParam, capi::LParam,
                                      capi::RecordPtr record) override {
        if (id == platform::WM_CAPI_DATA_RECEIVED)
            if (auto* info = dynamic_cast<capi::ReceivedDataInfo*>(record.get()))
                bytesReceived += info->DataLength;
        // Every sent message is answered with 1.
        return 1;
    }
};

// One exchange for both clients: the layer listens on controller 1, the plain client on 2.
// (libcapi20 closes its control connection at every release and opens it again to the
// configured exchange, so both must talk to the same one.)
constexpr unsigned kLayerController = 1, kPlainController = 2;

// Holds the simulated exchange and the layer's registration on it. It is built once, on first use,
// through layer().
struct Layer {
    isdnsim::Exchange exchange{[] {
        isdnsim::Options o;
        // Two default profiles give the exchange controllers 1 and 2: one for the layer and one
        // for the plain client.
        o.controllers = {isdnsim::Profile{}, isdnsim::Profile{}};
        return o;
    }()};
    std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();

    Layer() {
        // The exchange must be named before the layer loads and registers, since registration
        // talks to it.
        capi::SetRemoteExchange("127.0.0.1", exchange.port());
        capi::LoadCapiDll();
        if (capi::RegisterCAPI(target, 2048) == 0) {
            std::fprintf(stderr, "capi_bench: registration failed\n");
            // Every layer row depends on the registration, so the run stops rather than measuring
            // nothing.
            std::exit(1);
        }
        capi::ClearConnectionTable();
        capi::StartCapiWorker();
        capi::Listen(kLayerController, kLayerController, 1, 0x10012);
        // This waits until the exchange has the LISTEN_REQ. Without it, the first ring could
        // arrive before the layer listens.
        exchange.waitFor(CAPI_LISTEN, CAPI_REQ);
    }
    ~Layer() {
        capi::StopCapiWorker();
        capi::ReleaseCAPI();
    }
    // An accepted voice call with its B3 link up; returns its PLCI.
    uint32_t connectedCall(int* id) {
        // The reset and the saved count make the waits below match only this call, not one left
        // from before.
        target->connected = -1;
        int before = target->incoming;
        uint32_t plci = exchange.ring(isdnsim::CallSetup{});
        exchange.waitUntil([&] { return target->incoming > before; });
        *id = capi::GetConnectionByPLCI(int32_t(plci));
        auto null = capi::MakeNullConfig(0);
        // Accepts the call on its connection id with a null configuration, then waits until the
        // layer reports that id connected.
        capi::ConnectResp(*id, 0, 1, 1, 0, null.data());
        exchange.waitUntil([&] { return target->connected == *id; });
        return plci;
    }
    void hangUp(uint32_t plci, int id) {
        exchange.hangUp(plci, 0x3490);
        // Waiting until the slot is free lets the next call start from an empty connection table.
        exchange.waitUntil([&] { return !capi::IsConnectionInUse(id); });
    }
    bool idle() const {
        // Every slot is scanned; any slot in use means not idle.
        for (int id = 0; id < capi::kConnectionCount; ++id)
            if (capi::IsConnectionInUse(id)) return false;
        return true;
    }
};

// As a function-local static, the layer is built inside the first row that needs it, after main
// has set HOME. It is destroyed after main returns.
Layer& layer() {
    static Layer l;
    return l;
}

PlainClient* plainClient() {
    // Built once. A failure caches nullptr, so later plain rows skip without trying again.
    static PlainClient* client = [] {
        // The mark is taken before the client registers, so the wait below matches the plain
        // client's LISTEN_REQ and not the layer's earlier one.
        size_t mark = layer().exchange.messageCount();
        auto* c = new PlainClient(kPlainController);
        if (!c->registered() || !layer().exchange.waitFor(CAPI_LISTEN, CAPI_REQ, mark)) {
            delete c;
            return static_cast<PlainClient*>(nullptr);
        }
        return c;
    }();
    return client;
}

// ---- exchange-side measurements, the same for both clients ----

bool isMsg(const isdnsim::Message& m, uint8_t command, uint8_t subcommand, uint32_t plci) {
    // Only the low 16 bits of the address are compared, so messages addressed to an NCCI of the
    // call match its PLCI too.
    return m.command() == command && m.subcommand() == subcommand && (m.address() & 0xFFFF) == plci;
}

// Rings, takes the time to ALERT_REQ, hangs up and waits until `cleared` holds.
template <class Cleared>
std::pair<double, double> alertLoop(benchmark::State& state, isdnsim::Exchange& ex,
                                    unsigned controller, Cleared cleared) {
    // The latency is measured from just before ring() to the exchange's receive stamp on the
    // ALERT_REQ, so the waiter's wake-up is not counted.
    Samples samples;
    isdnsim::CallSetup setup;
    setup.controller = controller;
    for (auto _ : state) {
        // Each round searches only messages recorded after its own mark, so older calls' answers
        // can't match.
        size_t mark = ex.messageCount();
        auto start = Clock::now();
        uint32_t plci = ex.ring(setup);
        auto alert = ex.waitFor(
            [&](const isdnsim::Message& m) { return isMsg(m, CAPI_ALERT, CAPI_REQ, plci); }, mark);
        if (!alert) {
            state.SkipWithError("no ALERT_REQ");
            break;
        }
        samples.add(alert->received - start);
        state.SetIterationTime(std::chrono::duration<double>(alert->received - start).count());
        // Each round clears the call fully and empties the exchange's record, so the next ring
        // starts with no call and a short record. The record would otherwise grow over 2,000
        // rounds.
        ex.hangUp(plci, 0x3490);
        ex.waitFor(
            [&](const isdnsim::Message& m) { return isMsg(m, CAPI_DISCONNECT, CAPI_RESP, plci); },
            mark);
        ex.waitUntil(cleared);
        ex.clearRecord();
    }
    return samples.report(state);
}

// Sends two blocks back to back on a connected call and takes the time to the second answer.
std::pair<double, double> blocksLoop(benchmark::State& state, isdnsim::Exchange& ex,
                                     uint32_t plci) {
    Samples samples;
    // Sending 320 bytes in 160-byte blocks makes two DATA_B3_IND back to back.
    isdnsim::Bytes two(320, 0xD5);
    for (auto _ : state) {
        size_t mark = ex.messageCount();
        auto start = Clock::now();
        ex.sendData(plci, two, 160);
        // The wait ends only when nothing is outstanding on the call, so both responses are in the
        // record before the scan.
        ex.waitUntil([&] { return ex.pendingData(plci) == 0; });
        auto all = ex.messages();
        isdnsim::MessagePtr second;
        int seen = 0;
        // The scan stops at the second matching response. Its receive stamp ends the sample.
        for (size_t i = mark; i < all.size() && !second; ++i)
            if (isMsg(*all[i], CAPI_DATA_B3, CAPI_RESP, plci) && ++seen == 2) second = all[i];
        if (!second) {
            state.SkipWithError("no second DATA_B3_RESP");
            break;
        }
        samples.add(second->received - start);
        state.SetIterationTime(std::chrono::duration<double>(second->received - start).count());
    }
    return samples.report(state);
}

void Alert_Plain(benchmark::State& state) {
    PlainClient* client = plainClient();
    if (!client) {
        state.SkipWithError("plain client did not register");
        return;
    }
    // Without accept, the call only alerts. The plain client keeps no table, so its cleared check
    // is always true.
    client->accept = false;
    // The result is kept for Alert_Layer's x_plain ratios.
    gPlainAlert = alertLoop(state, layer().exchange, kPlainController, [] { return true; });
}
BENCHMARK(Alert_Plain)->Iterations(kCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

void Alert_Layer(benchmark::State& state) {
    auto& l = layer();
    // Waiting for the layer to be idle keeps a connection still being released from overlapping
    // the next call.
    auto result = alertLoop(state, l.exchange, kLayerController, [&] { return l.idle(); });
    ratio(state, result, gPlainAlert);
}
BENCHMARK(Alert_Layer)->Iterations(kCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

void TwoBlocks_Plain(benchmark::State& state) {
    PlainClient* client = plainClient();
    if (!client) {
        state.SkipWithError("plain client did not register");
        return;
    }
    // With accept set, the plain client answers the call, and the row waits until the exchange
    // reports its B3 link up.
    client->accept = true;
    auto& ex = layer().exchange;
    isdnsim::CallSetup setup;
    setup.controller = kPlainController;
    uint32_t plci = ex.ring(setup);
    if (!ex.waitUntil([&] { return ex.callState(plci) == isdnsim::CallState::B3Up; })) {
        state.SkipWithError("the call did not come up");
        return;
    }
    gPlainBlocks = blocksLoop(state, ex, plci);
    ex.hangUp(plci, 0x3490);
    // The call is cleared before the record is emptied, so the next row starts with no call and an
    // empty record.
    ex.waitUntil([&] { return ex.callState(plci) == isdnsim::CallState::Cleared; });
    ex.clearRecord();
}
BENCHMARK(TwoBlocks_Plain)->Iterations(kBlockPairs)->UseManualTime()->Unit(benchmark::kMicrosecond);

void TwoBlocks_Layer(benchmark::State& state) {
    auto& l = layer();
    int id = -1;
    // One connected call carries all 500 rounds, so call setup never falls inside a sample.
    uint32_t plci = l.connectedCall(&id);
    auto result = blocksLoop(state, l.exchange, plci);
    ratio(state, result, gPlainBlocks);
    l.hangUp(plci, id);
    l.exchange.clearRecord();
}
BENCHMARK(TwoBlocks_Layer)->Iterations(kBlockPairs)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- throughput ----

// A call up with the exchange's record off: it would grow with every block.
uint32_t throughputCall(Layer& s, int* id) {
    // The record is switched off before the call comes up. The setting is not turned back on here.
    s.exchange.configure([](isdnsim::Options& o) { o.keepRecord = false; });
    return s.connectedCall(id);
}

// Ends a run begun at `begin` that moved `bytes`: the clock stops before the call is cleared.
void endThroughput(benchmark::State& state, Layer& s, uint32_t plci, int id, uint64_t bytes,
                   Clock::time_point begin) {
    // The clock is read before the hang-up, so clearing the call is not counted.
    auto end = Clock::now();
    s.hangUp(plci, id);
    s.exchange.clearRecord();
    // x_line_rate works as in this example: 1,024,000 bytes in 2 s is 512,000 B/s, which is 64
    // line rates.
    state.SetBytesProcessed(int64_t(bytes));
    double seconds = std::chrono::duration<double>(end - begin).count();
    state.counters["x_line_rate"] = double(bytes) / seconds / kLineRate;
}

void DataFromExchange(benchmark::State& state) {
    auto& s = layer();
    int id = -1;
    uint32_t plci = throughputCall(s, &id);
    const size_t block = size_t(state.range(0));
    // Each round sends 64 blocks; with 160 this is 10,240 bytes. The next round starts only when
    // all of them are acknowledged.
    isdnsim::Bytes chunk(block * 64, 0xD5);
    uint64_t bytes = 0;
    // begin is taken after call setup, so the rate counts only the rounds.
    auto begin = Clock::now();
    for (auto _ : state) {
        s.exchange.sendData(plci, chunk, block);
        s.exchange.waitUntil([&] { return s.exchange.pendingData(plci) == 0; });
        bytes += chunk.size();
    }
    endThroughput(state, s, plci, id, bytes, begin);
}
// 2048 matches the block length given to RegisterCAPI.
BENCHMARK(DataFromExchange)->Arg(160)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);

void DataToExchange(benchmark::State& state) {
    auto& s = layer();
    int id = -1;
    uint32_t plci = throughputCall(s, &id);
    const unsigned block = unsigned(state.range(0));
    std::vector<uint8_t> data(block, 0x55);
    uint64_t bytes = 0;
    // The handle wraps at 65,536, which is harmless since the loop only counts confirmations.
    uint16_t handle = 0;
    auto begin = Clock::now();
    for (auto _ : state) {
        // 64 blocks, at most seven unconfirmed at a time (the registered window).
        uint64_t base = s.target->sentConfirmed;
        for (int i = 0; i < 64; ++i) {
            // i minus the confirmations since base is the number of blocks still in flight. At i =
            // 9 with 2 confirmed, 7 are out, so the loop yields until a third confirmation.
            while (i - int(s.target->sentConfirmed - base) >= int(capi::kMaxB3Blocks))
                std::this_thread::yield();
            // A nonzero result from SendData marks the row as failed.
            if (capi::SendData(id, data.data(), block, handle++, 0) != 0) {
                state.SkipWithError("SendData failed");
                break;
            }
        }
        while (s.target->sentConfirmed - base < 64) std::this_thread::yield();
        // Bytes are counted only after all 64 blocks of the round are confirmed.
        bytes += uint64_t(block) * 64;
    }
    endThroughput(state, s, plci, id, bytes, begin);
}
BENCHMARK(DataToExchange)->Arg(160)->Arg(2048)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // libcapi20 reads $HOME/.capi20rc at its first call: give it an empty private home.
    char home[] = "/tmp/capi-bench-XXXXXX";
    // mkdtemp fills in the X's. Without a directory, the run ends before any row.
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    // The log goes into the temporary home, so the removal below deletes it as well.
    capi::SetCapiLogPath(std::string(home) + "/capilog.txt");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The error_code overload keeps a failed cleanup from throwing at exit.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
