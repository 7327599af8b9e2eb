/*
 * Tests a fixed-size ring of call records. Each takeNew fills the slot at the head, clears it,
 * gives it an id counted up from the highest id known and moves the head on, so the head is both
 * the next slot to fill and the oldest record. Records are found by id wherever they sit. Edits
 * and takes are noted for takeChanges, and replace loads a whole ring with its head. Overwriting a
 * slot may delete the old record's file, as the overwrite policy and the program directory allow,
 * and snapshot gives the bytes a save writes.
 */
#include "client/call_ring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

#include "tests/client/test_dir.h"

namespace orvelin::client {
namespace {

namespace fs = std::filesystem;
using test::TestDir;
using test::touch;

TEST(CallRing, TakesSlotsInOrderAndWrapsTheHead) {
    TestDir dir;
    // Three slots, so the fourth take lands on slot 0 again.
    CallRing ring(3);
    EXPECT_EQ(ring.head(), 0u);
    TCallRecord& a = ring.takeNew(test::arrivalAt(1000), {}, dir.path());
    EXPECT_EQ(&a, &ring.at(0));
    EXPECT_EQ(a.id, 1000u);  // the first id is the arrival time in seconds
    EXPECT_EQ(a.arrivalSeconds, 1000u);
    EXPECT_EQ(a.arrival.day, 8);
    // A second call in the same second still gets a new id, 1001, one above the last.
    ring.takeNew(test::arrivalAt(1000), {}, dir.path());
    ring.takeNew(test::arrivalAt(1001), {}, dir.path());
    // Three takes into three slots bring the head round to 0: it names the next slot to fill,
    // which holds the oldest record.
    EXPECT_EQ(ring.head(), 0u);
    EXPECT_EQ(ring.at(1).id, 1001u);
    EXPECT_EQ(ring.at(2).id, 1002u);  // counted up, not taken from the clock

    // Walk from head + 1 to head - 1: the head slot (oldest) is left out.
    EXPECT_EQ(ring.walkOrder(), (std::vector<std::uint32_t>{1, 2}));

    // The fourth call overwrites slot 0 and gets 1003, one above 1002, although its arrival is
    // 1005; the head moves on to 1.
    TCallRecord& d = ring.takeNew(test::arrivalAt(1005), {}, dir.path());
    EXPECT_EQ(&d, &ring.at(0));
    EXPECT_EQ(d.id, 1003u);
    EXPECT_EQ(ring.head(), 1u);
    EXPECT_EQ(ring.walkOrder(), (std::vector<std::uint32_t>{2, 0}));
}

// Reusing a slot clears every field the old call set; only the new id is given.
TEST(CallRing, TakenSlotIsZeroed) {
    TestDir dir;
    CallRing ring(1);
    TCallRecord& r = ring.takeNew(test::arrivalAt(50), {}, dir.path());
    r.state = 6;
    r.count = 9;
    r.comment.assign("old");
    r.flags = 0xFFFF0003;
    // The one slot is taken again: its fields are cleared, and the id 51 is counted up from 50,
    // not taken from the arrival time 60.
    TCallRecord& again = ring.takeNew(test::arrivalAt(60), {}, dir.path());
    EXPECT_EQ(again.state, 0u);
    EXPECT_EQ(again.count, 0u);
    EXPECT_TRUE(again.comment.empty());
    EXPECT_EQ(again.flags, 0u);
    EXPECT_EQ(again.id, 51u);
}

TEST(CallRing, FindByIdNeverMatchesZero) {
    TestDir dir;
    CallRing ring(4);
    ring.takeNew(test::arrivalAt(7), {}, dir.path());
    EXPECT_EQ(ring.findIndex(7), 0);
    EXPECT_EQ(ring.find(7), &ring.at(0));
    EXPECT_EQ(ring.findIndex(0), -1);  // empty slots carry id 0
    EXPECT_EQ(ring.find(0), nullptr);
    // An id one above the only one taken was never handed out.
    EXPECT_EQ(ring.findIndex(8), -1);
}

// A look-up changes nothing, so the next save need not write its slot; a record taken
// for writing is saved.
TEST(CallRing, LookingUpMarksNothingEditingMarksTheSlot) {
    TestDir dir;
    CallRing ring(4);
    ring.takeNew(test::arrivalAt(7), {}, dir.path());
    ring.takeNew(test::arrivalAt(8), {}, dir.path());
    // Clears the changes the two takes left, so only what follows is counted.
    ring.takeChanges();
    // find gives a pointer but records no change.
    ASSERT_NE(ring.find(8), nullptr);
    CallRingChanges changes = ring.takeChanges();
    EXPECT_FALSE(changes.whole);
    EXPECT_TRUE(changes.slots.empty());
    // edit of a present id marks its slot, here 1; edit of an absent id returns null and marks
    // nothing.
    ASSERT_NE(ring.edit(8), nullptr);
    EXPECT_EQ(ring.edit(99), nullptr);
    changes = ring.takeChanges();
    EXPECT_FALSE(changes.whole);
    EXPECT_EQ(changes.slots, std::vector<std::uint32_t>{1});
}

// Records moved away from the slot their id was taken in (a removed row closes the
// gap, a file was loaded) are still found, and only where they are.
TEST(CallRing, FindByIdAfterRecordsMoved) {
    TestDir dir;
    CallRing ring(5);
    // Seven takes into five slots leave 105 and 106 in slots 0 and 1, and 102 to 104 in slots 2 to
    // 4.
    for (int i = 0; i < 7; ++i) ring.takeNew(test::arrivalAt(100), {}, dir.path());  // ids 100..106
    for (std::uint32_t id = 102; id <= 106; ++id) EXPECT_EQ(ring.find(id)->id, id);
    EXPECT_EQ(ring.findIndex(101), -1);  // overwritten
    EXPECT_EQ(ring.findIndex(107), -1);  // not yet taken

    std::swap(ring.at(0), ring.at(3));  // 105 <-> 103
    ring.at(4).id = 0;                  // 104 removed
    // Each id is found in the slot it now occupies, not the one it was given in.
    EXPECT_EQ(ring.findIndex(105), 3);
    EXPECT_EQ(ring.findIndex(103), 0);
    EXPECT_EQ(ring.findIndex(104), -1);
    EXPECT_EQ(ring.findIndex(106), 1);

    // A loaded ring replaces every slot; an id far above the counter and an id out of age order
    // are both found where they were loaded.
    std::vector<TCallRecord> loaded(5);
    loaded[2].id = 9000;
    loaded[4].id = 40;  // newest by position, yet older
    ASSERT_TRUE(ring.replace(0, std::move(loaded)));
    EXPECT_EQ(ring.findIndex(9000), 2);
    EXPECT_EQ(ring.findIndex(40), 4);
}

TEST(CallRing, IdsDoNotRepeatAfterQuickRestart) {
    TestDir dir;
    // The last run handed out ids up to 5009 within the same few seconds.
    std::vector<TCallRecord> loaded(4);
    loaded[0].id = 5007;
    loaded[1].id = 5009;
    loaded[2].id = 5008;
    CallRing ring(4);
    // Head 3 makes slot 3, the empty one, the next to fill.
    ASSERT_TRUE(ring.replace(3, loaded));
    std::set<std::uint32_t> ids = {5007, 5008, 5009};
    // The new id starts above the highest loaded id, 5009, not at the arrival time, which is
    // older.
    const TCallRecord& r = ring.takeNew(test::arrivalAt(5003), {}, dir.path());
    EXPECT_EQ(r.id, 5010u);
    // Ten more takes overwrite the loaded records; none may reuse an id seen before.
    for (int i = 0; i < 10; ++i) {
        const std::uint32_t id = ring.takeNew(test::arrivalAt(5003), {}, dir.path()).id;
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
}

TEST(CallRing, IdCounterSkipsZeroWhenItWraps) {
    TestDir dir;
    // Past the top the count starts at 1 again, and steps over ids a damaged
    // file left in the ring.
    const struct {
        std::vector<std::uint32_t> loaded;
        std::uint32_t head;
        std::vector<std::uint32_t> handedOut;
    } cases[] = {
        {{0xFFFFFFFFu, 0}, 1, {1, 2}},
        {{0xFFFFFFFFu, 1, 3, 0}, 3, {2, 4, 5}},
        {{1, 0xFFFFFFFEu, 2}, 0, {0xFFFFFFFFu, 1, 3}},
    };
    // Second case traced: the counter passes 0xFFFFFFFF, skips 0 and reaches 1, which slot 1
    // holds, so slot 3 gets 2; slot 0 then gets 4, since 3 is in slot 2, and slot 1 gets 5. In the
    // third case slot 2 still holds 2 while it is the slot being filled, so it gets 3.
    for (const auto& c : cases) {
        std::vector<TCallRecord> loaded(c.loaded.size());
        for (std::size_t i = 0; i < loaded.size(); ++i) loaded[i].id = c.loaded[i];
        CallRing ring(static_cast<std::uint32_t>(loaded.size()));
        ASSERT_TRUE(ring.replace(c.head, loaded));
        for (const std::uint32_t expected : c.handedOut) {
            EXPECT_EQ(ring.takeNew(test::arrivalAt(10), {}, dir.path()).id, expected) << c.loaded[0];
            // After every take, no nonzero id may appear in two slots.
            std::set<std::uint32_t> inRing;
            for (std::uint32_t s = 0; s < ring.size(); ++s) {
                const std::uint32_t id = std::as_const(ring).at(s).id;
                if (id != 0) {
                    EXPECT_TRUE(inRing.insert(id).second) << id;
                }
            }
        }
    }
}

TEST(CallRing, ReplaceRefusesWrongSizeOrHead) {
    CallRing ring(2);
    // The vector must hold exactly size records and the head must be below size; on success the
    // given head is kept.
    EXPECT_FALSE(ring.replace(0, std::vector<TCallRecord>(3)));
    EXPECT_FALSE(ring.replace(2, std::vector<TCallRecord>(2)));
    EXPECT_TRUE(ring.replace(1, std::vector<TCallRecord>(2)));
    EXPECT_EQ(ring.head(), 1u);
}

TEST(CallRing, ZeroSizeBecomesOneSlot) {
    // A ring keeps at least one slot; with one, the head is the only slot and the walk is empty.
    CallRing ring(0);
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_TRUE(ring.walkOrder().empty());
}

TEST(OverwritePolicy, FileClassesAreJudgedByTheFileName) {
    // Greeting recordings are told by the last path component, in either case and with either
    // separator.
    EXPECT_TRUE(isGreetingRecording("/d/Answer/Welcome1.wav"));
    EXPECT_TRUE(isGreetingRecording("C:\\ORVELIN\\Answer\\WELCOME2.WAV"));
    EXPECT_FALSE(isGreetingRecording("/d/Welcome/123.wav"));  // only the last component counts
    // Fax files are told by their extension, .SFF or .tif, in either case.
    EXPECT_TRUE(isFaxFile("/d/FaxIn/123.SFF"));
    EXPECT_TRUE(isFaxFile("/d/FaxIn/123.tif"));
    EXPECT_FALSE(isFaxFile("/d/x.tif/123.wav"));

    // The first policy field keeps fax files, the second keeps all other files.
    const OverwritePolicy none{}, keepFax{true, false}, keepOther{false, true};
    EXPECT_TRUE(shouldDeleteOverwrittenFile("/d/Messages/1.wav", none));
    EXPECT_TRUE(shouldDeleteOverwrittenFile("/d/Messages/1.wav", keepFax));
    EXPECT_FALSE(shouldDeleteOverwrittenFile("/d/Messages/1.wav", keepOther));
    EXPECT_TRUE(shouldDeleteOverwrittenFile("/d/FaxIn/1.tif", none));
    EXPECT_FALSE(shouldDeleteOverwrittenFile("/d/FaxIn/1.tif", keepFax));
    EXPECT_TRUE(shouldDeleteOverwrittenFile("/d/FaxIn/1.SFF", keepOther));
    // Greetings and an empty path are never deleted, whatever the policy.
    EXPECT_FALSE(shouldDeleteOverwrittenFile("/d/Answer/Welcome1.wav", none));
    EXPECT_FALSE(shouldDeleteOverwrittenFile("", none));
}

// Fills a ring of `size` with calls whose files exist, then overwrites them all.
struct OverwriteCase {
    OverwritePolicy policy;
    // voiceGone and faxGone say whether each file must be deleted once its slot is overwritten.
    bool voiceGone;
    bool faxGone;
};

class RingOverwrite : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(RingOverwrite, OptionBitsDecideWhichFilesGo) {
    TestDir dir;
    fs::create_directories(dir.path() / "Messages");
    fs::create_directories(dir.path() / "FaxIn");
    fs::create_directories(dir.path() / "Answer");
    const fs::path voice = dir.path() / "Messages" / "0301.wav";
    const fs::path fax = dir.path() / "FaxIn" / "0302.TIF";
    const fs::path greeting = dir.path() / "Answer" / "Welcome1.wav";
    // The files exist before the ring names them, so a delete has something to remove.
    for (const auto& f : {voice, fax, greeting}) touch(f);

    CallRing ring(150);
    const fs::path files[3] = {voice, fax, greeting};
    // Only the first three slots name files; the other 147 fill the ring, so nothing is
    // overwritten yet.
    for (int i = 0; i < 150; ++i) {
        TCallRecord& r = ring.takeNew(test::arrivalAt(100), GetParam().policy, dir.path());
        if (i < 3) r.filePath.assign(files[i].string());
    }
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f));  // nothing overwritten yet

