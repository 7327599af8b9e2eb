// The registry hive: format, names, typed reads, access rules and refusal of bad files.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.h"

using namespace platform;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// A key path below the HKEY_LOCAL_MACHINE root; each "\\" in the literal is one backslash, the
// separator between key names.
constexpr const char* kKey = "SOFTWARE\\ORVELIN";

// Lets tests write byte lists as plain ints; each value is narrowed to uint8_t, so anything above
// 255 would wrap.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// The expected text shows the layout: the version header, then one section per key in tree order,
// with the intermediate SOFTWARE key written even though it holds no values, and a blank line
// closing each section.
TEST(RegistryFormat, WritesTheExportFormat) {
    RegNode root;
    // Parsing an empty string succeeds and leaves an empty root, which is how a tree is started
    // from nothing here.
    ASSERT_TRUE(parseHive("", root).ok());
    RegNode* k = root.createSubkey(kKey);
    ASSERT_NE(k, nullptr);
    k->setDword("Options", 0x1e);
    k->setString("Auth", "a\"b\\c");
    k->setBinary("Strip", bytes({3, 4, 5}));
    // createSubkey makes every missing key along the path and returns the last one, so a value can
    // be set in the same expression; the empty value name is the default value, written as @.
    root.createSubkey("SOFTWARE\\ORVELIN\\MSN")->setString("", "x");
    // Dwords are written as eight lower-case hex digits, strings with their quotes and backslashes
    // escaped, and binary data as comma-separated hex bytes.
    EXPECT_EQ(serializeHive(root),
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN]\n"
              "\"Options\"=dword:0000001e\n"
              "\"Auth\"=\"a\\\"b\\\\c\"\n"
              "\"Strip\"=hex:03,04,05\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN\\MSN]\n"
              "@=\"x\"\n"
              "\n");
}

TEST(RegistryFormat, ReadsHandWrittenFiles) {
    // BOM, CRLF, comments, indentation, continuation lines, upper-case hex, implicit
    // parent keys, a repeated key section and a value type we do not interpret.
    const std::string text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; settings made by hand\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN\\MSN\\Numbers]\r\n"
        "\"MSN1\"=\"12345\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN]\r\n"
        "  \"Options\" = dword:1E\r\n"
        "\"Long\"=hex:01,02,\\\r\n"
        "  03,04,\\\r\n"
        "  FF\r\n"
        "\"Multi\"=hex(7):41,00,00,00\r\n"
        "\"Empty\"=hex:\r\n"
        "\"Short\"=hex(4):2a,00\r\n"
        "[hkey_local_machine\\software\\orvelin]\r\n"
        "\"Options\"=dword:0000001f\r\n";
    RegNode root;
    RegResult r = parseHive(text, root);
    ASSERT_TRUE(r.ok()) << r.message;
    const RegNode* k = root.subkey(kKey);
    ASSERT_NE(k, nullptr);
    // Both sections, spelt in different case, name the same key and merge into one node; where a
    // value appears twice, the later line wins.
    EXPECT_EQ(k->readDword("Options", 0), 0x1fu);  // the later section wins
    // The lines ending in a backslash join into one list of five bytes; the last argument is the
    // size the caller accepts.
    EXPECT_EQ(k->readBinary("Long", {}, 5), bytes({1, 2, 3, 4, 0xff}));
    ASSERT_NE(k->value("Multi"), nullptr);
    // A hex(n) type that the reader does not interpret keeps its number and raw bytes, so it can
    // be written back.
    EXPECT_EQ(k->value("Multi")->type, static_cast<RegType>(7));
    EXPECT_EQ(k->value("Multi")->data, bytes({0x41, 0, 0, 0}));
    // "hex:" with no digits is an empty binary value, not an error.
    EXPECT_EQ(k->binary("Empty", 0), std::vector<uint8_t>{});
    // One mistyped value costs that value only, not the whole hive.
    EXPECT_EQ(k->readDword("Short", 7), 7u);
    // The Numbers section came before any section for its parents, which were created for it.
    EXPECT_EQ(root.subkey("SOFTWARE\\ORVELIN\\MSN\\Numbers")->readString("MSN1", ""), "12345");
    // What we read we write back so that it reads the same.
    RegNode again;
    ASSERT_TRUE(parseHive(serializeHive(root), again).ok());
    // A second write of what the first write produced gives the same text byte for byte.
    EXPECT_EQ(serializeHive(again), serializeHive(root));
    EXPECT_EQ(again.subkey(kKey)->value("Multi")->type, static_cast<RegType>(7));
}

