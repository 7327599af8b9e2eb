// Playing the unheard voice messages: playing order from the ring, each message
// really played before it counts as heard, the window marking only records still
// unheard, and stop ending playback without a done message.
#include "client/play_thread.h"

#include <gtest/gtest.h>

#include <QTest>
#include <mutex>
#include <string>
#include <vector>

#include "tests/client/test_dir.h"

namespace {

using namespace orvelin::client;
using namespace std::chrono_literals;
using orvelin::test::TestDir;

// A sound device: a sound plays for `length` refused starts, then the device is idle.
struct FakeDevice {
    // Guards the log and the play state, since the play thread and the test use them from
    // different threads.
    std::mutex mutex;
    std::vector<std::string> log;
    // Path of the sound now playing; empty when idle.
    std::string playing;
    // Starts still refused before the current sound counts as ended.
    int left = 0;
    int length = 2;
    int busyAtStart = 0;  // another sound already plays for this many starts

    // startIfIdle refuses while busyAtStart lasts, then while the playing sound has refusals left;
    // otherwise it starts the given path, so after length refusals the next call starts again.
    SoundPlayer player() {
        return {.startIfIdle =
                    [this](const std::string& path) {
                        std::lock_guard lock(mutex);
                        if (busyAtStart > 0) {
                            --busyAtStart;
                            log.push_back("refused (busy)");
                            return false;
                        }
                        if (!playing.empty() && left > 0) {
                            --left;
                            log.push_back("refused");
                            return false;
                        }
                        playing = path;
                        left = length;
                        log.push_back("start " + std::filesystem::path(path).filename().string());
                        return true;
                    },
                .stopSound =
                    [this] {
                        // stopSound ends any sound at once, so the next start goes through.
                        std::lock_guard lock(mutex);
                        playing.clear();
                        log.push_back("stop");
                    },
                .play = {}};
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex);
        return log;
    }
};

// Marks heard what the thread reports, as the client window does.
class PlayWindow : public platform::AppWindow {
  public:
    explicit PlayWindow(CallRing& ring) : ring_(ring) {}
    ~PlayWindow() override { closeWindow(); }
    std::vector<std::uint32_t> heard;
    int done = 0;

  protected:
    // Any play-done message that is not a heard report counts as the done message.
    platform::LResult dispatch(platform::AppMessage& m) override {
        if (m.id != platform::WM_PLAY_DONE) return 0;
        if (m.wParam == kPlayHeard) {
            // take hands over the MessageHeard the message carries; a heard report without one
            // fails the test.
            auto h = m.take<MessageHeard>();
            EXPECT_TRUE(h);
            if (!h) return 0;
            heard.push_back(h->id);
            // The record is found by id and marked as the client window does; edit also marks its
            // slot changed.
            if (TCallRecord* r = ring_.edit(h->id)) markHeard(*r);
        } else {
            ++done;
        }
        return 0;
    }

  private:
    CallRing& ring_;
};

// Builds a record from an id, a state and a file path.
TCallRecord record(std::uint32_t id, CallState state, const std::string& path) {
    TCallRecord r;
    r.id = id;
    r.setState(state);
    r.filePath.assign(path);
    return r;
}