    // Three more takes overwrite slots 0 to 2, the voice, fax and greeting records.
    for (int i = 0; i < 3; ++i) ring.takeNew(test::arrivalAt(200), GetParam().policy, dir.path());
    EXPECT_EQ(!fs::exists(voice), GetParam().voiceGone);
    EXPECT_EQ(!fs::exists(fax), GetParam().faxGone);
    EXPECT_TRUE(fs::exists(greeting));
}

// Options with neither bit, bit 21 (keep fax files), bit 22 (keep the others), both;
// the other bits set around them must not matter.
INSTANTIATE_TEST_SUITE_P(
    Bits21And22, RingOverwrite,
    ::testing::Values(
        OverwriteCase{OverwritePolicy::fromOptions(0), true, true},
        OverwriteCase{OverwritePolicy::fromOptions(1u << 21), true, false},
        OverwriteCase{OverwritePolicy::fromOptions(1u << 22), false, true},
        OverwriteCase{OverwritePolicy::fromOptions((1u << 21) | (1u << 22)), false, false},
        OverwriteCase{OverwritePolicy::fromOptions(~((1u << 21) | (1u << 22))), true, true}));

TEST(DeleteFileInside, RefusesEverythingOutsideTheProgramDirectory) {
    TestDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home / "Messages");
    const fs::path outside = root.path() / "outside.wav";
    touch(outside);

