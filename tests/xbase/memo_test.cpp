// Memo files: entry layout, the free chain, memo fields, an outside reader, pack.
// A memo reaches the file two ways, and the layout tests run both: assigned before
// its record is appended, or written by an update of a record already appended.
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/xbase/test_util.h"
#include "xbase/block_cache.h"
#include "xbase/memo.h"

namespace {

using xbtest::readAll;
using xbtest::writeAll;

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// GCC 12 at -O3 warns falsely on "R" + std::to_string(i).
std::string recordName(int i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'R');
    return name;
}

enum class Way { beforeAppend, byUpdate };

const char* wayName(Way w) { return w == Way::beforeAppend ? "assigned before the append" : "written by an update"; }

class MemoTest : public xbtest::EngineTest {
protected:
    // NAME, NOTES and EXTRA.
    DATA4* create(const std::string& name = "people") {
        static const FIELD4INFO fields[] = {
            {"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}, {"EXTRA", 'M', 10, 0}, {nullptr, 0, 0, 0}};
        cb.exclusive = 1;
        DATA4* d = d4create(&cb, dir.file(name + ".dbf").c_str(), fields, nullptr);
        EXPECT_NE(d, nullptr) << cb.errorCode;
        return d;
    }
    // NAME of 8 characters and a single memo field, NOTES.
    DATA4* createOneMemo(const std::string& name) {
        static const FIELD4INFO fields[] = {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
        DATA4* d = d4create(&cb, dir.file(name + ".dbf").c_str(), fields, nullptr);
        EXPECT_NE(d, nullptr) << cb.errorCode;
        return d;
    }
    std::string memoPath(const std::string& name = "people") { return dir.file(name + ".dbt"); }
    std::string memoBytes(const std::string& name = "people") { return readAll(memoPath(name)); }
    // Appends a record with the given memo texts.
    void append(DATA4* d, const std::string& name, const std::string& notes, const std::string& extra = "") {
        d4blank(d);
        f4assign(d4fieldByName(d, "NAME"), name.c_str());
        ASSERT_EQ(f4memoAssignN(d4fieldByName(d, "NOTES"), notes.data(), uint32_t(notes.size())), 0);
        ASSERT_EQ(f4memoAssignN(d4fieldByName(d, "EXTRA"), extra.data(), uint32_t(extra.size())), 0);
        ASSERT_EQ(d4append(d), 0) << cb.errorCode;
    }
    // Appends a record, then writes its NOTES through an update of it.
    void appendThenWrite(DATA4* d, const std::string& notes) {
        d4blank(d);
        ASSERT_EQ(d4append(d), 0) << cb.errorCode;
        ASSERT_EQ(f4memoAssignN(d4fieldByName(d, "NOTES"), notes.data(), uint32_t(notes.size())), 0);
        ASSERT_EQ(d4flush(d), 0) << cb.errorCode;
    }
    void appendWay(DATA4* d, Way way, const std::string& notes) {
        if (way == Way::beforeAppend)
            append(d, "A", notes);
        else
            appendThenWrite(d, notes);
    }
    std::string memoOf(DATA4* d, int32_t rec, const char* field = "NOTES") {
        EXPECT_EQ(d4go(d, rec), 0);
        FIELD4* f = d4fieldByName(d, field);
        const char* p = f4memoPtr(f);
        return p != nullptr ? std::string(p, f4memoLen(f)) : std::string("<null>");
    }
    std::string reference(DATA4* d, const char* field = "NOTES") {
        return std::string(f4ptr(d4fieldByName(d, field)), 10);
    }
};

TEST_F(MemoTest, NewFileAndFirstEntryByteExact) {
    DATA4* d = create();
    ASSERT_NE(d, nullptr);
    const std::string m = memoBytes();
    ASSERT_EQ(m.size(), 24u);
    EXPECT_EQ(le32(m, 0), 1u);
    EXPECT_EQ(le32(m, 4), 0u);
    EXPECT_EQ(m.substr(8, 8), std::string("PEOPLE\0\0", 8));
    EXPECT_EQ(m.substr(16, 8), std::string("\0\0\x02\x01\x00\x02\0\0", 8));

    const std::string hundred(100, 'a');
    for (Way way : {Way::beforeAppend, Way::byUpdate}) {
        SCOPED_TRACE(wayName(way));
        const std::string name = way == Way::beforeAppend ? "first" : "second";
        DATA4* t = create(name);
        ASSERT_NE(t, nullptr);
        appendWay(t, way, hundred);
        ASSERT_EQ(d4flush(t), 0);
        const std::string f = memoBytes(name);
        ASSERT_EQ(f.size(), 1024u);
        EXPECT_EQ(le32(f, 0), 2u) << "the end of the file is the next free block";
        EXPECT_EQ(f.substr(512, 8), std::string("\xFF\xFF\x08\x00\x6C\x00\x00\x00", 8));
        EXPECT_EQ(f.substr(520, 100), hundred);
        // The reference: right-aligned, blank-padded.
        EXPECT_EQ(reference(t), "         1");
        EXPECT_EQ(reference(t, "EXTRA"), "          ");
        EXPECT_EQ(memoOf(t, 1), hundred);
        EXPECT_EQ(memoOf(t, 1, "EXTRA"), "");
        ASSERT_EQ(d4close(t), 0);
    }
}

TEST_F(MemoTest, RewriteShorterReusesTheTailAndFreesTheHead) {
    for (Way way : {Way::beforeAppend, Way::byUpdate}) {
        SCOPED_TRACE(wayName(way));
        const std::string name = way == Way::beforeAppend ? "first" : "second";
        DATA4* d = create(name);
        ASSERT_NE(d, nullptr);
        appendWay(d, way, std::string(600, 'x'));  // blocks 1 and 2
        ASSERT_EQ(memoBytes(name).size(), 1536u);
        EXPECT_EQ(le32(memoBytes(name), 0), 3u);
        ASSERT_EQ(d4go(d, 1), 0);
        ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), std::string(100, 'y').c_str()), 0);
        ASSERT_EQ(d4flush(d), 0);
        const std::string m = memoBytes(name);
        EXPECT_EQ(m.size(), 1536u);
        EXPECT_EQ(le32(m, 0), 1u) << "the freed first block heads the chain";
        EXPECT_EQ(le32(m, 512), 3u) << "next: the open end";
        EXPECT_EQ(le32(m, 516), 1u) << "one block long";
        EXPECT_EQ(m.substr(1024, 8), std::string("\xFF\xFF\x08\x00\x6C\x00\x00\x00", 8));
        EXPECT_EQ(reference(d), "         2");
        EXPECT_EQ(memoOf(d, 1), std::string(100, 'y'));

        // An empty memo drops the reference and frees its run, which merges with its neighbour.
        ASSERT_EQ(d4go(d, 1), 0);
        ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), ""), 0);
        ASSERT_EQ(d4flush(d), 0);
        EXPECT_EQ(reference(d), std::string(10, ' '));
        const std::string after = memoBytes(name);
        EXPECT_EQ(le32(after, 0), 1u);
        EXPECT_EQ(le32(after, 512), 3u);
        EXPECT_EQ(le32(after, 516), 2u) << "merged with the run before it";
        EXPECT_EQ(memoOf(d, 1), "");
        // The next entry of one block takes the tail of that run.
        append(d, "B", "hello");
        EXPECT_EQ(reference(d), "         2");
        EXPECT_EQ(memoBytes(name).size(), 1536u);
        ASSERT_EQ(d4close(d), 0);
    }
}