TEST(RegistryFormat, RoundTripsAwkwardValues) {
    TempDir dir;
    // Hive ties a tree to one file: update loads it, runs the callback and writes the result back,
    // while load only reads.
    Hive hive(dir.file("orvelin.reg"));
    std::vector<uint8_t> allBytes;
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<uint8_t>(i));
    // Quotes, backslashes, shell text, a tab, brackets, '=', '@' and CR/LF all have to survive the
    // escaping.
    const std::string tricky = "say \"hi\" C:\\dir\\ $(rm -rf x) \t;[x]=@\n\r\nend";
    const std::string utf8 =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x93\x9E";
    // The explicit length keeps the NUL in the middle.
    const std::string withNul("a\0b", 3);
    RegResult r = hive.update([&](RegNode& root) {
        RegNode* k = root.createSubkey("SOFTWARE\\ORVELIN\\Callers\\+49 (30) \"x\"");
        // Using the same text as a value name checks that names are escaped like data.
        k->setString(tricky, tricky);  // names take the same escapes
        k->setString("utf8", utf8);
        // setValue stores the raw bytes and type directly, so the embedded NUL reaches the file.
        k->setValue(
            "nul", RegValue{RegType::String, std::vector<uint8_t>(withNul.begin(), withNul.end())});
        k->setString("empty", "");
        k->setBinary("all", allBytes);
        k->setDword("max", 0xffffffffu);
        k->setString("", "default");
        // A Qword, read by no typed reader here, must still come back with its type and eight
        // bytes.
        k->setValue("other", RegValue{RegType::Qword, bytes({1, 2, 3, 4, 5, 6, 7, 8})});
    });
    ASSERT_TRUE(r.ok()) << r.message;

    RegNode root;
    r = hive.load(root);
    ASSERT_TRUE(r.ok()) << r.message;
    const RegNode* k = root.subkey("SOFTWARE\\ORVELIN\\Callers\\+49 (30) \"x\"");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->readString(tricky, ""), tricky);
    EXPECT_EQ(k->readString("utf8", ""), utf8);
    EXPECT_EQ(k->value("nul")->data.size(), 3u);
    // The stored value keeps all three bytes, but readString stops at the first NUL.
    EXPECT_EQ(k->readString("nul", "?"), "a");  // readers see a C string
    EXPECT_EQ(k->readString("empty", "?"), "");
    EXPECT_EQ(k->readBinary("all", {}, 256), allBytes);
    EXPECT_EQ(k->readDword("max", 0), 0xffffffffu);
    EXPECT_EQ(k->readString("", ""), "default");
    EXPECT_EQ(k->value("other")->type, RegType::Qword);
    EXPECT_EQ(k->value("other")->data, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // valueNames keeps the order in which values were first set, the default value included,
    // whereas subkey names come back sorted.
    EXPECT_EQ(k->valueNames(), (std::vector<std::string>{tricky, "utf8", "nul", "empty", "all",
                                                         "max", "", "other"}));
}

TEST(RegistryNames, CaseInsensitiveWithCaseKept) {
    RegNode root;
    RegNode* k = root.createSubkey("SOFTWARE\\Orvelin");
    k->setDword("Options", 1);
    // Setting under another case replaces the value yet keeps the spelling it was first given.
    k->setDword("OPTIONS", 2);  // the same value
    EXPECT_EQ(k->valueNames(), std::vector<std::string>{"Options"});
    EXPECT_EQ(k->readDword("oPtIoNs", 0), 2u);
    // createSubkey on an existing key returns that same node rather than a second one.
    EXPECT_EQ(root.createSubkey("software\\ORVELIN"), k);
    EXPECT_EQ(root.subkey("SOFTWARE")->subkeyNames(), std::vector<std::string>{"Orvelin"});
    EXPECT_TRUE(k->deleteValue("options"));
    EXPECT_EQ(k->value("Options"), nullptr);
    // deleteValue returns false when no value of that name is left.
    EXPECT_FALSE(k->deleteValue("options"));
    // Only ASCII letters fold: other bytes must match exactly.
    k->setDword("\xC3\x84", 1);
    EXPECT_EQ(k->value("\xC3\xA4"), nullptr);
    // The rule as others compare names by it: the same answer as the tree's look-up.
    const struct {
        const char* a;
        const char* b;
    } pairs[] = {{"Unknown", "UNKNOWN"}, {"Callers", "callers"}, {"0301", "0301"},
                 {"\xC3\x84", "\xC3\xA4"}, {"Unlisted", "Unlisted "}, {"abc", "abd"}, {"[", "{"}};
    // Each pair gets a fresh tree holding only a, and sameKeyName must agree with whether a lookup
    // of b finds it; "[" and "{" also differ by 0x20, and a trailing space counts.
    for (const auto& p : pairs) {
        RegNode names;
        names.createSubkey(p.a);
        EXPECT_EQ(sameKeyName(p.a, p.b), names.subkey(p.b) != nullptr) << p.a << " / " << p.b;
    }
    EXPECT_TRUE(sameKeyName("Restricted", "rESTRICTED"));
    EXPECT_FALSE(sameKeyName("Restricted", "Restricte"));
}