    // Relative climbing, absolute paths elsewhere, and a symbolic link out.
    EXPECT_FALSE(
        deleteFileInside(home, (home / "Messages" / ".." / ".." / "outside.wav").string()));
    EXPECT_FALSE(deleteFileInside(home, outside.string()));
    // A link inside the directory that points outside counts as outside, and its target stays.
    fs::create_symlink(outside, home / "Messages" / "link.wav");
    EXPECT_FALSE(deleteFileInside(home, (home / "Messages" / "link.wav").string()));
    EXPECT_TRUE(fs::exists(outside));

    // A sibling directory that merely shares the prefix is outside too.
    fs::create_directories(root.path() / "home2");
    touch(root.path() / "home2" / "x.wav");
    EXPECT_FALSE(deleteFileInside(home, (root.path() / "home2" / "x.wav").string()));
    EXPECT_TRUE(fs::exists(root.path() / "home2" / "x.wav"));

    // Directories, missing files and the directory itself are never removed.
    EXPECT_FALSE(deleteFileInside(home, (home / "Messages").string()));
    EXPECT_FALSE(deleteFileInside(home, (home / "Messages" / "none.wav").string()));
    EXPECT_FALSE(deleteFileInside(home, home.string()));
    EXPECT_TRUE(fs::is_directory(home / "Messages"));