TEST_F(MemoTest, LongMemosHaveNoSixteenBitLimit) {
    std::string big(65527, 'q');
    big[0] = 'A';
    big.back() = 'Z';
    std::string alphabet(70000, 'x');
    for (size_t i = 0; i < alphabet.size(); ++i) alphabet[i] = char('a' + i % 26);
    struct Case {
        const std::string text;
        Way way;
        size_t copyRoom;         // bytes given to f4memoCopyTo
        const char* copied;      // what it gives, terminated
    } const cases[] = {{big, Way::beforeAppend, 4, "Aqq"},
                       {alphabet, Way::byUpdate, 5, "abcd"},
                       {std::string(200000, 'r'), Way::beforeAppend, 4, "rrr"}};
    DATA4* d = create();
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) appendWay(d, c.way, c.text);
    int32_t rec = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        ++rec;
        EXPECT_TRUE(memoOf(d, rec) == c.text);
        EXPECT_EQ(cb.errorCode, 0);
        char buf[8];
        EXPECT_EQ(f4memoCopyTo(d4fieldByName(d, "NOTES"), buf, c.copyRoom), c.copyRoom - 1);
        EXPECT_STREQ(buf, c.copied);
        EXPECT_EQ(f4memoCopyTo(d4fieldByName(d, "NOTES"), buf, 0), 0u);
    }
}