TEST(RegistryNames, SubkeysAreListedSorted) {
    TempDir dir;
    Hive hive(dir.file("orvelin.reg"));
    // Handles from createKey and openKey test false on failure.
    auto callers = hive.createKey("SOFTWARE\\ORVELIN\\Callers");
    ASSERT_TRUE(callers);
    for (const char* name : {"b", "Unlisted", "A", "030123", "c", "B2", "Restricted", "unknown"})
        ASSERT_TRUE(callers->createSubkey(name));
    // The order compares names with case folded: digits come first, "b" before "B2", and "unknown"
    // before "Unlisted" because 'k' comes before 'l'.
    const std::vector<std::string> sorted{"030123", "A",          "b",       "B2",
                                          "c",      "Restricted", "unknown", "Unlisted"};
    // refresh reloads this handle's view from the file before the names are compared.
    ASSERT_TRUE(callers->refresh().ok());
    EXPECT_EQ(callers->subkeyNames(), sorted);
    // The path given to openKey is matched without regard to case, like names within a key.
    auto again = hive.openKey("software\\orvelin\\callers", RegAccess::Read);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->subkeyNames(), sorted);
    RegNode scratch;
    // A control byte in a name is refused: a null pointer from a bare node, an empty result from a
    // handle.
    EXPECT_EQ(scratch.createSubkey("bad\x01name"), nullptr);
    EXPECT_EQ(callers->createSubkey("bad\x01name").has_value(), false);
}

TEST(RegistryKeys, DeleteRefusedWhileSubkeysExist) {
    TempDir dir;
    Hive hive(dir.file("orvelin.reg"));
    ASSERT_TRUE(hive.createKey("SOFTWARE\\ORVELIN\\Callers\\123"));
    auto key = hive.openKey("SOFTWARE\\ORVELIN", RegAccess::Full);
    ASSERT_TRUE(key);
    const std::string before = readFile(hive.path());
    // A key with subkeys cannot be deleted: the result is HasSubkeys, and the file is not
    // rewritten.
    EXPECT_EQ(key->deleteSubkey("Callers").status, RegStatus::HasSubkeys);
    EXPECT_EQ(readFile(hive.path()), before);
    // A missing last name and a missing middle name both give NotFound.
    EXPECT_EQ(key->deleteSubkey("Callers\\999").status, RegStatus::NotFound);
    EXPECT_EQ(key->deleteSubkey("Missing\\999").status, RegStatus::NotFound);
    // Paths are relative to the handle and matched without case; once 123 is gone, Callers has no
    // subkeys and may go.
    EXPECT_TRUE(key->deleteSubkey("callers\\123").ok());
    EXPECT_TRUE(key->deleteSubkey("Callers").ok());
    EXPECT_EQ(key->node().subkey("Callers"), nullptr);
    EXPECT_FALSE(hive.openKey("SOFTWARE\\ORVELIN\\Callers", RegAccess::Read));
    // A key deleted behind an open handle: its changes report NotFound, nothing is recreated.
    auto msn = hive.createKey("SOFTWARE\\ORVELIN\\MSN");
    ASSERT_TRUE(msn);
    ASSERT_TRUE(key->deleteSubkey("MSN").ok());
    // The msn handle outlives its key, and a change through it gives NotFound instead of creating
    // the key anew.
    EXPECT_EQ(msn->setDword("x", 1).status, RegStatus::NotFound);
    EXPECT_FALSE(hive.openKey("SOFTWARE\\ORVELIN\\MSN", RegAccess::Read));
}