    const fs::path inside = home / "Messages" / "1.wav";
    touch(inside);
    // Only a regular file below the directory is removed, and true reports it.
    EXPECT_TRUE(deleteFileInside(home, inside.string()));
    EXPECT_FALSE(fs::exists(inside));
}

TEST(DeleteFileInside, HostilePathInOverwrittenRecordIsLeftAlone) {
    TestDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const fs::path victim = root.path() / "victim.txt";
    touch(victim);
    fs::create_directories(home / "Messages");
    const fs::path inside = home / "Messages" / "1.wav";
    touch(inside);
    // One slot, so each take overwrites the record of the one before.
    CallRing ring(1);
    ring.takeNew(test::arrivalAt(1), {}, home)
        .filePath.assign((home / ".." / "victim.txt").string());
    // This take overwrites the first record, whose path climbs out of the program directory, so
    // that file is left.
    ring.takeNew(test::arrivalAt(2), {}, home).filePath.assign(inside.string());
    EXPECT_TRUE(fs::exists(victim));
    // This take overwrites the record that names a file inside, which is deleted.
    ring.takeNew(test::arrivalAt(3), {}, home);
    EXPECT_FALSE(fs::exists(inside)) << "the same ring deletes a file inside";
}

TEST(CallRing, SnapshotIsHeadThenRecords) {
    TestDir dir;
    CallRing ring(2);
    // One take into two slots: head 1, slot 0 filled, slot 1 empty.
    ring.takeNew(test::arrivalAt(0x11223344), {}, dir.path()).callerNumber.assign("42");
    const auto image = ring.snapshot();
    // Four bytes of head, then 583 bytes for each slot.
    ASSERT_EQ(image.size(), 4u + 2 * 583u);
    // The head is stored lowest byte first: 1, then three zeros.
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[1] | image[2] | image[3], 0);
    const auto rec = encodeCallRecord(ring.at(0));
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), image.begin() + 4));
    // An empty slot encodes to zero bytes.
    EXPECT_TRUE(std::all_of(image.begin() + 4 + 583, image.end(), [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace orvelin::client