TEST_F(MemoTest, DamagedEntriesAreRefused) {
    // Record 1's entry starts at block 1 (byte 512), record 2's at block 2 (byte 1024).
    struct Case {
        const char* what;
        size_t at;
        char byte;
        int32_t record;
        int code;  // of the read
    } const cases[] = {
        {"stored length below 8", 512 + 4, 3, 1, err4info},
        {"stored length below 8", 1024 + 4, 3, 2, err4info},
        {"entry past the end of the file", 512 + 6, 0x10, 1, err4info},
        {"entry past the end of the file", 1024 + 6, 0x7F, 2, err4info},
        {"no entry mark: no contents", 1024, 0, 2, 0},
    };
    DATA4* d = create();
    ASSERT_NE(d, nullptr);
    append(d, "A", "first");
    append(d, "B", std::string(100, 'b'));
    ASSERT_EQ(d4close(d), 0);
    const std::string good = memoBytes();
    cb.errorOff = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ", record " << c.record);
        std::string bad = good;
        bad[c.at] = c.byte;
        writeAll(memoPath(), bad);
        d = d4open(&cb, dir.file("people.dbf").c_str());
        ASSERT_NE(d, nullptr);
        if (c.record != 1) {
            EXPECT_EQ(memoOf(d, 1), "first") << "the other entry still reads";
        }
        ASSERT_EQ(d4go(d, c.record), 0);
        EXPECT_EQ(f4memoRead(d4fieldByName(d, "NOTES")), c.code);
        EXPECT_EQ(cb.errorCode, c.code);
        if (c.code == 0) {
            EXPECT_EQ(f4memoLen(d4fieldByName(d, "NOTES")), 0u);
        }
        error4set(&cb, 0);
        ASSERT_EQ(d4close(d), 0);
    }

    // A header too short to hold the block size: the table still opens, and its memo
    // reads report the short header.
    writeAll(memoPath(), std::string("\x01\0\0\0", 4));
    d = d4open(&cb, dir.file("people.dbf").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cb.errorCode, 0);
    ASSERT_EQ(d4go(d, 1), 0);
    EXPECT_EQ(f4memoRead(d4fieldByName(d, "NOTES")), -1);
    EXPECT_EQ(cb.errorCode, err4read);
    error4set(&cb, 0);
    ASSERT_EQ(d4close(d), 0);
}

TEST_F(MemoTest, DamagedFreeChainsAreNotFollowed) {
    // The header names block 1, a live entry, as free: writes still terminate and land
    // where they read back.
    struct Case {
        const char* what;
        bool loopOnItself;  // block 1 also links to itself, one block long
        bool newRecord;     // a new record's memo, or a rewrite of record 2's
    } const cases[] = {{"the head names a live entry", false, true},
                       {"a chain that loops back on itself", true, false}};
    DATA4* d = create();
    ASSERT_NE(d, nullptr);
    append(d, "A", "first");
    append(d, "B", "second");
    ASSERT_EQ(d4close(d), 0);
    const std::string good = memoBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        bad[0] = 1;
        if (c.loopOnItself) {
            bad[512] = 1;
            bad[513] = bad[514] = bad[515] = 0;
            bad[516] = 1;
        }
        writeAll(memoPath(), bad);
        d = d4open(&cb, dir.file("people.dbf").c_str());
        ASSERT_NE(d, nullptr);
        const std::string text = c.newRecord ? "third" : std::string(50, 'q');
        if (c.newRecord) {
            append(d, "C", text);
        } else {
            ASSERT_EQ(d4go(d, 2), 0);
            ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), text.c_str()), 0);
            ASSERT_EQ(d4flush(d), 0);
        }
        if (!c.loopOnItself) {
            EXPECT_EQ(memoOf(d, 1), "first");  // (the loop is written over record 1's entry)
        }
        EXPECT_EQ(memoOf(d, c.newRecord ? 3 : 2), text);
        ASSERT_EQ(d4close(d), 0);
    }
}

