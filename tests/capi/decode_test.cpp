// CAPI value texts and the CAPI log file.
#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "tests/capi/support.h"

namespace capitest {
namespace {

TEST(DecodeInfo, KnowsExactly110ValuesAcrossAllGroups) {
    const std::string none = "No additional information";
    int known = 0;
    // Walks every 16-bit value and counts those whose text differs from the fallback; comparing a
    // std::string with the returned const char* compares contents, so each value without an entry
    // adds 0.
    for (unsigned v = 0; v <= 0xFFFF; ++v) known += none != capi::Decode_Info(v);
    EXPECT_EQ(known, 110);
    struct Row {
        unsigned value;
        const char* text;
    };
    for (const Row& r : std::initializer_list<Row>{
             {0x0001, "NCPI not supported by current protocol, NCPI ignored"},
             {0x0003, "Alert already sent by another application"},
             {0x1002, "Logical block size to small, must be at least 128 Bytes"},
             {0x1008, "OS resource error (no memory ?)"},
             {0x1009, "CAPI not installed"},
             {0x1104, "Queue is empty"},
             {0x1108, "OS Resource error (no memory ?)"},
             {0x1109, "CAPI not installed"},
             {0x2001, "Message not supported in current state"},
             {0x2007, "Illegal message parameter coding"},
             {0x3009, "CIP Value unknown"},
             {0x300D, "Reset procedure not supported by current protocol"},
             {0x3301,
              "Protocol error layer 1 (broken line or B-channel removed by signalling protocol)"},
             {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
             {0x3490, "Normal call clearing"},
             {0x3491, "User busy"},
             {0x34A2, "No circuit / channel available"},
             {0x34E2,
              "Message not compatible with call state or message type non-existent or not "
              "implemented"},
             {0x34FF, "Interworking, unspecified"},
         })
        EXPECT_STREQ(capi::Decode_Info(r.value), r.text) << std::hex << r.value;
    // 0x10003 must fall back although its low 16 bits, 0x0003, have a text, so the lookup does not
    // mask the value down to 16 bits.
    for (unsigned v : {0x0000u, 0x0004u, 0x1000u, 0x3480u, 0x3410u, 0x10003u, 0xFFFFFFFFu})
        EXPECT_EQ(none, capi::Decode_Info(v)) << std::hex << v;
    // Only a substring is checked for 0x1103, so the rest of that longer text may change without
    // failing here.
    EXPECT_NE(std::string(capi::Decode_Info(0x1103)).find("!! The error code does not imply"),
              std::string::npos);
}

TEST(DecodeNames, CommandsAndSubcommandsByTheirLowByte) {
    EXPECT_STREQ(capi::Decode_Command(0x02), "CONNECT");
    EXPECT_STREQ(capi::Decode_Command(0x41), "SELECT_B_PROTOCOL");
    EXPECT_STREQ(capi::Decode_Command(0x88), "CONNECT_B3_T90_ACTIVE");
    EXPECT_STREQ(capi::Decode_Command(0xFF), "MANUFACTURER");
    // 0x186 decodes like 0x86 and 0x182 like 0x82: only the low byte picks the name.
    EXPECT_STREQ(capi::Decode_Command(0x186), "DATA_B3");
    // An unassigned byte gives a fixed error text rather than null, so EXPECT_STREQ can compare
    // it.
    EXPECT_STREQ(capi::Decode_Command(0x06), "Error: Command undefined in function Decode_Command");
    EXPECT_STREQ(capi::Decode_Sub(0x80), "REQ");
    EXPECT_STREQ(capi::Decode_Sub(0x83), "RESP");
    EXPECT_STREQ(capi::Decode_Sub(0x182), "IND");
    EXPECT_STREQ(capi::Decode_Sub(0x84), "Error: Subcommand undefined in function Decode_Sub");
    EXPECT_STREQ(capi::ConnectionStateName(capi::B_DisconnectPending), "B_DisconnectPending");
}

TEST(CapiLog, AppendsStampedLinesFromAnyThread) {
    std::string path = TestDir() + "/log-threads.txt";
    // Removing the file first makes the line counts below cover only this test's writes.
    std::remove(path.c_str());
    capi::SetCapiLogPath(path);
    // Taken before the first write as the lower bound for the stamp check; the 60-second tolerance
    // covers whole-second stamps and slow runs.
    time_t before = time(nullptr);
    capi::WriteCapiLog("first");
    capi::WriteCapiLogf("Key: %s", "12#");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                capi::WriteCapiLog("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    auto lines = LogLines();
    // 2 lines from this thread plus 4 threads × 200 lines gives 802; a lost or merged line from
    // concurrent appends changes the count.
    ASSERT_EQ(lines.size(), 802u);
    // The lines compared here hold only the text, while the raw file line read below starts with
    // the stamp.
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "Key: 12#");
    // Only the prefix is checked: threads may interleave freely, but each line must stay whole.
    for (size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("thread ", 0), 0u) << lines[i];

    // The stamp is the local time of writing (TZ=UTC here).
    std::ifstream in(path);
    std::string raw;
    std::getline(in, raw);
    tm stamp{};
    ASSERT_TRUE(strptime(raw.c_str(), "%Y.%m.%d %H:%M:%S", &stamp));
    // timegm reads the parsed fields as UTC, matching the TZ=UTC the test runs under, so the stamp
    // is comparable with time(nullptr).
    time_t written = timegm(&stamp);
    EXPECT_LE(std::abs(double(written - before)), 60.0);
}

// Texts from the driver or the exchange land inside log lines: none starts a line of its own.
TEST(CapiLog, ControlCharactersAreWrittenAsSpaces) {
    std::string path = TestDir() + "/log-control.txt";
    std::remove(path.c_str());
    capi::SetCapiLogPath(path);
    struct Case {
        std::string text, line;
    };
    // Every control byte (newline, carriage return, tab, DEL, NUL) becomes one space, so "\r\n"
    // yields two spaces; the NUL case is built with an explicit length of 8 so the byte is kept.
    const Case cases[] = {
        {"Key: 1\n2", "Key: 1 2"},
        {"Evil\r\n2026.01.01 00:00:00.000 Error: forged line",
         "Evil  2026.01.01 00:00:00.000 Error: forged line"},
        {"tab\there\x7f", "tab here "},
        {std::string("nul\0byte", 8), "nul byte"},
    };
    for (const Case& c : cases) capi::WriteCapiLog(c.text);
    auto lines = LogLines();
    // Exactly one line per case proves no input was split into two lines.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(CapiLog, UnwritableFileDropsTheLine) {
    // The directory does not exist, so opening the file fails; the write must return quietly and
    // leave no line.
    capi::SetCapiLogPath(TestDir() + "/no/such/dir/capilog.txt");
    capi::WriteCapiLog("lost");
    EXPECT_TRUE(LogLines().empty());
}

TEST(ConfiguredNumbers, SearchIsByteForByteAndSafeAcrossThreads) {
    // One shared list is returned by reference, so what is set here stays for later tests until
    // cleared at the end.
    auto& list = capi::TheConfiguredNumberList();
    list.set(";0301;0;0302;2;");
    EXPECT_TRUE(list.contains(";0301;"));
    // contains is a byte-for-byte substring search, and ";030;" occurs nowhere in the stored
    // string.
    EXPECT_FALSE(list.contains(";030;"));
    EXPECT_TRUE(list.contains(";2;"));  // an index matches too: the list is kept as it is
    // A reader while the window rebuilds the list sees one whole list or the other, never
    // a mix and never freed memory (long lists, so a copy takes long enough to be caught).
    std::string a = ";456;1;", b = ";123;0;";
    // a and b differ from their first entry on, so any mix of the two would equal neither.
    for (int i = 0; i < 2000; ++i) {
        a += std::to_string(10000 + i) + ";" + std::to_string(i) + ";";
        b += std::to_string(20000 + i) + ";" + std::to_string(i) + ";";
    }
    list.set(a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Alternates between the lists, starting with b since i is 0.
        for (int i = 0; i < 2000; ++i) list.set(i % 2 ? a : b);
        done = true;
    });
    int torn = 0, reads = 0;
    // Reading goes on until the writer is done and at least 100 reads were made, so a fast writer
    // still leaves reads to count.
    while (!done || reads < 100) {
        const std::string seen = list.get();
        torn += seen != a && seen != b;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Empties the shared list so later tests do not see these numbers.
    list.set("");
}

}  // namespace
}  // namespace capitest
