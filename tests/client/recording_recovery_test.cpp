// Raw recordings a killed run left behind become messages at the next start.
#include "client/recording_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/wavefile.h"
#include "settings/option_bits.h"
#include "tests/client/test_dir.h"

namespace orvelin::client {
namespace {

namespace fs = std::filesystem;
using settings::OptionBits;

// The raw recording most cases start from. Its converted wave keeps the time stamp from this name
// and is placed under Messages/MSN1, or straight under Messages when the options say one folder.
constexpr const char* kRaw = "Alw/MSN1/MSG_2026.12.09_04.05.06.alw";

// One call record placed in the ring before recovery runs. Recovery matches a raw file to a record
// by arrival time and can write the caller into the wave's name.
struct Call {
    const char* caller;
    LocalDateTime arrival;
};

// Only a record with this arrival is expected to take kRaw's message. kOther differs in a single
// field, and the record carrying it keeps no file in every case.
constexpr LocalDateTime kSecond{2026, 12, 3, 9, 4, 5, 6, 0};
constexpr LocalDateTime kOther{2026, 12, 3, 9, 4, 5, 7, 0};

TEST(RecordingRecovery, EachRawFileBecomesItsMessage) {
    // A path relative to the test folder and a size. Input files are filled with that many 0x2A
    // bytes, and expected files count the wave header as well.
    struct File {
        const char* path;
        std::size_t bytes;
    };
    struct Expected {
        const char* caller;  // the record and what it must name; "" for none
        const char* wave;    // "" when it names no file
        std::uint16_t count;
    };
    // One start after a kill: the records the ring holds, the raw files left on disk, the state
    // each record must reach, and the full file listing afterwards.
    struct Case {
        const char* name;
        std::uint32_t options;
        std::vector<Call> calls;
        std::vector<File> files;
        std::vector<Expected> records;
        std::vector<File> after;  // every file below Alw, Messages and Answer afterwards
        const char* logged;       // a text of the report
    };
    // In these cases 12000 raw bytes count as too short: the raw file is removed and no record
    // changes. 24000 and 32000 bytes are converted.
    const Case cases[] = {
        {"its record is found by the arrival", 0, {{"0301", kSecond}, {"0302", kOther}},
         {{kRaw, 24000}},
         {{"0301", "Messages/MSN1/MSG_2026.12.09_04.05.06.WAV", 3}, {"0302", "", 0}},
         {{"Messages/MSN1/MSG_2026.12.09_04.05.06.WAV", media::WaveHeaderSize + 24000}},
         "is the message"},
        {"its record is gone", 0, {{"0302", kOther}}, {{kRaw, 24000}}, {{"0302", "", 0}},
         {{"Messages/MSN1/MSG_2026.12.09_04.05.06.WAV", media::WaveHeaderSize + 24000}},
         "has no call record any more"},
        {"too short for a message", 0, {{"0301", kSecond}}, {{kRaw, 12000}}, {{"0301", "", 0}}, {},
         "too short"},
        {"one folder, the caller in the name",
         OptionBits::MessagesInOneFolder | OptionBits::CallerInMessageName,
         {{"0301", kSecond}},
         {{kRaw, 24000}},
         {{"0301", "Messages/MSG_2026.12.09_04.05.06_0301.WAV", 3}},
         {{"Messages/MSG_2026.12.09_04.05.06_0301.WAV", media::WaveHeaderSize + 24000}},
         "is the message"},
        {"two calls of one second keep their order", 0, {{"0301", kSecond}, {"0302", kSecond}},
         {{"Alw/MSN1/MSG_2026.12.09_04.05.06_2.alw", 32000}, {kRaw, 24000}},
         {{"0301", "Messages/MSN1/MSG_2026.12.09_04.05.06.WAV", 3},
          {"0302", "Messages/MSN1/MSG_2026.12.09_04.05.06_2.WAV", 4}},
         {{"Messages/MSN1/MSG_2026.12.09_04.05.06.WAV", media::WaveHeaderSize + 24000},
          {"Messages/MSN1/MSG_2026.12.09_04.05.06_2.WAV", media::WaveHeaderSize + 32000}},
         "is the message"},
        // A file where the folder goes: no conversion, the raw file waits for the next start.
        {"conversion fails", 0, {{"0301", kSecond}}, {{kRaw, 24000}, {"Messages/MSN1", 1}},
         {{"0301", "", 0}}, {{kRaw, 24000}, {"Messages/MSN1", 1}}, "kept for the next start"},
        // A new greeting cut short by a kill: no caller's message, and the line's greeting
        // stays; the sound is kept under Answer/ by a name that says what it is.
        {"a greeting cut short", 0, {{"0301", kSecond}},
         {{"Alw/MSN1/GREETING_2026.12.09_04.05.06.alw", 24000}, {"Answer/Welcome1.wav", 100}},
         {{"0301", "", 0}},
         {{"Answer/Greeting MSN1 cut short 2026.12.09_04.05.06.wav", media::WaveHeaderSize + 24000},
          {"Answer/Welcome1.wav", 100}},
         "is kept as"},
        {"a greeting too short to keep", 0, {{"0301", kSecond}},
         {{"Alw/MSN1/GREETING_2026.12.09_04.05.06.alw", 12000}}, {{"0301", "", 0}}, {},
         "too short"},
        {"files that are no recordings stay", 0, {},
         {{"Alw/Call0.alw", 24000}, {"Alw/MSN1/notes.alw", 24000}, {"Alw/MSN1/MSG_x.alw", 24000}},
         {}, {{"Alw/Call0.alw", 24000}, {"Alw/MSN1/notes.alw", 24000}, {"Alw/MSN1/MSG_x.alw", 24000}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDir dir;
        // Recovery gets the test folder as a string ending in a separator.
        const std::string home = dir.path().string() + "/";
        // Creates the folders recovery writes into and the listing walks. In "conversion fails", a
        // plain file written at Messages/MSN1 stands where that folder would be.
        for (const char* folder : {"Alw/MSN1", "Messages", "Answer"}) fs::create_directories(dir / folder);
        // A ring of 5 records, more than any case uses.
        CallRing ring(5);
        for (const Call& call : c.calls) {
            ArrivalTime a;
            a.local = call.arrival;
            // Each record is set to Answered with MSN index 0. Records that get no message must
            // still be Answered afterwards, with an empty path and a count of 0.
            TCallRecord& r = ring.takeNew(a, {}, dir.path());
            r.arrival = call.arrival;
            r.callerNumber.assign(call.caller);
            r.setMsnIndex(0);
            r.setState(CallState::Answered);
        }
        for (const File& f : c.files)
            test::writeBytes(dir / f.path, std::vector<std::uint8_t>(f.bytes, 0x2A));
        std::vector<std::string> log;
        // Every report line is kept so the case's text can be searched for.
        recoverRecordings(home, ring, c.options, [&](const std::string& l) { log.push_back(l); });

        // Records are found by caller number. If several records share a number, the last one in
        // the ring wins.
        for (const Expected& e : c.records) {
            SCOPED_TRACE(e.caller);
            const TCallRecord* r = nullptr;
            for (std::uint32_t i = 0; i < ring.size(); ++i)
                if (ring.at(i).callerNumber.view() == e.caller) r = &ring.at(i);
            ASSERT_NE(r, nullptr);
            // A non-empty wave means the record must have become a voice message that names the
            // full path under the test folder.
            if (*e.wave) {
                EXPECT_EQ(r->state, std::uint32_t(CallState::VoiceMessage));
                EXPECT_EQ(r->filePath.view(), (dir / e.wave).string());
            } else {
                EXPECT_EQ(r->state, std::uint32_t(CallState::Answered));
                EXPECT_TRUE(r->filePath.empty());
            }
            EXPECT_EQ(r->count, e.count);
        }
        // Every plain file below the three folders, paired with its size. After sorting, a raw
        // file left behind, a missing wave or an extra file makes the lists differ.
        std::vector<std::pair<std::string, std::uintmax_t>> left, expected;
        for (const char* folder : {"Alw", "Messages", "Answer"})
            for (const auto& e : fs::recursive_directory_iterator(dir / folder))
                if (!e.is_directory())
                    left.emplace_back(fs::relative(e.path(), dir.path()).string(), e.file_size());
        for (const File& f : c.after) expected.emplace_back(f.path, f.bytes);
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        // A case with an empty `logged` expects no match. Since the lambda never matches then,
        // such a case passes whatever was logged. On failure the first log line is printed.
        const bool reported = std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return *c.logged && l.find(c.logged) != std::string::npos;
        });
        EXPECT_EQ(reported, *c.logged != '\0') << (log.empty() ? "" : log.front());
    }
}

}  // namespace
}  // namespace orvelin::client