// Memos we write read back the same in an independent reader, the free chain in use.
TEST_F(MemoTest, AnOutsideReaderReadsOurMemos) {
    if (!std::filesystem::exists("/usr/bin/dbf_dump")) GTEST_SKIP() << "dbf_dump (libdbd-xbase-perl) not installed";
    struct Case {
        const char* table;
        std::string want;
    } const cases[] = {{"people", "Smith|Line one|\nJones|now short|\nBrown|short|" + std::string(513, 'b') + "\n"},
                       {"m", "|rewritten\n|" + std::string(700, 'z') + "\n|\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        if (std::string(c.table) == "people") {
            // Two memo fields; a rewrite and a deletion of contents.
            DATA4* d = create(c.table);
            ASSERT_NE(d, nullptr);
            append(d, "Smith", "Line one", "x");
            append(d, "Jones", std::string(1000, 'j'), "");
            append(d, "Brown", "short", std::string(513, 'b'));
            ASSERT_EQ(d4go(d, 2), 0);
            ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), "now short"), 0);
            ASSERT_EQ(d4go(d, 1), 0);
            ASSERT_EQ(f4memoAssign(d4fieldByName(d, "EXTRA"), ""), 0);
            ASSERT_EQ(d4close(d), 0);
        } else {
            // One memo field, written by record updates; the first rewritten.
            DATA4* d = createOneMemo(c.table);
            ASSERT_NE(d, nullptr);
            appendThenWrite(d, "first memo");
            appendThenWrite(d, std::string(700, 'z'));
            appendThenWrite(d, "");
            ASSERT_EQ(d4go(d, 1), 0);
            ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), "rewritten"), 0);
            ASSERT_EQ(d4close(d), 0);
        }
        EXPECT_EQ(run("/usr/bin/dbf_dump --fs '|' " + dir.file(std::string(c.table) + ".dbf")), c.want);
    }
}

// Every block of the file is the header, part of exactly one live entry, or part of exactly
// one free run; the chain ascends and ends at the end of the file.
void checkFreeChain(const std::string& m, const std::map<int64_t, std::string>& live, std::string& why) {
    const int64_t bs = 512;
    ASSERT_EQ(m.size() % bs, 0u);
    const int64_t blocks = int64_t(m.size()) / bs;
    std::vector<int> owner(size_t(blocks), 0);
    owner[0] = 1;
    for (const auto& [block, text] : live) {
        const int64_t n = (int64_t(text.size()) + 8 + bs - 1) / bs;
        for (int64_t b = block; b < block + n; ++b) {
            ASSERT_LT(b, blocks) << why;
            ASSERT_EQ(owner[size_t(b)], 0) << "block " << b << " twice " << why;
            owner[size_t(b)] = 2;
        }
    }
    int64_t next = le32(m, 0);
    int64_t last = 0;
    while (next < blocks) {
        ASSERT_GT(next, last) << why;
        const int64_t len = le32(m, size_t(next * bs) + 4);
        ASSERT_GT(len, 0) << why;
        for (int64_t b = next; b < next + len; ++b) {
            ASSERT_LT(b, blocks) << why;
            ASSERT_EQ(owner[size_t(b)], 0) << "free block " << b << " also used " << why;
            owner[size_t(b)] = 3;
        }
        last = next;
        next = le32(m, size_t(next * bs));
    }
    ASSERT_EQ(next, blocks) << why;
    for (int64_t b = 0; b < blocks; ++b) ASSERT_NE(owner[size_t(b)], 0) << "block " << b << " lost " << why;
}

