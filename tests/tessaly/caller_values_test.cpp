// The caller form's key and notes file, read and written without the form.
#include "tessaly/caller_values.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/registry.h"

using platform::RegNode;
using tessaly::CallerSave;
using tessaly::CallerValues;
using tessaly::CallerWritten;

namespace {

// Prefix of the registry path; each caller's key is named by its number, for example the key
// ending in "Callers\\123".
constexpr const char* kCallers = "SOFTWARE\\ORVELIN\\Callers\\";

// One raw Reject DWORD, together with the fax flag, time window and action item that
// readCallerValues should derive from it.
struct RejectCase {
    std::uint32_t reject;
    bool fax;
    QTime from, to;
    int action;
};

// The cases trace this layout. Bit 31 is the fax flag and bits 28 to 30 the mode, which becomes
// the action. The low 16 bits hold the start as decimal hhmm and bits 16 up hold the end. For
// example, 0x80000000 | 1<<28 | 2230 | 600<<16 reads as fax, action 1, 22:30 to 06:00.
TEST(CallerValues, RejectGivesRuleWindowAndFax) {
    const RejectCase cases[] = {
        {0, false, QTime(0, 0), QTime(0, 0), 0},
        {0x80000000u | 1u << 28 | 2230 | 600u << 16, true, QTime(22, 30), QTime(6, 0), 1},
        {5u << 28 | 2359 | 2359u << 16, false, QTime(23, 59), QTime(23, 59), 5},
        // Above 2359 a time reads as 0; the modes 6 and 7 select no action.
        {6u << 28 | 2400 | 1200u << 16, false, QTime(0, 0), QTime(12, 0), -1},
        {0x80000000u | 7u << 28 | 2400u << 16, true, QTime(0, 0), QTime(0, 0), -1},
    };
    for (const RejectCase& c : cases) {
        // A fresh key for each case, so no value set for one case leaks into the next.
        RegNode key;
        key.setDword("Reject", c.reject);
        const CallerValues v = tessaly::readCallerValues(key);
        SCOPED_TRACE(c.reject);
        EXPECT_EQ(v.rejectFax, c.fax);
        EXPECT_EQ(v.from, c.from);
        EXPECT_EQ(v.to, c.to);
        EXPECT_EQ(v.action, c.action);
    }
}

// A LaunchLine byte with a single bit set selects the bit's index plus one, so 1 gives 1 and 128
// gives 8. A missing byte or 0 gives 0. Any other byte, such as 3, 5 or 255, gives item 11.
TEST(CallerValues, LaunchLineAndCipSelectTheirItems) {
    // std::nullopt: the value is missing.
    const std::pair<std::optional<std::uint8_t>, int> lines[] = {
        {std::nullopt, 0}, {0, 0},  {1, 1},  {2, 2},    {4, 3},  {8, 4},  {16, 5},
        {32, 6},           {64, 7}, {128, 8}, {255, 11}, {3, 11}, {5, 11},
    };
    for (const auto& [byte, item] : lines) {
        RegNode key;
        if (byte) key.setBinary("LaunchLine", std::vector<std::uint8_t>{*byte});
        EXPECT_EQ(tessaly::readCallerValues(key).line, item) << int(byte.value_or(0));
    }
    // A missing LaunchCIP or 0xFFFFFFFF gives 0. Each of five exact masks selects items 1 to 5.
    // Any other value, such as 0x12345, falls back to 0.
    const std::pair<std::optional<std::uint32_t>, int> services[] = {
        {std::nullopt, 0}, {0xFFFFFFFFu, 0}, {0x10012, 1}, {0x20010, 2},
        {4, 3},            {0x100, 4},       {0x40000, 5}, {0x12345, 0},
    };
    for (const auto& [cip, item] : services) {
        RegNode key;
        if (cip) key.setDword("LaunchCIP", *cip);
        EXPECT_EQ(tessaly::readCallerValues(key).service, item) << cip.value_or(0);
    }
}

// PersonalMsg may be stored either as a one-byte binary or as a DWORD. A non-zero value checks the
// box. A missing value, a zero or a string leaves it unchecked.
TEST(CallerValues, PersonalGreetingIsAByteOrADword) {
    struct Case {
        const char* what;
        void (*set)(RegNode&);
        bool checked;
    };
    const Case cases[] = {
        {"missing", [](RegNode&) {}, false},
        {"byte 1", [](RegNode& k) { k.setBinary("PersonalMsg", std::vector<std::uint8_t>{1}); }, true},
        {"byte 0", [](RegNode& k) { k.setBinary("PersonalMsg", std::vector<std::uint8_t>{0}); }, false},
        {"DWORD 1", [](RegNode& k) { k.setDword("PersonalMsg", 1); }, true},
        {"DWORD 0", [](RegNode& k) { k.setDword("PersonalMsg", 0); }, false},
        // Any other data reads as a DWORD; text is unreadable.
        {"text", [](RegNode& k) { k.setString("PersonalMsg", "on"); }, false},
    };
    for (const Case& c : cases) {
        RegNode key;
        c.set(key);
        EXPECT_EQ(tessaly::readCallerValues(key).personalVoice, c.checked) << c.what;
    }
}

// Name is cut to 49 characters and Cellular to 25. A missing text such as EMail reads as an empty
// string.
TEST(CallerValues, TextsAreCutToTheFields) {
    RegNode key;
    key.setString("Name", std::string(60, 'n'));
    key.setString("Cellular", std::string(30, '1'));
    key.setString("LaunchAtClear", "run");
    const CallerValues v = tessaly::readCallerValues(key);
    EXPECT_EQ(v.texts[tessaly::TextName], std::string(49, 'n'));
    EXPECT_EQ(v.texts[tessaly::TextCellular], std::string(25, '1'));
    EXPECT_EQ(v.texts[tessaly::TextLaunchAtClear], "run");
    EXPECT_EQ(v.texts[tessaly::TextEMail], "");
}

// A save of an unchanged number onto its own key.
CallerSave plainSave(const std::string& number) {
    // Setting the initial number equal to the number makes the save keep its own key, with no
    // rename.
    CallerSave s;
    s.number = number;
    s.initialNumber = number;
    return s;
}

// The caller "123" as a save of `values` onto its own, new key writes it.
RegNode savedCaller(const CallerValues& values) {
    // An empty root means the caller's key does not exist yet. A failed write returns an empty
    // node, so the lookups below simply miss instead of dereferencing null.
    RegNode root;
    CallerSave s = plainSave("123");
    s.values = values;
    CallerWritten w;
    EXPECT_TRUE(tessaly::writeCaller(root, s, w).ok());
    RegNode* key = root.subkey(std::string(kCallers) + "123");
    return key ? std::move(*key) : RegNode();
}

// Writing mirrors reading. Line item n from 1 to 8 becomes the byte 1 << (n - 1). Items 9 to 11
// and -1 become 255. Service items 0 and -1 become 0xFFFFFFFF, and action -1 is written as mode 7.
TEST(CallerValues, LaunchLineServiceAndRuleAreWrittenByItem) {
    const std::pair<int, std::uint8_t> lines[] = {
        {0, 0},    {1, 1},    {2, 2},    {3, 4},    {4, 8},    {5, 16},  {6, 32},
        {7, 64},   {8, 128},  {9, 255},  {10, 255}, {11, 255}, {-1, 255},
    };
    for (const auto& [item, byte] : lines) {
        CallerValues v;
        v.line = item;
        EXPECT_EQ(savedCaller(v).binary("LaunchLine", 1), std::vector<std::uint8_t>{byte}) << item;
    }
    const std::pair<int, std::uint32_t> services[] = {
        {0, 0xFFFFFFFFu}, {1, 0x10012}, {2, 0x20010}, {3, 4}, {4, 0x100}, {5, 0x40000}, {-1, 0xFFFFFFFFu},
    };
    for (const auto& [item, cip] : services) {
        CallerValues v;
        v.service = item;
        EXPECT_EQ(savedCaller(v).dword("LaunchCIP"), cip) << item;
    }
    struct Rule {
        bool fax;
        QTime from, to;
        int action;
        std::uint32_t reject;
    };
    const Rule rules[] = {
        {true, QTime(22, 30), QTime(6, 0), 2, 0x80000000u | 2u << 28 | 2230 | 600u << 16},
        // No action selected: mode 7.
        {false, QTime(8, 5), QTime(17, 0), -1, 7u << 28 | 805 | 1700u << 16},
    };
    for (const auto& [fax, from, to, action, reject] : rules) {
        CallerValues v;
        v.rejectFax = fax;
        v.from = from;
        v.to = to;
        v.action = action;
        EXPECT_EQ(savedCaller(v).dword("Reject"), reject) << reject;
    }
}

// The key exists and the number is unchanged, so only the texts flagged in modified are written.
// EMail has a new value but no flag, so it keeps the old one. No untouched value, such as
// AtCallParam, is created.
TEST(CallerValues, OnlyEditedTextsAreWrittenToAnUnchangedKey) {
    RegNode root;
    RegNode* key = root.createSubkey(std::string(kCallers) + "123");
    key->setString("Name", "Old");
    key->setString("EMail", "old@example.org");
    CallerSave s = plainSave("123");
    s.values.texts[tessaly::TextName] = "New";
    s.values.texts[tessaly::TextEMail] = "new@example.org";
    s.modified[tessaly::TextName] = true;
    CallerWritten w;
    ASSERT_TRUE(tessaly::writeCaller(root, s, w).ok());
    EXPECT_TRUE(w.targetExisted);
    EXPECT_FALSE(w.writeAll);
    key = root.subkey(std::string(kCallers) + "123");
    EXPECT_EQ(key->string("Name"), "New");
    EXPECT_EQ(key->string("EMail"), "old@example.org");
    EXPECT_EQ(key->value("AtCallParam"), nullptr);
}

// A changed number moves the caller from 111 to 222, and the old key is removed. Because 222 did
// not exist, every value is written, and unedited texts such as AtClearParam come out empty.
TEST(CallerValues, RenameWritesTheNewKeyAndDropsTheOld) {
    RegNode root;
    root.createSubkey(std::string(kCallers) + "111")->setString("Name", "Old");
    CallerSave s = plainSave("222");
    s.initialNumber = "111";
    s.changed = true;
    s.values.texts[tessaly::TextName] = "Renamed";
    CallerWritten w;
    ASSERT_TRUE(tessaly::writeCaller(root, s, w).ok());
    EXPECT_FALSE(w.targetExisted);
    EXPECT_TRUE(w.writeAll);
    EXPECT_EQ(root.subkey(std::string(kCallers) + "111"), nullptr);
    const RegNode* renamed = root.subkey(std::string(kCallers) + "222");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->string("Name"), "Renamed");
    EXPECT_EQ(renamed->string("AtClearParam"), "");
}