TEST(RegistryValues, TypedReadsGiveTheDefaultForWrongTypeOrSize) {
    RegNode k;
    k.setString("HostPort", "1");
    k.setBinary("Bin4", bytes({0x78, 0x56, 0x34, 0x12}));
    k.setBinary("Bin3", bytes({1, 2, 3}));
    k.setBinary("Bin5", bytes({1, 2, 3, 4, 5}));
    k.setDword("Dword", 7);
    k.setString("Pass1", "secret");
    k.setValue("Expand", RegValue{RegType::ExpandString, bytes({'%', 'X', '%'})});

    // The string "1" is not converted: its byte 0x31 is 49, and neither that nor 1 is returned,
    // only the default.
    EXPECT_EQ(k.readDword("HostPort", 10001), 10001u);  // not 49
    // A four-byte binary is read as a little-endian dword: 78 56 34 12 gives 0x12345678.
    EXPECT_EQ(k.readDword("Bin4", 0), 0x12345678u);
    // Binary values of three or five bytes are not dwords, so the default is returned.
    EXPECT_EQ(k.readDword("Bin3", 9), 9u);
    EXPECT_EQ(k.readDword("Bin5", 9), 9u);
    EXPECT_EQ(k.readDword("Missing", 9), 9u);
    // dword() and string() give an empty result where the typed read would use its default.
    EXPECT_FALSE(k.dword("Pass1"));

    // The last argument counts characters without a terminator: "secret" has six, so a limit of
    // six takes it, while five returns the whole default rather than a cut string.
    EXPECT_EQ(k.readString("Pass1", "none", 63), "secret");
    EXPECT_EQ(k.readString("Pass1", "none", 6), "secret");
    EXPECT_EQ(k.readString("Pass1", "none", 5), "none");  // too long for the caller
    EXPECT_EQ(k.readString("Dword", "none"), "none");
    // An expand string reads as a string, with %X% left as it is.
    EXPECT_EQ(k.readString("Expand", "none"), "%X%");
    EXPECT_FALSE(k.string("Missing"));

    EXPECT_EQ(k.readBinary("Bin3", bytes({9}), 3), bytes({1, 2, 3}));
    // A value longer than the size the caller accepts gives the default: three bytes against two,
    // five against two.
    EXPECT_EQ(k.readBinary("Bin3", bytes({9}), 2), bytes({9}));  // "Strip" must be exactly 3 bytes
    EXPECT_EQ(k.readBinary("Bin5", bytes({9}), 2), bytes({9}));
    EXPECT_EQ(k.readBinary("Pass1", bytes({9}), 6), bytes({9}));
    // A dword read as binary gives its four bytes, least significant first.
    EXPECT_EQ(k.readBinary("Dword", {}, 4), bytes({7, 0, 0, 0}));
}