// Random writes, rewrites and deletions against a model: everything the model holds reads
// back and the free chain accounts for every block. Once through the memo file itself,
// once through the memo field of records (then packed).
TEST_F(MemoTest, RandomWritesAgainstAModel) {
    {
        SCOPED_TRACE("memo file entries");
        DATA4* d = create();
        ASSERT_NE(d, nullptr);
        MEMO4FILE* mf = &d->memoFile;
        std::mt19937 rng(7);
        std::map<int, int32_t> refOf;      // slot -> block
        std::map<int, std::string> model;  // slot -> contents
        const int slots = 40;
        for (int step = 0; step < 800; ++step) {
            const int slot = int(rng() % slots);
            const int kind = int(rng() % 10);
            std::string text;
            if (kind >= 2) {
                const size_t len = kind < 6 ? rng() % 600 : kind < 9 ? rng() % 3000 : rng() % 20000;
                text.assign(len, char('a' + rng() % 26));
                if (len > 0) text[len / 2] = char('A' + step % 26);
            }
            int32_t block = refOf.count(slot) ? refOf[slot] : 0;
            ASSERT_EQ(memo4file_write(mf, &block, text.data(), uint32_t(text.size())), 0) << step;
            if (text.empty()) {
                ASSERT_EQ(block, 0);
                refOf.erase(slot);
                model.erase(slot);
            } else {
                ASSERT_GT(block, 0);
                refOf[slot] = block;
                model[slot] = text;
            }
            char* buf = nullptr;
            uint32_t cap = 0;
            std::map<int64_t, std::string> live;
            for (const auto& [s, b] : refOf) {
                uint32_t len = 0;
                ASSERT_EQ(memo4file_read(mf, b, &buf, &len, &cap), 0);
                ASSERT_EQ(std::string(buf, len), model[s]) << "step " << step << " slot " << s;
                live[b] = model[s];
            }
            u4globalFree(buf);
            std::string why = "after step " + std::to_string(step);
            ASSERT_EQ(file4flush(&mf->file), 0);
            checkFreeChain(memoBytes(), live, why);
            if (HasFatalFailure()) return;
        }
        ASSERT_EQ(d4close(d), 0);
    }
    {
        SCOPED_TRACE("memo field of records");
        DATA4* d = createOneMemo("m");
        ASSERT_NE(d, nullptr);
        FIELD4* note = d4fieldByName(d, "NOTES");
        std::mt19937 rng(99);
        std::uniform_int_distribution<int> record(1, 12);
        std::uniform_int_distribution<int> size(0, 3000);
        std::map<int, std::pair<int32_t, std::string>> model;  // record -> block, contents
        for (int i = 1; i <= 12; ++i) {
            appendThenWrite(d, "");
            model[i] = {0, ""};
        }
        const auto check = [&](const std::string& why) {
            std::map<int64_t, std::string> live;
            for (const auto& [rec, entry] : model) {
                ASSERT_EQ(memoOf(d, rec), entry.second) << rec << " " << why;
                if (entry.first != 0) live[entry.first] = entry.second;
            }
            std::string w = why;
            checkFreeChain(memoBytes("m"), live, w);
        };
        for (int step = 0; step < 400; ++step) {
            const int n = record(rng);
            std::string text(size_t(size(rng) < 300 ? 0 : size(rng)), char('A' + step % 26));
            ASSERT_EQ(d4go(d, n), 0);
            ASSERT_EQ(f4memoAssignN(note, text.data(), uint32_t(text.size())), 0);
            ASSERT_EQ(d4flush(d), 0);
            model[n] = {int32_t(f4long(note)), text};
            if (step % 40 == 0) check("after step " + std::to_string(step));
            if (HasFatalFailure()) return;
        }
        check("at the end");
        const size_t before = memoBytes("m").size();
        ASSERT_EQ(d4memoPack(d), 0);
        const std::string packed = memoBytes("m");
        EXPECT_LE(packed.size(), before);
        EXPECT_EQ(le32(packed, 0), (packed.size() + 511) / 512) << "no free runs after a pack";
        for (const auto& [rec, entry] : model) {
            ASSERT_EQ(memoOf(d, rec), entry.second) << rec;
            if (!entry.second.empty()) {
                EXPECT_EQ(reference(d)[0], '0') << "references are zero-padded";
            }
        }
        ASSERT_EQ(d4close(d), 0);
    }
}

