/*
 * Tests the background writers. CallTableSaver is asked to save after each change, merges saves
 * asked for while one is being written, and after flush or destruction leaves the file equal to
 * the ring; a write that fails reaches the error callback. TextLogWriter writes each call's line
 * as it was formatted when logged, keeps lines it cannot write and reports a failure once until a
 * write succeeds again. SerialWorker runs posted tasks one at a time, in order, on a thread at the
 * lowest priority.
 */
#include "client/call_writers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "client/text_log.h"
#include "tests/client/test_dir.h"
#include "tests/support/numbered.h"

namespace orvelin::client {
namespace {

TEST(CallTableSaver, ThousandUpdatesLeaveTheFinalRing) {
    test::TestDir dir;
    const auto file = dir / "ORVELIN.DAT";
    std::vector<std::string> errors;
    CallRing ring(150);
    {
        CallTableSaver saver(file, [&](std::string_view l) { errors.emplace_back(l); });
        // Every third update takes a new call; the others change the newest record, the slot just
        // before the head.
        for (int i = 0; i < 1000; ++i) {
            TCallRecord& r = (i % 3 == 0) ? ring.takeNew(test::arrivalAt(5000), {}, dir.path())
                                          : ring.at((ring.head() + ring.size() - 1) % ring.size());
            r.count = static_cast<std::uint16_t>(i);
            r.setState(static_cast<CallState>(i % kCallStateCount));
            // A save is asked for after every update, far faster than the file can be written.
            saver.save(ring);
        }
        // flush waits until the last save asked for is on disk.
        saver.flush();
        EXPECT_EQ(test::readBytes(file), ring.snapshot());
        // Saves asked for while one was being written were merged, never reordered.
        EXPECT_GE(saver.writes(), 1u);
        EXPECT_LE(saver.writes(), 1000u);

        // A save after a flush is written too.
        ring.at(0).comment.assign("last");
        // This save may still be pending when the saver goes out of scope.
        saver.save(ring);
    }  // the destructor finishes pending work
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(test::readBytes(file), ring.snapshot());

    CallRing loaded(150);
    // Loading the file back gives a ring with the same bytes, head included.
    ASSERT_TRUE(loadCallTable(file, loaded, {}));
    EXPECT_EQ(loaded.snapshot(), ring.snapshot());
}

// Each way the window thread changes the ring must reach the file, however the
// saves of a burst are merged.
TEST(CallTableSaver, BurstOfEveryKindOfChangeEndsAsTheFinalRing) {
    struct Kind {
        const char* name;
        void (*change)(CallRing&, const std::filesystem::path&, int);
    };
    const Kind kinds[] = {
        {"new call",
         [](CallRing& r, const std::filesystem::path& dir, int i) {
             r.takeNew(test::arrivalAt(5000 + static_cast<std::uint32_t>(i)), {}, dir);
         }},
        {"write by index",
         [](CallRing& r, const std::filesystem::path&, int i) {
             // i * 37 spreads the writes over all 10000 slots, in use or empty.
             r.at(static_cast<std::uint32_t>(i * 37) % r.size()).count =
                 static_cast<std::uint16_t>(i);
         }},
        {"write by id",
         [](CallRing& r, const std::filesystem::path&, int i) {
             const auto slot = static_cast<std::uint32_t>(i * 53) % 300;  // slots in use
             // The id is read through the const ring; edit then marks the slot it finds.
             TCallRecord* rec = r.edit(std::as_const(r).at(slot).id);
             ASSERT_NE(rec, nullptr);
             rec->comment.assign(orvelin::test::Numbered("c", i));
         }},
        {"reference kept across saves",
         [](CallRing& r, const std::filesystem::path&, int i) {
             // The pointer is taken once and written through on every later update, across saves.
             static TCallRecord* kept = nullptr;
             if (i == 0) kept = &r.at(3);
             kept->count = static_cast<std::uint16_t>(i + 1);  // written after the save
             // markChanged names slot 3, since the write went through a reference taken before an
             // earlier save.
             r.markChanged(3);
         }},
        {"whole ring replaced",
         [](CallRing& r, const std::filesystem::path&, int i) {
             // Only every 25th update replaces the ring: i of 24, 49, 74 and 99.
             if (i % 25 != 24) return;
             std::vector<TCallRecord> records(r.size());
             // The new ring holds one record, with id i in slot i, and its head is slot i too.
             records[static_cast<std::size_t>(i) % r.size()].id = static_cast<std::uint32_t>(i);
             r.replace(static_cast<std::uint32_t>(i) % r.size(), std::move(records));
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        test::TestDir dir;
        const auto file = dir / "ORVELIN.DAT";
        std::vector<std::string> errors;
        // A large ring makes each write slow, so saves asked for during it pile up.
        CallRing ring(10000);
        for (int i = 0; i < 300; ++i) ring.takeNew(test::arrivalAt(4000), {}, dir.path());
        CallTableSaver saver(file, [&](std::string_view l) { errors.emplace_back(l); });
        // The first save is asked for before the burst, so the burst arrives while it may still be
        // writing.
        saver.save(ring);
        constexpr int kUpdates = 100;
        for (int i = 0; i < kUpdates; ++i) {
            kind.change(ring, dir.path(), i);
            saver.save(ring);
        }
        saver.flush();
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(test::readBytes(file), ring.snapshot());
        // Each write carries 5.8 MB to disk; the updates queue up behind it and merge.
        EXPECT_LE(saver.writes(), std::uint64_t{kUpdates / 2});
    }
}

// A writer killed at any point leaves the file of one whole save: every slot and
// the head carry the same round number.
TEST(CallTableSaver, KilledDuringASaveLeavesOneWholeRing) {
    test::TestDir dir;
    const auto file = dir / "ORVELIN.DAT";
    constexpr std::uint32_t kSize = 3000;
    {
        // Round 0 of the same pattern: every id 0, counts from 0.
        CallRing first(kSize);
        for (std::uint32_t i = 0; i < kSize; ++i) first.at(i).count = static_cast<std::uint16_t>(i);
        // Written directly, with no error callback, so a whole file exists before any child runs.
        ASSERT_TRUE(writeCallTable(file, first.snapshot(), nullptr));
    }
    for (int round = 0; round < 16; ++round) {
        // The child writes one byte to this pipe as each save starts.
        int ack[2];
        ASSERT_EQ(pipe(ack), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child builds rounds forever from a fresh ring and is ended only by the kill.
        if (pid == 0) {
            close(ack[0]);
            CallRing ring(kSize);
            CallTableSaver saver(file, {});
            // Round n takes n % 7 new calls, so the head after round n is the sum of m % 7 for m
            // from 1 to n, modulo 3000.
            for (std::uint32_t n = 1;; ++n) {
                // Every slot changes in every round, so a mix of two rounds shows.
                for (std::uint32_t k = 0; k < n % 7; ++k)
                    ring.takeNew(test::arrivalAt(n), {}, dir.path());
                for (std::uint32_t i = 0; i < kSize; ++i) {
                    // Every slot's id becomes n, overwriting the ids takeNew gave, and count
                    // becomes i + n, cut to 16 bits.
                    ring.at(i).id = n;
                    ring.at(i).count = static_cast<std::uint16_t>(i + n);
                }
                if (write(ack[1], "x", 1) != 1) _exit(3);  // a save starts
                saver.save(ring);
                saver.flush();
            }
        }
        // With the parent's write end closed, read returns 0 once the child is gone.
        close(ack[1]);
        // Even rounds wait for one save to start, odd rounds for two, so the kill falls in the
        // first save or a later one.
        const int wanted = 1 + round % 2;
        int got = 0;
        char c;
        while (got < wanted && read(ack[0], &c, 1) == 1) ++got;
        // Somewhere inside that save: taking the changes, writing or flushing.
        usleep(static_cast<useconds_t>(8000 * round));
        // The delay grows by 8 ms a round, from 0 to 120 ms, moving the kill through the save.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(ack[0]);

        const std::vector<std::uint8_t> bytes = test::readBytes(file);
        // A kill mid-write must leave neither a short file nor a longer one.
        ASSERT_EQ(bytes.size(), CallRing::fileSize(kSize)) << "round " << round;
        CallRing loaded(kSize);
        ASSERT_TRUE(loadCallTable(file, loaded, {}));
        // Slot 0 names the round the file holds; n of 0 means the first file written above.
        const std::uint32_t n = loaded.at(0).id;
        for (std::uint32_t i = 0; i < kSize; ++i) {
            ASSERT_EQ(loaded.at(i).id, n) << "round " << round << ", slot " << i;
            ASSERT_EQ(loaded.at(i).count, static_cast<std::uint16_t>(i + n))
                << "round " << round << ", slot " << i;
        }
        std::uint32_t head = 0;
        // Replays the child's head: n % 7 takes per round, so for n of 0 it stays 0.
        for (std::uint32_t m = 1; m <= n; ++m) head = (head + m % 7) % kSize;
        EXPECT_EQ(loaded.head(), head) << "round " << round;
    }
}

TEST(CallTableSaver, FailedWriteIsLogged) {
    test::TestDir dir;
    std::vector<std::string> errors;
    // The directory does not exist, so the write fails.
    CallTableSaver saver(dir / "missing" / "ORVELIN.DAT",
                         [&](std::string_view l) { errors.emplace_back(l); });
    saver.save(CallRing(2));
    saver.flush();
    // One failed save gives exactly one error, and it names the file.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("ORVELIN.DAT"), std::string::npos);
}

TEST(TextLogWriter, LinesKeepTheirOrderAndTheirSnapshot) {
    test::TestDir dir;
    const auto file = dir / "orvelin.txt";
    std::string expected;
    {
        TextLogWriter writer(file);
        TCallRecord r;
        r.id = 1;
        r.arrival = {2026, 12, 2, 8, 20, 15, 7, 0};
        r.setState(CallState::Answered);
        for (int i = 0; i < 1000; ++i) {
            r.callerNumber.assign(std::to_string(i));
            // log formats the line from the record as it is at this call.
            writer.log(r, static_cast<std::uint16_t>(i));
            expected += formatTextLogLine(r, static_cast<std::uint16_t>(i));
            // Changing the record after handing it over must not change the line.
            r.callerNumber.assign("changed");
        }
    }
    // Closing the writer wrote all 1000 lines in the order logged.
    EXPECT_EQ(test::readText(file), expected);
}

// A line that cannot be written is reported once and written with the next line.
TEST(TextLogWriter, ALineThatCannotBeWrittenIsKeptReportedOnceAndWrittenWithTheNext) {
    struct Case {
        const char* name;
        const char* error;  // the system's text for it
        void (*breakIt)(const std::filesystem::path&);
        void (*mend)(const std::filesystem::path&);
        // Whether the case still fails when the test runs as root.
        bool asRootToo;
    };
    // A link to /dev/full fails every write, a directory cannot be opened as a file, and a
    // read-only file refuses writing; each case also says how to mend it.
    const Case cases[] = {
        {"disk full", "No space left on device",
         [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/full", f); },
         [](const std::filesystem::path& f) { std::filesystem::remove(f); }, true},
        {"cannot be opened", "Is a directory",
         [](const std::filesystem::path& f) { std::filesystem::create_directory(f); },
         [](const std::filesystem::path& f) { std::filesystem::remove(f); }, true},
        {"no permission", "Permission denied",
         [](const std::filesystem::path& f) {
             test::writeBytes(f, {});
             std::filesystem::permissions(f, std::filesystem::perms::owner_read);
         },
         [](const std::filesystem::path& f) {
             std::filesystem::permissions(f, std::filesystem::perms::owner_all);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.asRootToo && ::geteuid() == 0) continue;  // root writes a read-only file
        test::TestDir dir;
        const auto file = dir / "orvelin.txt";
        std::vector<std::string> reports;
        TCallRecord r;
        r.id = 1;
        r.arrival = {2026, 12, 2, 8, 20, 15, 7, 0};
        r.setState(CallState::Answered);
        // Sets the caller number to 030 followed by i and returns the line the writer should
        // produce for it.
        const auto line = [&](int i) {
            r.callerNumber.assign("030" + std::to_string(i));
            return formatTextLogLine(r, static_cast<std::uint16_t>(i));
        };
        std::string expected;
        std::string last;
        {
            TextLogWriter writer(file, [&](std::string_view l) { reports.emplace_back(l); });
            c.breakIt(file);
            for (int i = 1; i <= 3; ++i) {
                expected += line(i);
                writer.log(r, static_cast<std::uint16_t>(i));
            }
            writer.flush();
            ASSERT_EQ(reports.size(), 1u) << "once for the three lines";
            EXPECT_NE(reports[0].find(file.string()), std::string::npos) << reports[0];
            EXPECT_NE(reports[0].find(c.error), std::string::npos) << reports[0];

            c.mend(file);
            expected += line(4);
            writer.log(r, 4);
            writer.flush();
            EXPECT_EQ(test::readText(file), expected) << "the kept lines first, in order";
            EXPECT_EQ(reports.size(), 1u);

            // A new failure is reported again; the writer ends with that line unwritten.
            std::filesystem::remove(file);
            c.breakIt(file);
            last = line(5);
            writer.log(r, 5);
            writer.flush();
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_NE(reports[1].find(c.error), std::string::npos) << reports[1];
        }
        ASSERT_EQ(reports.size(), 3u) << "the unwritten line is reported at the end";
        EXPECT_NE(reports[2].find(file.string()), std::string::npos) << reports[2];
        // The end report carries the lost line's text without its last two characters.
        EXPECT_NE(reports[2].find(last.substr(0, last.size() - 2)), std::string::npos)
            << reports[2];
        c.mend(file);
    }
}

TEST(SerialWorker, RunsAtLowestPriority) {
    int nice = -100;
    SerialWorker w;
    // gettid names the worker thread, so getpriority reads that thread's nice value rather than
    // the process's.
    w.post([&nice] { nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
    // waitIdle returns once the task has run, so nice is set by then.
    w.waitIdle();
    // 19 is the lowest priority nice allows.
    EXPECT_EQ(nice, 19);
    // The thread that posted keeps its own priority.
    EXPECT_NE(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 19);
}

TEST(SerialWorker, RunsTasksInOrderAndDrainsOnDestruction) {
    std::vector<int> seen;
    {
        SerialWorker w;
        // 500 tasks are posted and the worker is destroyed straight away.
        for (int i = 0; i < 500; ++i) w.post([&seen, i] { seen.push_back(i); });
    }
    // The destructor ran every posted task, in posting order.
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace orvelin::client