// The form had loaded 0170 or 0160 as the cellular number and now saves 0171. Key 0170 holds other
// values, so only its Link is removed. Key 0160 held nothing but the Link, so the whole key goes.
// The new number 0171 gets the Link back to 123.
TEST(CallerValues, AnOldCellularLinkLosesOnlyItsLink) {
    RegNode root;
    RegNode* shared = root.createSubkey(std::string(kCallers) + "0170");
    shared->setString("Name", "Someone else");
    shared->setString("Link", "123");
    root.createSubkey(std::string(kCallers) + "0160")->setString("Link", "123");
    for (const char* loaded : {"0170", "0160"}) {
        CallerSave s = plainSave("123");
        s.loadedCellular = loaded;
        s.cellular = "0171";
        s.modified[tessaly::TextCellular] = true;
        CallerWritten w;
        ASSERT_TRUE(tessaly::writeCaller(root, s, w).ok());
    }
    shared = root.subkey(std::string(kCallers) + "0170");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->string("Name"), "Someone else");
    EXPECT_EQ(shared->value("Link"), nullptr);
    EXPECT_EQ(root.subkey(std::string(kCallers) + "0160"), nullptr);
    EXPECT_EQ(root.subkey(std::string(kCallers) + "0171")->string("Link"), "123");
}