TEST_F(MemoTest, PackCompactsAndKeepsContents) {
    // An exclusive table's pack renames the fresh file into place; a shared one's copies
    // it over the old. Either way the table then writes to the packed file.
    for (int exclusive : {1, 0}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        const std::string name = exclusive ? "ex" : "sh";
        DATA4* d = create(name);
        ASSERT_NE(d, nullptr);
        if (!exclusive) {
            ASSERT_EQ(d4close(d), 0);
            cb.exclusive = 0;
            d = d4open(&cb, dir.file(name + ".dbf").c_str());
            ASSERT_NE(d, nullptr);
        }
        for (int i = 0; i < 12; ++i)
            append(d, recordName(i), std::string(size_t(100 + i * 300), char('a' + i)),
                   i % 3 == 0 ? std::string(50, 'z') : "");
        for (int i = 1; i <= 12; i += 2) {
            ASSERT_EQ(d4go(d, i), 0);
            ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), ""), 0);
        }
        ASSERT_EQ(d4flush(d), 0);
        const size_t before = memoBytes(name).size();
        const size_t entries = dir.entries();
        ASSERT_EQ(d4memoPack(d), 0) << cb.errorCode;
        const std::string m = memoBytes(name);
        EXPECT_LT(m.size(), before);
        EXPECT_EQ(le32(m, 0), uint32_t(m.size() / 512)) << "no free runs left";
        for (int i = 0; i < 12; ++i) {
            // Records 1, 3, 5 ... lost their notes.
            EXPECT_TRUE(memoOf(d, i + 1) == (i % 2 == 1 ? std::string(size_t(100 + i * 300), char('a' + i)) : ""))
                << i;
            EXPECT_EQ(memoOf(d, i + 1, "EXTRA"), i % 3 == 0 ? std::string(50, 'z') : "") << i;
        }
        // Entries in record order from block 1, references zero-padded.
        ASSERT_EQ(d4go(d, 1), 0);
        EXPECT_EQ(reference(d, "EXTRA"), "0000000001");
        ASSERT_EQ(d4go(d, 2), 0);
        EXPECT_EQ(reference(d), "0000000002");
        EXPECT_EQ(dir.entries(), entries) << "no temporary file left";
        // The packed file is the one the table now writes to.
        ASSERT_EQ(d4go(d, 1), 0);
        ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), "after pack"), 0);
        ASSERT_EQ(d4close(d), 0);
        d = d4open(&cb, dir.file(name + ".dbf").c_str());
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d4go(d, 1), 0);
        EXPECT_STREQ(f4memoStr(d4fieldByName(d, "NOTES")), "after pack");
        EXPECT_EQ(memoOf(d, 4), std::string(size_t(100 + 3 * 300), 'd'));
        ASSERT_EQ(d4close(d), 0);
    }
}

TEST_F(MemoTest, PackOfASharedTableCopiesCopyBufferSizeBytesAtATime) {
    // "to pack memo files": the new file is copied over the old through a buffer of
    // copyBufferSize bytes, so the same pack makes fewer writes with a larger setting.
    DATA4* d = create();
    ASSERT_NE(d, nullptr);
    append(d, "BIG", std::string(65536, 'b'));
    ASSERT_EQ(d4close(d), 0);
    cb.exclusive = 0;
    d = d4open(&cb, dir.file("people.dbf").c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d4memoPack(d), 0) << cb.errorCode;
    const int64_t bytes = int64_t(memoBytes().size());
    ASSERT_GT(bytes, 65536);
    std::map<int32_t, int64_t> writes;
    for (int32_t setting : {16384, 2048, 1500}) {
        cb.copyBufferSize = setting;
        const int64_t before = xbtest::writeCalls();
        ASSERT_EQ(d4memoPack(d), 0) << setting;
        writes[setting] = xbtest::writeCalls() - before;
        EXPECT_EQ(memoOf(d, 1), std::string(65536, 'b')) << setting;
    }
    // Two copies of the memo file's size: the old contents kept aside (to put back should
    // the pack fail), then the new file over the old. Everything else is the same work each
    // time (a little room for the writes the sanitizer runtime makes to a pipe of its own).
    const auto copies = [bytes](int64_t size) { return 2 * ((bytes + size - 1) / size); };
    EXPECT_NEAR(double(writes[2048] - writes[16384]), double(copies(2048) - copies(16384)), 3.0);
    EXPECT_NEAR(double(writes[1500] - writes[16384]), double(copies(1500) - copies(16384)), 3.0);
    ASSERT_EQ(d4close(d), 0);
}

