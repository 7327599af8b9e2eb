// The greeting recorder on its own: a recording without a single sample never replaces
// a greeting, whether the capture never started, could not be opened, heard nothing or
// failed its first read.
#include "tessaly/greeting_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#include "media/alsa_player.h"
#include "tests/tessaly/mute_sound_server.h"

namespace {

using tessaly::GreetingRecorder;

// Returns the whole file as raw bytes, to show that a rejected Save left the greeting byte for
// byte as it was.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GreetingRecorder, OnlyARecordingWithSoundReplacesTheGreeting) {
    const char* tmp = std::getenv("ORVELIN_TEST_TMP");
    // A folder for each process, so parallel runs do not share a greeting.
    const std::string dir = std::string(tmp ? tmp : "/tmp") + "/recorder-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string greeting = dir + "/Welcome.wav";
    struct Case {
        const char* name;
        const char* device;
        bool start;  // Start is called
        int startResult;  // 0, or any errno
        GreetingRecorder::SaveResult saved;
    };
    // The "null" device is expected to open and deliver samples, and "hw:99,0" not to open. A
    // recorder that is never started has nothing to save.
    const Case cases[] = {
        {"never started", "null", false, 0, GreetingRecorder::SaveResult::NothingRecorded},
        {"a capture device that does not open", "hw:99,0", true, -1,
         GreetingRecorder::SaveResult::NothingRecorded},
        {"a capture with sound", "null", true, 0, GreetingRecorder::SaveResult::Saved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The greeting is rewritten before each case, so an earlier case that wrongly replaced it
        // cannot mask a later one.
        std::ofstream(greeting, std::ios::binary | std::ios::trunc) << "a good greeting";
        GreetingRecorder recorder(c.device);
        if (c.start) {
            const int rc = recorder.Start();
            if (c.startResult == 0) {
                EXPECT_EQ(rc, 0);
            } else {
                EXPECT_NE(rc, 0);
            }
            // Gives an open capture 100 ms to deliver samples before Stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            recorder.Stop();
        }
        EXPECT_EQ(recorder.Save(greeting), c.saved);
        // A saved greeting must read back as a wave file at 8000 samples per second with at least
        // one sample. Any other result must leave the old text.
        if (c.saved == GreetingRecorder::SaveResult::Saved) {
            const auto sound = orvelin::media::ReadWaveSound(greeting);
            ASSERT_TRUE(sound);
            EXPECT_EQ(sound->rate, 8000);
            EXPECT_FALSE(sound->samples.empty());
        } else {
            EXPECT_EQ(slurp(greeting), "a good greeting");
        }
    }
    std::filesystem::remove_all(dir);
}

// A capture device that opens and then yields nothing, or fails its first read: the
// greeting stays as it was.
TEST(GreetingRecorder, ACaptureThatOpensButGetsNoSoundRecordsNothing) {
    const char* tmp = std::getenv("ORVELIN_TEST_TMP");
    const std::string dir = std::string(tmp ? tmp : "/tmp") + "/mute-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string greeting = dir + "/Welcome.wav";
    // Each pass starts its own private server and builds a new recorder, so the killed server of
    // the second pass cannot affect the first.
    for (const bool serverDies : {false, true}) {
        SCOPED_TRACE(serverDies ? "the first read fails" : "no sound comes");
        orvelin::test::MuteSoundServer server;
        // Without pulseaudio, no private server can run and the test is skipped instead of failed.
        if (!server.ready()) GTEST_SKIP() << "no pulseaudio to run a private sound server";
        std::ofstream(greeting, std::ios::binary | std::ios::trunc) << "a good greeting";
        GreetingRecorder recorder("pulse");
        ASSERT_EQ(recorder.Start(), 0) << "the capture did not open";
        if (serverDies) {
            server.kill();
            // Killing the server makes the next read fail. The loop polls for up to 100 × 50 ms,
            // that is 5 s, for the recorder to stop by itself.
            for (int i = 0; i < 100 && recorder.Recording(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(recorder.Recording()) << "a failed read did not end the recording";
        } else {
            // The capture stays open for 300 ms, long enough for any sound to arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        recorder.Stop();
        // In both passes no sample is kept, so Save must refuse and leave the greeting's bytes
        // unchanged.
        EXPECT_TRUE(recorder.Samples().empty());
        EXPECT_EQ(recorder.Save(greeting), GreetingRecorder::SaveResult::NothingRecorded);
        EXPECT_EQ(slurp(greeting), "a good greeting");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