TEST(PlayThread, PlaysUnheardMessagesInListOrderAndTheWindowMarksThem) {
    TestDir dir;
    for (const char* name : {"a.wav", "b.wav", "head.wav"}) orvelin::test::touch(dir / name);
    CallRing ring(5);
    // Head at 2: playing order is slots 3, 4, 0, 1.
    ASSERT_TRUE(ring.replace(2, {record(10, CallState::VoiceMessage, (dir / "b.wav").string()),
                                 record(11, CallState::Answered, (dir / "a.wav").string()),
                                 record(12, CallState::VoiceMessage, (dir / "head.wav").string()),
                                 record(13, CallState::VoiceMessage, (dir / "a.wav").string()),
                                 record(14, CallState::VoiceMessage, (dir / "gone.wav").string())}));
    // Only voice messages outside the head slot are listed, in walk order 13, 14, 10; 11 was
    // answered and 12 sits at the head.
    const std::vector<UnheardMessage> list = unheardMessages(ring);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 13u);
    EXPECT_EQ(list[1].id, 14u);
    EXPECT_EQ(list[2].id, 10u);

    FakeDevice device;
    PlayWindow window(ring);
    PlayThread thread(window.ref(), list, device.player(), 1ms);
    // Waits up to a minute for the done message.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.done == 1; }, 60000));
    EXPECT_EQ(window.heard, (std::vector<std::uint32_t>{13, 10})) << "a missing file is skipped";
    EXPECT_EQ(ring.find(13)->state, static_cast<std::uint32_t>(CallState::ReadVoiceMessage));
    EXPECT_EQ(ring.find(10)->state, static_cast<std::uint32_t>(CallState::ReadVoiceMessage));
    EXPECT_EQ(ring.find(14)->state, static_cast<std::uint32_t>(CallState::VoiceMessage));
    EXPECT_EQ(ring.find(12)->state, static_cast<std::uint32_t>(CallState::VoiceMessage));
    // Each message starts, is refused twice while it plays (length 2), and only when the next
    // start goes through is that sound stopped.
    EXPECT_EQ(device.entries(),
              (std::vector<std::string>{"start a.wav", "refused", "refused", "start a.wav", "stop",
                                        "start b.wav", "refused", "refused", "start b.wav", "stop"}));
}

TEST(PlayThread, WaitsForAnotherSoundBeforePlayingAndDoneComesAtOnceWithoutMessages) {
    TestDir dir;
    orvelin::test::touch(dir / "m.wav");
    CallRing ring(2);
    ASSERT_TRUE(ring.replace(0, {TCallRecord{}, record(7, CallState::VoiceMessage, (dir / "m.wav").string())}));
    FakeDevice device;
    // Two starts are refused for another sound before the message may start, and the message then
    // plays for one refusal.
    device.busyAtStart = 2;
    device.length = 1;
    PlayWindow window(ring);
    {
        PlayThread thread(window.ref(), unheardMessages(ring), device.player(), 1ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.done == 1; }, 60000));
    }
    EXPECT_EQ(device.entries(), (std::vector<std::string>{"refused (busy)", "refused (busy)", "start m.wav",
                                                          "refused", "start m.wav", "stop"}))
        << "the message itself is played before it counts as heard";

    FakeDevice idle;
    // An empty list sends done without touching the device.
    PlayThread none(window.ref(), {}, idle.player(), 1ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.done == 2; }, 60000));
    EXPECT_TRUE(idle.entries().empty());
}

TEST(PlayThread, StopDuringPlaybackStopsTheSoundWithoutAnyMessage) {
    TestDir dir;
    orvelin::test::touch(dir / "long.wav");
    CallRing ring(2);
    ASSERT_TRUE(ring.replace(0, {TCallRecord{}, record(7, CallState::VoiceMessage, (dir / "long.wav").string())}));
    FakeDevice device;
    // A sound that does not end within the test.
    device.length = 1 << 30;
    PlayWindow window(ring);
    PlayThread thread(window.ref(), unheardMessages(ring), device.player(), 1ms);
    // Three entries mean the message started and is being polled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device.entries().size() >= 3; }, 60000));
    thread.stop();
    // Stopping a second time is allowed.
    thread.stop();
    const std::vector<std::string> log = device.entries();
    EXPECT_EQ(log.front(), "start long.wav");
    EXPECT_EQ(log.back(), "stop");
    // Delivers any queued window messages before checking that none came.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.done, 0);
    EXPECT_TRUE(window.heard.empty());
}

TEST(PlayThread, MarkHeardChangesOnlyUnheardMessages) {
    TCallRecord r = record(1, CallState::VoiceMessage, "");
    // Only an unheard voice message changes, to ReadVoiceMessage, and true reports it; a second
    // call and a fax leave the state alone and return false.
    EXPECT_TRUE(markHeard(r));
    EXPECT_EQ(r.state, static_cast<std::uint32_t>(CallState::ReadVoiceMessage));
    EXPECT_FALSE(markHeard(r));
    TCallRecord fax = record(2, CallState::Fax, "");
    EXPECT_FALSE(markHeard(fax));
    EXPECT_EQ(fax.state, static_cast<std::uint32_t>(CallState::Fax));
}

}  // namespace