// A pack that fails at any of its writes leaves the table and the memo file as they were,
// whether the new file is renamed into place (exclusive) or copied over the old (shared),
// and with the block cache or without it: the cache stands aside during the pack and runs
// again afterwards, whether the pack failed or not.
class PackFailure : public MemoTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(PackFailure, AtAnyWriteChangesNothing) {
    const auto [exclusive, cached] = GetParam();
    DATA4* d = create();
    cb.exclusive = exclusive ? 1 : 0;
    ASSERT_EQ(d4close(d), 0);
    d = d4open(&cb, dir.file("people.dbf").c_str());
    ASSERT_NE(d, nullptr);
    if (cached) {
        ASSERT_EQ(code4cacheStart(&cb), 0);
        ASSERT_EQ(d4optimize(d, 1), 0);
    }
    for (int i = 0; i < 6; ++i) append(d, recordName(i), std::string(size_t(700 + i), char('a' + i)), "e");
    ASSERT_EQ(d4go(d, 2), 0);
    ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), ""), 0);
    ASSERT_EQ(d4flush(d), 0);
    const std::string table = readAll(dir.file("people.dbf"));
    const std::string memo = memoBytes();
    int failures = 0;
    for (int at = 1; at < 100; ++at) {
        // The at-th write from here fails as a full disk would.
        file4injectWriteFailure(at);
        const int rc = d4memoPack(d);
        file4injectWriteFailure(-1);
        if (rc == 0) break;  // fewer writes than that: every write point has been tried
        ++failures;
        EXPECT_EQ(rc, -1) << at;
        cb.errorCode = 0;
        d4unlockAll(d);
        EXPECT_EQ(code4cacheRunning(&cb) != 0, cached) << "failure at write " << at;
        EXPECT_EQ(readAll(dir.file("people.dbf")), table) << "failure at write " << at;
        EXPECT_EQ(memoBytes(), memo) << "failure at write " << at;
        EXPECT_EQ(dir.entries(), 2u) << "no temporary file left, failure at write " << at;
    }
    EXPECT_GT(failures, 10);  // entries, records and the replacement were all tried
    EXPECT_EQ(code4cacheRunning(&cb) != 0, cached);
    EXPECT_LT(memoBytes().size(), memo.size());
    ASSERT_EQ(d4go(d, 1), 0);
    EXPECT_EQ(reference(d), "0000000001");  // the last run packed
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(memoOf(d, i + 1) == (i == 1 ? "" : std::string(size_t(700 + i), char('a' + i)))) << i;
}

INSTANTIATE_TEST_SUITE_P(ExclusiveOrSharedWithOrWithoutCache, PackFailure,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(MemoTest, MemoFieldStates) {
    DATA4* d = create();
    ASSERT_NE(d, nullptr);
    append(d, "A", "alpha");
    FIELD4* notes = d4fieldByName(d, "NOTES");
    FIELD4* name = d4fieldByName(d, "NAME");
    ASSERT_EQ(d4go(d, 1), 0);
    EXPECT_EQ(f4memoLen(notes), 5u);
    EXPECT_STREQ(f4memoStr(notes), "alpha");
    f4memoFree(notes);
    EXPECT_STREQ(f4memoStr(notes), "alpha");  // loaded again
    ASSERT_EQ(f4memoSetLen(notes, 3), 0);
    EXPECT_STREQ(f4memoStr(notes), "alp");
    EXPECT_EQ(d4changed(d, -1), 1);
    f4memoReset(notes);  // drops the unsaved change
    EXPECT_STREQ(f4memoStr(notes), "alpha");
    // A record without contents reads as empty text, not as the record read before it.
    append(d, "B", "");
    ASSERT_EQ(d4go(d, 1), 0);
    EXPECT_STREQ(f4memoStr(notes), "alpha");
    ASSERT_EQ(d4go(d, 2), 0);
    EXPECT_EQ(f4memoLen(notes), 0u);
    EXPECT_STREQ(f4memoStr(notes), "");
    ASSERT_EQ(d4go(d, 1), 0);
    // Plain fields fall back to the field routines.
    EXPECT_EQ(f4memoAssign(name, "Bob"), 0);
    EXPECT_EQ(f4memoLen(name), 10u);
    EXPECT_EQ(std::string(f4memoPtr(name), 10), "Bob       ");
}

}  // namespace