class CallerNotes : public ::testing::Test {
  protected:
    // Each test gets its own folder, named by process id and test name, and it is cleared before
    // and after the test.
    void SetUp() override {
        const char* tmp = std::getenv("ORVELIN_TEST_TMP");
        dir_ = std::string(tmp ? tmp : "/tmp") + "/caller-notes-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(CallerNotes, WrittenUnderTheFileKeyAndReadBack) {
    // The caller "0123?" gets the file Notes/0123_.rtf, with the '?' written as '_'. notesFile
    // yields the same path that the write used.
    ASSERT_TRUE(tessaly::writeNotesFile(dir_, "0123?", "{\\rtf1 hello}"));
    const std::string path = dir_ + "Notes/0123_.rtf";
    EXPECT_EQ(tessaly::notesFile(dir_, "0123?"), path);
    std::string bytes;
    EXPECT_EQ(tessaly::readNotesFile(path, bytes), tessaly::NotesRead::Read);
    EXPECT_EQ(bytes, "{\\rtf1 hello}");
}

TEST_F(CallerNotes, FilesTheFormCannotShowAreTold) {
    std::filesystem::create_directories(dir_ + "folder.rtf");
    // Writing one byte creates the file, and resize_file then pads it to the size: 4 << 20 is
    // 4194304 bytes.
    std::ofstream(dir_ + "large.rtf").put('x');
    std::filesystem::resize_file(dir_ + "large.rtf", (4u << 20) + 1);
    std::ofstream(dir_ + "limit.rtf").put('x');
    std::filesystem::resize_file(dir_ + "limit.rtf", 4u << 20);
    // A missing path reports Missing. A directory, or a file one byte over 4 MiB, reports
    // Unreadable. A file of exactly 4 MiB still reads.
    const std::pair<const char*, tessaly::NotesRead> cases[] = {
        {"missing.rtf", tessaly::NotesRead::Missing},
        {"folder.rtf", tessaly::NotesRead::Unreadable},
        {"large.rtf", tessaly::NotesRead::Unreadable},
        {"limit.rtf", tessaly::NotesRead::Read},
    };
    for (const auto& [name, read] : cases) {
        std::string bytes;
        EXPECT_EQ(tessaly::readNotesFile(dir_ + name, bytes), read) << name;
    }
}

}  // namespace