TEST(RegistryAccess, ReadKeysCannotWriteAndMissingHivesAreEmpty) {
    TempDir dir;
    Hive hive(dir.file("orvelin.reg"));
    RegResult err;
    // With no file yet, opening for reading fails with NotFound, while load succeeds with an empty
    // tree.
    EXPECT_FALSE(hive.openKey(kKey, RegAccess::Read, &err));
    EXPECT_EQ(err.status, RegStatus::NotFound);
    RegNode root;
    EXPECT_TRUE(hive.load(root).ok());
    EXPECT_FALSE(root.hasSubkeys());

    // createKey creates the file along with the key.
    auto created = hive.createKey(kKey, &err);
    ASSERT_TRUE(created) << err.message;
    EXPECT_TRUE(created->setDword("Options", 4).ok());
    EXPECT_EQ(created->readDword("Options", 0), 4u);  // the handle sees its own change

    auto reader = hive.openKey(kKey, RegAccess::Read);
    ASSERT_TRUE(reader);
    // A Read handle refuses every change with AccessDenied, for values and subkeys alike.
    EXPECT_EQ(reader->setDword("Options", 5).status, RegStatus::AccessDenied);
    EXPECT_FALSE(reader->createSubkey("MSN", &err));
    EXPECT_EQ(err.status, RegStatus::AccessDenied);
    EXPECT_EQ(hive.openKey(kKey, RegAccess::Read)->readDword("Options", 0), 4u);

    // A handle reads the state it was opened with until it refreshes.
    ASSERT_TRUE(created->setDword("Options", 6).ok());
    // A handle keeps the tree it was opened with, so another handle's write is seen only after
    // refresh.
    EXPECT_EQ(reader->readDword("Options", 0), 4u);
    ASSERT_TRUE(reader->refresh().ok());
    EXPECT_EQ(reader->readDword("Options", 0), 6u);

    // Several values in one transaction, and one abandoned.
    ASSERT_TRUE(created
                    ->update([](RegNode& k) {
                        // Both changes are made to the key's node inside one update and written
                        // together: 0x06 | 0x20 is 0x26.
                        k.setDword("Options", k.readDword("Options", 0) | 0x20);
                        k.setString("SayWhat", "Call from");
                    })
                    .ok());
    EXPECT_EQ(created->readDword("Options", 0), 0x26u);
    const std::string before = readFile(hive.path());
    // A callback that returns a failed RegResult abandons the whole update: its status comes back
    // and the file keeps its bytes.
    RegResult abandoned = created->update([](RegNode& k) -> RegResult {
        k.setDword("Options", 0);
        return {RegStatus::InvalidName, "changed my mind"};
    });
    EXPECT_EQ(abandoned.status, RegStatus::InvalidName);
    EXPECT_EQ(readFile(hive.path()), before);

    struct stat st {};
    ASSERT_EQ(stat(hive.path().c_str(), &st), 0);
    // The hive and its lock file are both created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the hive holds passwords";
    ASSERT_EQ(stat((hive.path() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RegistryAccess, ReadOnlyHiveRefusesFullAccess) {
    TempDir dir;
    Hive hive(dir.file("orvelin.reg"));
    ASSERT_TRUE(hive.createKey(kKey));
    ASSERT_TRUE(hive.openKey(kKey, RegAccess::Full)->setDword("Options", 3).ok());
    // With the file made read-only, Full access, createKey, update and checkWritable all give
    // AccessDenied, the first with "read-only" in its message, while reading still works.
    ASSERT_EQ(chmod(hive.path().c_str(), 0444), 0);
    const std::string before = readFile(hive.path());

    RegResult err;
    EXPECT_FALSE(hive.openKey(kKey, RegAccess::Full, &err));
    EXPECT_EQ(err.status, RegStatus::AccessDenied);
    EXPECT_NE(err.message.find("read-only"), std::string::npos) << err.message;
    EXPECT_FALSE(hive.createKey("SOFTWARE\\ORVELIN\\MSN", &err));
    EXPECT_EQ(err.status, RegStatus::AccessDenied);
    EXPECT_EQ(hive.update([](RegNode& r) { r.createSubkey("X"); }).status, RegStatus::AccessDenied);
    EXPECT_EQ(hive.checkWritable().status, RegStatus::AccessDenied);

    auto reader = hive.openKey(kKey, RegAccess::Read, &err);
    ASSERT_TRUE(reader) << err.message;
    EXPECT_EQ(reader->readDword("Options", 0), 3u);
    EXPECT_EQ(readFile(hive.path()), before);
}

TEST(RegistryAccess, MalformedHiveIsNeverWritten) {
    // Each text is broken in one way: a missing or different header, a value before any key,
    // another root, deletion syntax, an unknown escape, an unclosed quote or bracket, a nine-digit
    // dword, a non-hex byte, a continuation with nothing after it, a line that is no entry, UTF-16
    // text, or a file cut mid-value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"},
        {"other header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"},
        {"value before key", "Windows Registry Editor Version 5.00\n\"a\"=dword:1\n"},
        {"other root", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\SOFTWARE]\n"},
        {"deletion", "Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\SOFTWARE]\n"},
        {"value deletion",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=-\n"},
        {"bad escape",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"C:\\dir\"\n"},
        {"open quote",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"abc\n"},
        {"long dword",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=dword:123456789\n"},
        {"bad hex",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex:01,zz\n"},
        {"cut continuation",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex:01,\\\n"},
        {"unclosed key", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S\n"},
        {"garbage", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\nOptions=1\n"},
        {"utf-16", std::string("\xFF\xFEW\0i\0", 6)},
        {"torn",
         "Windows Registry Editor Version "
         "5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN]\n\"Options\"=dwo"},
    };
    // Each case gets its own directory, so no file carries over.
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        Hive hive(dir.file("orvelin.reg"));
        writeFile(hive.path(), text);
        RegResult err;
        // Reading fails with Malformed, and the message names both the file and a line.
        EXPECT_FALSE(hive.openKey("SOFTWARE", RegAccess::Read, &err));
        EXPECT_EQ(err.status, RegStatus::Malformed);
        EXPECT_NE(err.message.find(hive.path()), std::string::npos) << err.message;
        EXPECT_NE(err.message.find("line "), std::string::npos) << err.message;
        RegNode root;
        EXPECT_EQ(hive.load(root).status, RegStatus::Malformed);
        // As well as reporting Malformed, load leaves the root empty.
        EXPECT_FALSE(root.hasSubkeys()) << "a malformed hive reads as empty";
        // Even full access to the root key is refused, so nothing can write over the damaged text.
        EXPECT_FALSE(hive.openKey("", RegAccess::Full));
        EXPECT_FALSE(hive.createKey(kKey, &err));
        EXPECT_EQ(err.status, RegStatus::Malformed);
        EXPECT_EQ(hive.update([](RegNode& r) { r.createSubkey("X"); }).status,
                  RegStatus::Malformed);
        EXPECT_EQ(readFile(hive.path()), text) << "the file must be kept byte for byte";
    }
}

TEST(RegistryAccess, FailedWriteKeepsTheOldHive) {
    TempDir dir;
    Hive hive(dir.file("orvelin.reg"));
    ASSERT_TRUE(hive.createKey(kKey)->setDword("Options", 1).ok());
    const std::string before = readFile(hive.path());

    // The temp file cannot be created: the change fails and the hive stays as it was.
    ASSERT_EQ(mkdir((hive.path() + ".tmp").c_str(), 0700), 0);
    RegResult r =
        hive.update([](RegNode& root) { root.createSubkey(kKey)->setDword("Options", 2); });
    EXPECT_EQ(r.status, RegStatus::IoError);
    EXPECT_NE(r.message.find(".tmp"), std::string::npos) << r.message;
    EXPECT_EQ(readFile(hive.path()), before);
    // Removed so that the last writes in the test can go through.
    ASSERT_EQ(rmdir((hive.path() + ".tmp").c_str()), 0);

    // Without its lock file no change is made at all.
    Hive locked(dir.file("other.reg"));
    // A directory at the lock file's name stops createKey before anything is written, so not even
    // the hive file is made.
    ASSERT_EQ(mkdir((locked.path() + ".lock").c_str(), 0700), 0);
    EXPECT_FALSE(locked.createKey(kKey, &r));
    EXPECT_NE(r.message.find(".lock"), std::string::npos) << r.message;
    EXPECT_FALSE(std::filesystem::exists(locked.path()));

    // With the obstacle gone, the same hive takes changes again.
    EXPECT_TRUE(hive.createKey(kKey)->setDword("Options", 3).ok());
    EXPECT_EQ(hive.openKey(kKey, RegAccess::Read)->readDword("Options", 0), 3u);
}

// A hive is refused when it is read if it could not be written back, and no change
// writes a file that the next read would refuse.
TEST(RegistryLimits, WhatCannotBeWrittenBackIsNeverRead) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    // Builds one section whose path has the given number of "a" keys below the root, holding one
    // dword.
    auto nested = [](size_t levels) {
        std::string path = "HKEY_LOCAL_MACHINE";
        for (size_t i = 0; i < levels; ++i) path += "\\a";
        return "[" + path + "]\n\"v\"=dword:00000001\n";
    };
    struct Case {
        const char* what;
        std::string text;
        const char* refusal;  // nullptr: reads and writes back
    };
    // 512 levels is the deepest accepted; 33 MiB of NUL bytes doubled is 66 MiB, above the 64 MiB
    // named in the refusal.
    const Case cases[] = {
        {"a key 512 levels deep", header + nested(512), nullptr},
        {"a key 10,000 levels deep", header + nested(10000), "deeper than 512 levels"},
        {"a value whose NUL bytes would double past 64 MiB",
         header + "[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"" + std::string(33u << 20, '\0') + "\"\n",
         "more than 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Hive hive(dir.file("orvelin.reg"));
        writeFile(hive.path(), c.text);
        RegNode root;
        RegResult loaded = hive.load(root);
        // update is tried in every case, so a refused file is shown to refuse changes too.
        RegResult changed = hive.update([](RegNode& r) { r.createSubkey("X"); });
        if (!c.refusal) {
            EXPECT_TRUE(loaded.ok()) << loaded.message;
            EXPECT_TRUE(changed.ok()) << changed.message;
            // An accepted file is written back with the new key X, and the result loads again.
            EXPECT_TRUE(hive.load(root).ok());
            EXPECT_TRUE(root.subkey("X"));
            continue;
        }
        EXPECT_EQ(loaded.status, RegStatus::Malformed);
        EXPECT_NE(loaded.message.find(c.refusal), std::string::npos) << loaded.message;
        EXPECT_FALSE(root.hasSubkeys());
        EXPECT_EQ(changed.status, RegStatus::Malformed);
        // A refused file keeps its exact bytes after the attempted update.
        EXPECT_EQ(readFile(hive.path()), c.text) << "the file must be kept byte for byte";
    }

    // Changes that would make such a file are refused, and the hive stays readable.
    struct Change {
        const char* what;
        std::function<void(RegNode&)> apply;
        const char* refusal;
    };
    const Change changes[] = {
        {"keys nested one at a time past 512 levels",
         [](RegNode& r) {
             RegNode* k = &r;
             // 600 single-level creations give a chain 600 keys deep, past the 512-level limit.
             for (int i = 0; i < 600; ++i) k = k->createSubkey("a");
         },
         "deeper than 512 levels"},
        {"a value whose NUL bytes would double past 64 MiB",
         [](RegNode& r) {
             r.createSubkey("S")->setString("v", std::string(33u << 20, '\0'));
         },
         "more than 64 MiB"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Hive hive(dir.file("orvelin.reg"));
        ASSERT_TRUE(hive.createKey(kKey)->setDword("Options", 7).ok());
        const std::string before = readFile(hive.path());
        // The update is refused, the file keeps its bytes, and the earlier value of 7 can still be
        // read.
        RegResult r = hive.update(c.apply);
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.message.find(c.refusal), std::string::npos) << r.message;
        EXPECT_EQ(readFile(hive.path()), before);
        EXPECT_EQ(hive.openKey(kKey, RegAccess::Read)->readDword("Options", 0), 7u);
    }
    // A tree far deeper than any file may hold is still taken down without a crash.
    {
        // A tree that is never written, built 300,000 levels deep; reaching the end of the block,
        // where it is destroyed, is the whole check.
        RegNode deep("HKEY_LOCAL_MACHINE");
        RegNode* k = &deep;
        for (int i = 0; i < 300000; ++i) k = k->createSubkey("a");
        k->setDword("v", 1);
    }
}

// Something other than a regular file under a hive's names never holds a read or a
// change; a symbolic link is followed to the file it names.
TEST(RegistryFiles, FifosAreRefusedAndLinksAreWrittenThrough) {
    for (const char* suffix : {"", ".lock", ".tmp"}) {
        SCOPED_TRACE(std::string("a FIFO at the hive's name") + suffix);
        TempDir dir;
        Hive hive(dir.file("orvelin.reg"));
        // For the lock and temp names a real hive is written first, so only the FIFO's own name is
        // at fault.
        if (*suffix) {
            ASSERT_TRUE(hive.createKey(kKey)->setDword("Options", 1).ok());
        }
        // Whatever stood at that name is removed before the FIFO is made in its place.
        std::filesystem::remove(hive.path() + suffix);
        ASSERT_EQ(mkfifo((hive.path() + suffix).c_str(), 0600), 0);
        RegNode root;
        RegResult r = hive.load(root);
        // load succeeds with a FIFO at the lock or temp name and fails only when the FIFO has the
        // hive's own name.
        EXPECT_EQ(r.ok(), *suffix != '\0') << r.message;
        // Every change fails, and the message names the FIFO's path.
        r = hive.update([](RegNode& tree) { tree.createSubkey("New"); });
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.message.find(hive.path() + suffix), std::string::npos) << r.message;
    }

    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    const std::string target = dir.file("real/settings.reg");
    Hive hive(dir.file("orvelin.reg"));
    ASSERT_TRUE(Hive(target).createKey(kKey)->setDword("Options", 1).ok());
    // The link's target is relative, so it is resolved against the link's own directory.
    std::filesystem::create_symlink("real/settings.reg", hive.path());
    // The write through the link reaches the target and leaves the link in place, so both names
    // then read 2.
    ASSERT_TRUE(hive.createKey(kKey)->setDword("Options", 2).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(hive.path())) << "the link is kept";
    EXPECT_EQ(Hive(target).openKey(kKey, RegAccess::Read)->readDword("Options", 0), 2u);
    EXPECT_EQ(hive.openKey(kKey, RegAccess::Read)->readDword("Options", 0), 2u);

    // A link to nothing is refused with its name, and left as it is.
    Hive dangling(dir.file("gone.reg"));
    // The link points into a directory that does not exist; createKey fails with the link's name
    // in the message, and the link stays.
    std::filesystem::create_symlink("real/missing/settings.reg", dangling.path());
    RegResult r;
    EXPECT_FALSE(dangling.createKey(kKey, &r));
    EXPECT_NE(r.message.find(dangling.path()), std::string::npos) << r.message;
    EXPECT_TRUE(std::filesystem::is_symlink(dangling.path()));
}

TEST(RegistryPaths, DefaultPathFollowsTheEnvironment) {
    // ORVELIN_REGISTRY names the hive file directly; without it, the file is orvelin.reg in
    // ORVELIN_HOME, joined with one slash.
    ASSERT_EQ(setenv("ORVELIN_REGISTRY", "/somewhere/else.reg", 1), 0);
    EXPECT_EQ(Hive::defaultPath(), "/somewhere/else.reg");
    ASSERT_EQ(unsetenv("ORVELIN_REGISTRY"), 0);
    ASSERT_EQ(setenv("ORVELIN_HOME", "/srv/orvelin", 1), 0);
    EXPECT_EQ(Hive::defaultPath(), "/srv/orvelin/orvelin.reg");
    EXPECT_EQ(Hive::atDefaultPath().path(), "/srv/orvelin/orvelin.reg");
}

}  // namespace

namespace {

// Hand edits are untrusted input: random damage to a valid hive must give either a
// clean refusal or a tree that writes back to the same text, never a crash.
TEST(RegistryFormat, SurvivesRandomDamage) {
    // The base hive holds a dword, an escaped string, a continuation line, a default value and a
    // nested key, so damage can land in each kind of line.
    const std::string base =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN]\n"
        "\"Options\"=dword:0000001f\n"
        "\"Name\"=\"a \\\"quoted\\\" \\\\ text\"\n"
        "\"Bin\"=hex:01,02,\\\n  03\n"
        "@=\"default\"\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN\\MSN\\1]\n"
        "\"Number\"=\"12345\"\n";
    // Characters that matter to the syntax; the literal holds an embedded NUL, and sizeof - 1
    // drops only the terminator, so the NUL can still be chosen.
    const char alphabet[] = "[]\"\\=:,@-\n\r\0 hexdword(7)fF0";
    // A fixed seed for a linear congruential generator, so the same 4,000 texts come up on every
    // run; the shift drops the low bits, whose cycles are short.
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = base;
        // Each text gets one to four edits.
        const int edits = 1 + static_cast<int>(rnd() % 4);
        for (int e = 0; e < edits; ++e) {
            // at runs from 0 to the text's size, so an insert may append, while replacement and
            // erasure skip the end position.
            const size_t at = rnd() % (text.size() + 1);
            switch (rnd() % 3) {
                case 0:
                    if (at < text.size()) text[at] = alphabet[rnd() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    text.insert(at, 1, alphabet[rnd() % (sizeof alphabet - 1)]);
                    break;
                default:
                    // Up to eight characters are removed; erase stops at the end of the string.
                    if (at < text.size()) text.erase(at, 1 + rnd() % 8);
                    break;
            }
        }
        RegNode root;
        // A rejected text is an allowed outcome and is only left out of the count.
        if (!parseHive(text, root).ok()) continue;
        ++accepted;
        const std::string written = serializeHive(root);
        RegNode again;
        // An accepted tree must write text that parses again and writes back the same, so one
        // write reaches a fixed point.
        ASSERT_TRUE(parseHive(written, again).ok()) << text;
        EXPECT_EQ(serializeHive(again), written) << text;
    }
    // Both outcomes must occur, or the damage did not exercise the parser.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 4000);
}

}  // namespace
