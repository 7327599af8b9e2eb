// The caller form as the program opens it, from the call list and from the caller list:
// the library loaded by name, the export called once, the form driven by hand.
//
// Longer than our usual 800 lines on purpose: every test drives the one form through the
// same fixture (its own hive, notes folder and form driver); split, each part would copy it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>
#include <QTimer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "media/alsa_player.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "tests/support/qt_environment.h"
#include "tests/tessaly/form_fixture.h"
#include "tests/tessaly/mute_sound_server.h"
#include "tests/tessaly/screenshots.h"

// The program's side of the text-message request, as the client window exports it.
struct SentRequest {
    // The first argument the form passed on its most recent request. The SMS test expects it only
    // when `calls` is not zero.
    unsigned wParam = 0;
    std::string text;
    // Counts the requests. The SMS test expects 0 when the cellular field is empty or the SMS
    // button is disabled, and 1 otherwise.
    int calls = 0;
    int answer = 0;  // below 0: the program has no client window to send from
};
// Shared by the export above and the SMS test. That test resets it with `g_sent = {}` before each
// case so that counts and texts never carry over from the previous case.
SentRequest g_sent;

// Declared with C linkage and default visibility, so the test executable exports it under this
// exact unmangled name. It records what it was given, stores a null text as an empty string, and
// returns whatever answer the current case set.
extern "C" __attribute__((visibility("default"))) int orvelin_send_settings_changed_v1(
    unsigned wParam, const char* text) {
    g_sent.wParam = wParam;
    g_sent.text = text ? text : "";
    ++g_sent.calls;
    return g_sent.answer;
}

// Where the form's Print writes a PDF file instead of printing; empty: it prints.
std::string g_printFile;

// Returns a pointer into `g_printFile`, which stays valid only while the string is unchanged. The
// print test sets the string before a run and clears it afterwards, so later runs print normally.
extern "C" __attribute__((visibility("default"))) const char* orvelin_print_to_file_v1() {
    return g_printFile.empty() ? nullptr : g_printFile.c_str();
}

namespace {

using platform::RegNode;
using orvelin::test::StderrCapture;

// The build directory that `run` loads `libtessaly.so` from.
const std::string kDir = ORVELIN_BUILD_DIR;
// Every caller key is this prefix with the number appended, for example the prefix plus "0301".
// The backslashes are literal separators inside the hive path.
constexpr const char* kCallers = "SOFTWARE\\ORVELIN\\Callers\\";
// Bytes per record in the call table. Both `ringOf` and `callsOf` place the record for slot n at
// byte n * kRecord.
constexpr std::size_t kRecord = 583;

// Finds the form's children by object name. A failed lookup is reported as a non-fatal failure
// naming the child, so a renamed widget shows up by its name before the null pointer crashes the
// test.
struct Form {
    QDialog& dialog;
    template <typename W = QWidget>
    W* get(const char* name) {
        W* w = dialog.findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Returns the current tab's title ("Info", "History"), not the page's object name. Tests
    // therefore compare it against titles while naming pages elsewhere by object name.
    QString page() {
        auto* pages = get<QTabWidget>("PageControl1");
        return pages->tabText(pages->currentIndex());
    }
    // Selects the page by its widget, found by object name ("Page1" to "Page5"), so this works
    // whatever the tab titles are.
    void show(const char* page) { get<QTabWidget>("PageControl1")->setCurrentWidget(get(page)); }
    // Shows the page first so the edit is visible and can take the keystrokes that `typeInto`
    // sends.
    void type(const char* page, const char* name, const QString& text) {
        show(page);
        orvelin::test::typeInto(get<QLineEdit>(name), text);
    }
    // Sets the index from code. Qt then emits `currentIndexChanged` but not `activated`, so only
    // handlers on the former see this choice.
    void choose(const char* page, const char* name, int index) {
        show(page);
        get<QComboBox>(name)->setCurrentIndex(index);
    }
    // `QAbstractButton::click` emits its signals at once, even for tool buttons with
    // `Qt::NoFocus`. If the button is disabled, the click does nothing.
    void click(const char* name) { get<QAbstractButton>(name)->click(); }
    QString text(const char* name) { return get<QLineEdit>(name)->text(); }
};

// Records in the call table's layout.
std::vector<unsigned char> ringOf(int count, std::initializer_list<std::tuple<int, std::uint32_t, const char*, const char*, const char*>> calls) {
    // Zero-filled, so every slot not listed has id 0 and empty strings and matches no caller
    // number.
    std::vector<unsigned char> ring(std::size_t(count) * kRecord, 0);
    for (const auto& [slot, id, caller, called, comment] : calls) {
        // `slot` must be below `count`, otherwise the writes run past the end of the vector.
        unsigned char* r = ring.data() + std::size_t(slot) * kRecord;
        // The id goes into the first 4 bytes of the record, in host byte order.
        std::memcpy(r, &id, 4);
        // Each slot is one minute later than the one before it; slot 3, for example, gets the base
        // plus 180.
        const std::uint32_t at = 3'900'000'000u + std::uint32_t(slot) * 60;  // in 2024
        std::memcpy(r + 20, &at, 4);
        // `strncpy` zero-pads short strings but leaves no terminator when the source fills the
        // width. The tests pass strings well under 25 bytes for the caller and called fields and
        // under 129 bytes for the comment.
        std::strncpy(reinterpret_cast<char*>(r + 44), caller, 25);
        std::strncpy(reinterpret_cast<char*>(r + 119), called, 25);
        std::strncpy(reinterpret_cast<char*>(r + 194), comment, 129);
    }
    return ring;
}

// Declared here because the fixture's `withPersonalGreeting` uses it before its definition further
// down.
RegNode callers();  // the hive the tests start from, below

// The fixture that every test in this file drives. Its base class supplies `dir_`, `hive_`,
// `writeHive`, `readHive` and `hiveText`, which the tests use to set up and inspect the hive and
// files around each run.
class CallerForm : public orvelin::test::HiveFormTest {
  protected:
    CallerForm() : HiveFormTest("caller") {}

    // The callers, with 0301 answered by a personal greeting of `seconds` of silence.
    void withPersonalGreeting(int seconds) {
        RegNode root = callers();
        // Stores the flag and the path under 0301. The path points into `dir_`, replacing the
        // "/srv" path that `callers()` sets.
        root.subkey(std::string(kCallers) + "0301")->setDword("PersonalMsg", 1);
        root.subkey(std::string(kCallers) + "0301")->setString("PersonalWav", dir_ + "anne.wav");
        writeHive(root);
        orvelin::test::writeSilentGreeting(dir_ + "anne.wav", seconds);
    }

    // One export call's inputs. The defaults open the Info tab (index 2 in the order History,
    // Notes, Info, Answer, Launch), editable, with head slot 0, no ring and a 640 pixel width.
    // `ring` is borrowed, so the vector it points to must outlive the run.
    struct Call {
        // A constructor, not an aggregate: GCC 12 at -O3 reports a false
        // -Wmaybe-uninitialized for tables of aggregates holding one.
        Call(std::string n = {}, int page = 2, int ro = 0, int h = 0,
             const std::vector<unsigned char>* r = nullptr, int w = 640)
            : number(std::move(n)), startPage(page), readOnly(ro), head(h), ring(r), width(w) {}
        std::string number;
        int startPage, readOnly, head;
        const std::vector<unsigned char>* ring;
        int width;
    };
    // Runs the export; `number` is the program's buffer of 256 bytes (as the caller list
    // hands it over), written back as the form left it.
    int run(Call& call, const std::function<void(Form&)>& drive) {
        std::array<char, 256> buffer{};
        std::memcpy(buffer.data(), call.number.data(), std::min<std::size_t>(call.number.size(), 255));
        // Without a ring the export gets 150 zero records, the same number `callsOf` assumes when
        // "MaxCalls" is not set. The vector lives until `run` returns, which is after the modal
        // call ends.
        const std::vector<unsigned char> noRing(kRecord * 150, 0);
        const void* ring = call.ring ? call.ring->data() : noRing.data();
        const auto r = orvelin::test::runModal(
            kDir + "/libtessaly.so",
            [&](QDialog& dialog) {
                Form form{dialog};
                drive(form);
            },
            [&] {
                // The fixed 100, 80 and 480 are passed unchanged in every test. Only `head`,
                // `width`, `startPage` and `readOnly` vary from case to case.
                return platform::callLibraryExportIn<int(const char*, char*, const void*, int, int,
                                                         int, int, int, int, int)>(
                    kDir, "libtessaly.so", "_InvokeCallerDialog", dir_.c_str(), buffer.data(), ring,
                    call.head, 100, 80, 480, call.width, call.startPage, call.readOnly);
            });
        // `strnlen` is bounded by the buffer size, so even a buffer that the form filled to all
        // 256 bytes is read without going past its end.
        call.number.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        return r.value.value_or(-1);
    }
};

// The hive that most tests start from. Anne (0301) has a cellular number 0171, and the key 0171 is
// only a link back to 0301. Bert (0172) is a full caller, and Restricted carries a value the form
// never shows. Tests edit a copy of this hive before writing it.
RegNode callers() {
    RegNode root;
    root.createSubkey("SOFTWARE\\ORVELIN")->setDword("Info Mask", 0x19);
    RegNode* anne = root.createSubkey(std::string(kCallers) + "0301");
    anne->setString("Name", "Anne");
    anne->setString("Cellular", "0171");
    anne->setString("PersonalWav", "/srv/anne.wav");  // read only by the form
    // The same value is expected back after saves that leave the time fields alone. The form shows
    // its mode as Actions index 3.
    anne->setDword("Reject", 0x30000000u | 2200u | (600u << 16));  // answer 22:00 to 06:00
    // Together with "LaunchCIP", this opens as MSNLines index 3 and Services index 2, as the
    // call-list case checks.
    anne->setBinary("LaunchLine", std::vector<std::uint8_t>{4});
    anne->setDword("LaunchCIP", 0x20010);
    // The rename and new-cellular cases check that this link follows the caller's number and that
    // it moves off 0171.
    root.createSubkey(std::string(kCallers) + "0171")->setString("Link", "0301");
    RegNode* bert = root.createSubkey(std::string(kCallers) + "0172");  // a caller, not a link
    bert->setString("Name", "Bert");
    RegNode* restricted = root.createSubkey(std::string(kCallers) + "Restricted");
    restricted->setString("Name", "Withheld");
    restricted->setString("Passthrough", "1");  // not on the form
    // The mode alone with both times zero. The case-only rename checks it survives unchanged.
    restricted->setDword("Reject", 0x20000000u);
    return root;
}

// Each case starts from a fresh `callers()` hive. A case with no check must leave the hive text
// identical byte for byte, so Ignore & Close and refused numbers are shown to write nothing at
// all.
TEST_F(CallerForm, WhatASaveWritesAndWhatACancelLeaves) {
    struct Case {
        const char* name;
        Call call;
        std::function<void(Form&)> act;
        int result;
        std::string numberAfter;
        std::function<void(const RegNode&)> check;  // null: the hive is untouched
    };
    // Looks up a caller key under `kCallers`; returns null when the key is absent.
    const auto key = [](const RegNode& r, const std::string& number) {
        return r.subkey(std::string(kCallers) + number);
    };
    const Case cases[] = {
        {"a new caller from the caller list gets every value", {"", 2, 0},
         [](Form& f) {
             EXPECT_EQ(f.page(), "Info");
             EXPECT_EQ(f.dialog.windowTitle(), "History");
             // The trailing space is dropped: both the new key and the number written back to the
             // buffer are "0309".
             f.type("Page3", "CallerNumber", "0309 ");
             f.type("Page3", "CallerName", "Carla");
             // Actions index 2 is saved as a Reject of 0x20000000 with both times zero, the same
             // value that `callers()` gives Restricted.
             f.choose("Page4", "Actions", 2);
             f.choose("Page5", "MSNLines", 9);
             f.click("OK");
         },
         1, "0309",
         [&](const RegNode& r) {
             // A new caller gets every value written, even empty strings and default flags, not
             // just the fields that were typed.
             const RegNode* k = key(r, "0309");
             ASSERT_NE(k, nullptr);
             EXPECT_EQ(k->readString("Name", "?"), "Carla");
             for (const char* v : {"Cellular", "EMail", "LaunchAtCall", "AtCallParam", "LaunchAtClear", "AtClearParam"})
                 EXPECT_EQ(k->readString(v, "?"), "") << v;
             EXPECT_EQ(k->readDword("Reject", 1), 0x20000000u);
             EXPECT_EQ(k->readDword("LaunchCIP", 1), 0xFFFFFFFFu);
             EXPECT_EQ(k->readDword("PersonalMsg", 9), 0u);
             EXPECT_EQ(k->value("LaunchLine")->data, std::vector<std::uint8_t>{255});
             EXPECT_EQ(k->value("Launch")->data, std::vector<std::uint8_t>{0});
         }},
        {"from the call list the number is fixed and only what changed is written", {"0301", 0, 1},
         [](Form& f) {
             EXPECT_EQ(f.page(), "History");
             EXPECT_TRUE(f.get<QLineEdit>("CallerNumber")->isReadOnly());
             EXPECT_EQ(f.dialog.windowTitle(), "History for 0301 Anne");
             EXPECT_EQ(f.dialog.windowType(), Qt::Tool);
             EXPECT_EQ(f.get<QComboBox>("Actions")->currentIndex(), 3);
             EXPECT_EQ(f.get<QComboBox>("MSNLines")->currentIndex(), 3);
             EXPECT_EQ(f.get<QComboBox>("Services")->currentIndex(), 2);
             f.type("Page3", "CallerName", "Anne B.");
             f.click("OK");
         },
         1, "0301",
         [&](const RegNode& r) {
             const RegNode* k = key(r, "0301");
             EXPECT_EQ(k->readString("Name", "?"), "Anne B.");
             EXPECT_EQ(k->readString("PersonalWav", "?"), "/srv/anne.wav");
             EXPECT_EQ(k->readDword("Reject", 0), 0x30000000u | 2200u | (600u << 16));
             EXPECT_EQ(key(r, "0171")->readString("Link", "?"), "0301");
         }},
        {"a rename writes the new key whole and removes the old one", {"0301", 2, 0},
         [](Form& f) {
             // Renaming copies the whole key, including values the form does not show, removes
             // 0301, and rewrites the Link in 0171 so that it still finds the caller.
             f.type("Page3", "CallerNumber", "0302");
             f.click("OK");
         },
         1, "0302",
         [&](const RegNode& r) {
             EXPECT_EQ(key(r, "0301"), nullptr);
             ASSERT_NE(key(r, "0302"), nullptr);
             EXPECT_EQ(key(r, "0302")->readString("Name", "?"), "Anne");
             EXPECT_EQ(key(r, "0302")->readString("Cellular", "?"), "0171");
             EXPECT_EQ(key(r, "0171")->readString("Link", "?"), "0302");
         }},
        {"a rename by letter case only keeps every value under the new spelling",
         {"Restricted", 2, 0},
         [](Form& f) {
             // If keys compare without regard to letter case, a rename by case alone could look
             // like saving onto itself. `name()` proves the new spelling was written, and
             // "Passthrough" proves the values the form does not show came along.
             f.type("Page3", "CallerNumber", "RESTRICTED");
             f.click("OK");
         },
         1, "RESTRICTED",
         [&](const RegNode& r) {
             const RegNode* k = key(r, "RESTRICTED");
             ASSERT_NE(k, nullptr);
             EXPECT_EQ(k->name(), "RESTRICTED");
             EXPECT_EQ(k->readString("Name", "?"), "Withheld");
             EXPECT_EQ(k->readString("Passthrough", "?"), "1");
             EXPECT_EQ(k->readDword("Reject", 0), 0x20000000u);
         }},
        {"Add with the number of a listed caller edits that caller", {"", 2, 0},
         [](Form& f) {
             f.type("Page3", "CallerNumber", "0301");
             // The first OK only loads the known caller into the form. The second OK saves, and
             // stored values that were never shown in this session (the time window, "LaunchCIP")
             // survive.
             f.click("OK");  // the caller's values are shown first, the form stays
             EXPECT_TRUE(f.dialog.isVisible());
             EXPECT_EQ(f.text("CallerName"), "Anne");
             EXPECT_EQ(f.get<QComboBox>("Actions")->currentIndex(), 3);
             f.type("Page3", "EMail", "anne@example.org");
             f.click("OK");
         },
         1, "0301",
         [&](const RegNode& r) {
             const RegNode* k = key(r, "0301");
             EXPECT_EQ(k->readString("Name", "?"), "Anne");
             EXPECT_EQ(k->readString("EMail", "?"), "anne@example.org");
             EXPECT_EQ(k->readDword("Reject", 0), 0x30000000u | 2200u | (600u << 16));
             EXPECT_EQ(k->readDword("LaunchCIP", 0), 0x20010u);
             EXPECT_EQ(key(r, "0171")->readString("Link", "?"), "0301");
         }},
        {"a new cellular number moves the link and spares a caller's key", {"0301", 2, 0},
         [](Form& f) {
             // 0171 was only a link, so it is removed. 0172 is a full caller, so the link is added
             // to Bert's key without removing his name.
             f.type("Page3", "Cellular", "0172");
             f.click("OK");
         },
         1, "0301",
         [&](const RegNode& r) {
             EXPECT_EQ(key(r, "0171"), nullptr);
             EXPECT_EQ(key(r, "0172")->readString("Name", "?"), "Bert");
             EXPECT_EQ(key(r, "0172")->readString("Link", "?"), "0301");
         }},
        {"Ignore & Close after edits", {"0301", 2, 0},
         [](Form& f) {
             f.type("Page3", "CallerName", "Zed");
             f.choose("Page4", "Actions", 5);
             // Edits followed by Ignore & Close: the result is 0 and the hive must be unchanged.
             f.click("SpeedButton1");
         },
         0, "0301", nullptr},
        {"an empty or unsafe number is refused and the form stays", {"", 2, 0},
         [](Form& f) {
             // An empty number, then a number containing a path step, are both refused with the
             // form still open. Closing the window returns 0 and leaves the buffer empty.
             f.click("OK");
             EXPECT_TRUE(f.dialog.isVisible());
             f.type("Page3", "CallerNumber", "../0301");
             f.click("OK");
             EXPECT_TRUE(f.dialog.isVisible());
             f.dialog.close();
         },
         0, "", nullptr},
    };
    // The hive is rewritten before `before` is captured, so each case compares against its own
    // starting state. `call` is copied because `run` writes the number back into it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeHive(callers());
        const std::string before = hiveText();
        Call call = c.call;
        EXPECT_EQ(run(call, c.act), c.result);
        EXPECT_EQ(call.number, c.numberAfter);
        if (c.check) {
            c.check(readHive());
        } else {
            EXPECT_EQ(hiveText(), before);
        }
    }
}

// Add with the number of a known caller shows that caller: its own values and notes, never
// those of a number typed before, and nothing stored is replaced by what the user has not seen.
TEST_F(CallerForm, AddWithAKnownNumberShowsThatCallerAndReplacesNothingUnseen) {
    // The notes that 0301 has before each case, stored as an RTF file named after the number.
    const std::string anneNotes = "{\\rtf1\\ansi call back on Tuesday\\par}";
    const auto readFile = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    // Return in the number field makes the form load the typed known caller without saving
    // anything.
    const auto leave = [](Form& f) {  // the user leaves the number field
        QTest::keyClick(f.get<QLineEdit>("CallerNumber"), Qt::Key_Return);
    };
    // The cursor moves to the end so each call appends after any notes already shown.
    const auto typeNote = [](Form& f, const char* text) {
        f.show("Page2");
        auto* note = f.get<QTextEdit>("Note");
        note->setFocus();
        note->moveCursor(QTextCursor::End);
        QTest::keyClicks(note, text);
    };
    struct Case {
        const char* name;
        std::function<void(Form&)> act;
        std::function<void(const RegNode&)> check;
        std::function<void()> checkFiles;
    };
    const auto key = [](const RegNode& r, const std::string& number) {
        return r.subkey(std::string(kCallers) + number);
    };
    const Case cases[] = {
        {"a second known number shows only its own values and notes",
         [&](Form& f) {
             // Loading 0301 shows its checked flags and its notes. Loading 0172 next must clear
             // all three boxes and the notes instead of carrying 0301's values into Bert's key.
             f.type("Page3", "CallerNumber", "0301");
             leave(f);
             EXPECT_TRUE(f.get<QCheckBox>("PersonalVoice")->isChecked());
             EXPECT_EQ(f.get<QTextEdit>("Note")->toPlainText(), "call back on Tuesday");
             f.type("Page3", "CallerNumber", "0172");
             leave(f);
             EXPECT_EQ(f.text("CallerName"), "Bert");
             for (const char* box : {"PersonalVoice", "RejectMessage", "EnableLaunch"})
                 EXPECT_FALSE(f.get<QCheckBox>(box)->isChecked()) << box;
             EXPECT_EQ(f.get<QTextEdit>("Note")->toPlainText(), "");
             f.click("OK");
         },
         [&](const RegNode& r) {
             const RegNode* bert = key(r, "0172");
             ASSERT_NE(bert, nullptr);
             EXPECT_EQ(bert->readString("Name", "?"), "Bert");
             EXPECT_EQ(bert->readDword("PersonalMsg", 9), 0u);
             EXPECT_EQ(bert->readDword("RejectMsg", 9), 0u);
             EXPECT_EQ(bert->value("Launch")->data, std::vector<std::uint8_t>{0});
             // 0301's stored flag must still be 1, because nothing of 0301 was saved once the form
             // moved on to 0172.
             EXPECT_EQ(key(r, "0301")->readDword("RejectMsg", 9), 1u);
         },
         [&] {
             EXPECT_EQ(readFile(dir_ + "Notes/0301.rtf"), anneNotes);
             EXPECT_EQ(readFile(dir_ + "Notes/0172.rtf").find("Tuesday"), std::string::npos);
         }},
        {"notes typed before the number are shown after the caller's and both are saved",
         [&](Form& f) {
             // Notes typed while the number is still empty are appended after the caller's own
             // notes on a new line. Both parts end up in 0301's file.
             typeNote(f, "typed first");
             f.type("Page3", "CallerNumber", "0301");
             f.click("OK");  // the caller is shown; nothing is saved yet
             EXPECT_TRUE(f.dialog.isVisible());
             EXPECT_EQ(f.get<QTextEdit>("Note")->toPlainText(), "call back on Tuesday\ntyped first");
             f.click("OK");
         },
         nullptr,
         [&] {
             const std::string saved = readFile(dir_ + "Notes/0301.rtf");
             EXPECT_NE(saved.find("call back on Tuesday"), std::string::npos) << saved;
             EXPECT_NE(saved.find("typed first"), std::string::npos) << saved;
         }},
        {"typed notes follow to the next known number, the first one's notes do not",
         [&](Form& f) {
             // The typed text travels with the form. 0301's notes were only shown, so they do not
             // follow to 0172, and 0301's file stays byte for byte as written.
             typeNote(f, "typed first");
             f.type("Page3", "CallerNumber", "0301");
             leave(f);
             f.type("Page3", "CallerNumber", "0172");
             leave(f);
             EXPECT_EQ(f.get<QTextEdit>("Note")->toPlainText(), "typed first");
             f.click("OK");
         },
         nullptr,
         [&] {
             EXPECT_EQ(readFile(dir_ + "Notes/0301.rtf"), anneNotes);
             const std::string saved = readFile(dir_ + "Notes/0172.rtf");
             EXPECT_NE(saved.find("typed first"), std::string::npos) << saved;
             EXPECT_EQ(saved.find("Tuesday"), std::string::npos) << saved;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with 0301 having all three flags set and a notes file, so that
        // switching to Bert can be seen to clear them.
        RegNode root = callers();
        RegNode* anne = root.subkey(std::string(kCallers) + "0301");
        anne->setDword("PersonalMsg", 1);
        anne->setDword("RejectMsg", 1);
        anne->setBinary("Launch", std::vector<std::uint8_t>{1});
        writeHive(root);
        // The Notes folder is emptied and recreated, so a file left by an earlier case cannot
        // satisfy the file checks.
        std::filesystem::remove_all(dir_ + "Notes");
        std::filesystem::create_directories(dir_ + "Notes");
        std::ofstream(dir_ + "Notes/0301.rtf", std::ios::binary) << anneNotes;
        // Add mode: no number, the Info page, editable. Every case here ends with OK, so 1 is
        // expected.
        Call call{"", 2, 0};
        EXPECT_EQ(run(call, c.act), 1);
        if (c.check) c.check(readHive());
        // `checkFiles` is set in every case; `check` is set only in the first, hence the null test
        // above it.
        c.checkFiles();
    }
}

// A renamed caller keeps the greeting the program plays for it.
TEST_F(CallerForm, ARenameCarriesTheCallersGreeting) {
    struct Case {
        const char* from;
        const char* to;
    };
    // The case-only rename is included so that the greeting is seen to move between two names that
    // differ only in letter case.
    for (const Case& c : {Case{"0301", "0302"}, Case{"Restricted", "RESTRICTED"}}) {
        SCOPED_TRACE(c.to);
        RegNode root = callers();
        RegNode* k = root.subkey(std::string(kCallers) + c.from);
        k->setDword("PersonalMsg", 1);
        // Without "PersonalWav" the greeting is the number's own file under Answer, which is the
        // file the rename must move.
        k->deleteValue("PersonalWav");
        writeHive(root);
        const std::string before = dir_ + "Answer/" + c.from + ".wav";
        const std::string after = dir_ + "Answer/" + c.to + ".wav";
        // Removed first so that a file left by an earlier run cannot make the `exists` check pass.
        std::filesystem::remove(after);
        orvelin::test::writeSilentGreeting(before, 2);
        const auto size = std::filesystem::file_size(before);
        Call call{c.from, 2, 0};
        EXPECT_EQ(run(call,
                      [&](Form& f) {
                          f.type("Page3", "CallerNumber", c.to);
                          f.click("OK");
                      }),
                  1);
        ASSERT_TRUE(std::filesystem::exists(after)) << "the greeting stayed behind";
        // Same size and the old file gone: the greeting was moved, not replaced by a new or empty
        // one.
        EXPECT_EQ(std::filesystem::file_size(after), size);
        EXPECT_FALSE(std::filesystem::exists(before));
        EXPECT_EQ(readHive().subkey(std::string(kCallers) + c.to)->readDword("PersonalMsg", 0), 1u);
    }
}

// The labels of a page's form layout, top to bottom (rows without a label are left out).
std::vector<QString> formLabels(QWidget* holder) {
    // Only rows whose label-role item is a `QLabel` are collected. A null holder or a layout that
    // is not a `QFormLayout` records a failure and returns an empty list.
    std::vector<QString> labels;
    auto* layout = holder ? qobject_cast<QFormLayout*>(holder->layout()) : nullptr;
    EXPECT_NE(layout, nullptr);
    if (!layout) return labels;
    for (int row = 0; row < layout->rowCount(); ++row)
        if (QLayoutItem* item = layout->itemAt(row, QFormLayout::LabelRole))
            if (auto* label = qobject_cast<QLabel*>(item->widget())) labels.push_back(label->text());
    return labels;
}

std::vector<QString> items(QComboBox* box) {
    std::vector<QString> out;
    // A null box yields an empty list; the null itself was already reported by `Form::get`.
    for (int i = 0; box && i < box->count(); ++i) out.push_back(box->itemText(i));
    return out;
}

TEST_F(CallerForm, ItsPagesControlsAndTextsAreTheFormsOwn) {
    writeHive(callers());
    Call call{"0301", 2, 0};
    run(call, [](Form& f) {
        using Texts = std::vector<QString>;
        auto* pages = f.get<QTabWidget>("PageControl1");
        Texts tabs;
        for (int i = 0; i < pages->count(); ++i) tabs.push_back(pages->tabText(i));
        // Tab titles in order, which is also the order of the `startPage` indexes the other tests
        // pass.
        EXPECT_EQ(tabs, (Texts{"History", "Notes", "Info", "Answer", "Launch"}));
        const std::pair<const char*, const char*> hints[] = {
            {"BtnPrint", "Print"},
            {"SpeedButton1", "Ignore & Close"},
            {"OK", "Save & Close"},
            {"Play", "Play - Stop - Back - Record"},
            {"Stop", "Play - Stop - Back - Record"},
            {"Back", "Play - Stop - Back - Record"},
            {"Record", "Play - Stop - Back - Record"},
        };
        for (const auto& [name, hint] : hints) {
            EXPECT_EQ(f.get<QToolButton>(name)->toolTip(), hint) << name;
            // Every tool button also refuses focus, so clicking one leaves the focus where it was.
            EXPECT_EQ(f.get<QToolButton>(name)->focusPolicy(), Qt::NoFocus) << name;
        }
        auto* history = f.get<QTreeWidget>("ListView1");
        const QTreeWidgetItem* head = history->headerItem();
        EXPECT_EQ((Texts{head->text(0), head->text(1), head->text(2)}), (Texts{"Time", "To", "Comment"}));
        EXPECT_EQ(history->columnWidth(2), 150);
        EXPECT_EQ(formLabels(f.get("Page3")),
                  (Texts{"Caller number", "Caller name", "Cellular phone", "E-mail address"}));
        // The four edits of Info end in line, and the player's buttons sit together.
        f.show("Page3");
        // Letting pending events run makes the shown page's layout settle before geometries are
        // read.
        QTest::qWait(0);
        const int end = f.get("CallerNumber")->geometry().right();
        for (const char* edit : {"CallerName", "Cellular", "EMail"})
            EXPECT_EQ(f.get(edit)->geometry().right(), end) << edit;
        f.show("Page4");
        QTest::qWait(0);
        // The span from Play's left edge to Record's right edge may be at most the four widths
        // plus three gaps of 12 pixels. With four 30 pixel buttons, for example, that is 156
        // pixels.
        EXPECT_LE(f.get("Record")->geometry().right() - f.get("Play")->geometry().left(),
                  f.get("Play")->width() + f.get("Stop")->width() + f.get("Back")->width() +
                      f.get("Record")->width() + 3 * 12)
            << "the player's buttons are spread across the group";
        const std::pair<const char*, const char*> captions[] = {
            {"SpeedButton2", "Lookup"},
            {"SpeedButton3", "SMS"},
            {"SpeedButton4", "E-Mail"},
            {"RejectFax", "Don't accept fax"},
            {"RejectMessage", "Don't accept voice message"},
            {"PersonalVoice", "Personal voice message"},
            {"EnableLaunch", "Enable program scheduling"},
        };
        for (const auto& [name, caption] : captions)
            EXPECT_EQ(f.get<QAbstractButton>(name)->text(), caption) << name;
        EXPECT_EQ(formLabels(f.get("Page4")), (Texts{"Start time", "Stop time", "Action"}));
        EXPECT_EQ(f.get<QCheckBox>("RejectFax")->parentWidget()->property("title").toString(),
                  "Override line defaults");
        auto* launch = f.get<QCheckBox>("EnableLaunch")->parentWidget();
        EXPECT_EQ(launch->property("title").toString(), "External program scheduling");
        EXPECT_EQ(formLabels(launch),
                  (Texts{"On call run program", "    program arguments", "On call clear run program",
                         "   program arguments", "Lines", "Services"}));
        EXPECT_EQ(items(f.get<QComboBox>("Actions")),
                  (Texts{"Normal action", "Reject in time period", "Reject always",
                         "Answer in time period", "Answer always", "Never answer"}));
        EXPECT_EQ(items(f.get<QComboBox>("MSNLines")),
                  (Texts{"No lines", "MSN 1", "MSN 2", "MSN 3", "MSN 4", "MSN 5", "MSN 6", "MSN 7",
                         "MSN 8", "MSN 9", "MSN 10", "All lines"}));
        EXPECT_EQ(items(f.get<QComboBox>("Services")),
                  (Texts{"All call types", "Telephony", "Fax G2/G3", "64 Kb data call",
                         "56 Kb data call", "Fax G4"}));
        // At most 25, 49 and 25 characters in the number, name and cellular fields.
        const std::pair<const char*, int> limits[] = {
            {"CallerNumber", 25}, {"CallerName", 49}, {"Cellular", 25}};
        for (const auto& [name, most] : limits) {
            f.type("Page3", name, QString(60, '7'));
            EXPECT_EQ(f.text(name).size(), most) << name;
            EXPECT_TRUE(QToolTip::isVisible()) << name << ": the cut is not said";
            EXPECT_EQ(QToolTip::text(),
                      QString("Too long: this field holds at most %1 characters.").arg(most))
                << name;
            QToolTip::hideText();
        }
        // With the tooltip already hidden, a name that fits must not bring it back.
        f.type("Page3", "CallerName", "Short");
        EXPECT_FALSE(QToolTip::isVisible()) << "a text that fits is not cut";
        f.click("SpeedButton1");
    });
}

// Each Browse button must open a file dialog with its own filters, preselect the expected filter,
// and put the chosen path into its edit only. That path must be saved under the matching value.
TEST_F(CallerForm, BrowseButtonsPutTheChosenFileIntoTheirEditAndItIsSaved) {
    // What the filter list shows: each filter's patterns once.
    const QStringList programs = {"Programs (*.exe *.com)", "All files (*)"};
    const QStringList batches = {"Batch files (*.bat)", "Scripts (*.sh)"};
    struct Case {
        const char* button;
        // 0301 has none of these four values in `callers()`, so every value except the chosen one
        // must still read as absent ("-").
        const char* value;  // the caller's value the chosen file lands in
        QStringList filters;
        QString openOn;
    };
    const Case cases[] = {
        {"BrOnCallRun", "LaunchAtCall", programs, "All files (*)"},
        {"BrOnCallParams", "AtCallParam", batches, batches[0]},
        {"BrOnClearRun", "LaunchAtClear", programs, "All files (*)"},
        {"BrOnClearParams", "AtClearParam", batches, batches[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        writeHive(callers());
        // A file named after the value in `dir_`, so each case chooses a different existing path.
        const std::string chosen = dir_ + c.value + ".sh";
        std::ofstream(chosen) << "#!/bin/sh\n";
        // Opened on the Launch tab (index 4), editable.
        Call call{"0301", 4, 0};
        EXPECT_EQ(run(call,
                      [&](Form& f) {
                          // Queued before the click, this runs inside the event loop of the file
                          // dialog that the click opens. It checks the dialog, selects the file
                          // and accepts it, so that `click` returns.
                          QTimer::singleShot(0, [&] {
                              auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                              ASSERT_NE(d, nullptr) << "no file dialog";
                              EXPECT_EQ(d->nameFilters().join(";;").toStdString(),
                                        c.filters.join(";;").toStdString());
                              EXPECT_EQ(d->selectedNameFilter().toStdString(), c.openOn.toStdString());
                              // The combo box check needs Qt's own widget dialog, which has a
                              // child named "fileTypeCombo"; without it the case stops here.
                              auto* types = d->findChild<QComboBox*>("fileTypeCombo");
                              ASSERT_NE(types, nullptr);
                              EXPECT_EQ(items(types), (std::vector<QString>(c.filters.begin(), c.filters.end())));
                              d->selectFile(QString::fromStdString(chosen));
                              static_cast<QDialog*>(d)->accept();
                          });
                          f.click(c.button);
                          f.click("OK");
                      }),
                  1);
        const RegNode root = readHive();
        const RegNode* k = root.subkey(std::string(kCallers) + "0301");
        ASSERT_NE(k, nullptr);
        for (const char* v : {"LaunchAtCall", "AtCallParam", "LaunchAtClear", "AtClearParam"})
            EXPECT_EQ(k->readString(v, "-"), std::strcmp(v, c.value) == 0 ? chosen : "-") << v;
    }
}

// Stored values with the wrong type or size must open without crashing: a 300-character name, a
// number where text belongs, text where a number belongs, and a two-byte line mask. Ignore & Close
// must then leave them untouched.
TEST_F(CallerForm, HostileStoredValuesOpenSoundly) {
    RegNode root;
    RegNode* k = root.createSubkey(std::string(kCallers) + "0301");
    k->setString("Name", std::string(300, 'n'));
    k->setDword("Cellular", 7);
    k->setDword("Reject", 0xFFFFFFFFu);
    k->setBinary("LaunchLine", std::vector<std::uint8_t>{1, 2});
    k->setString("LaunchCIP", "all");
    k->setBinary("PersonalMsg", std::vector<std::uint8_t>{0});
    writeHive(root);
    const std::string before = hiveText();
    // A 34-character number: the field limit is 25, so the field's own limit cannot be what keeps
    // the key whole.
    Call call{"0301" + std::string(30, '9')};  // a buffer with no terminator in 26 bytes
    EXPECT_EQ(run(call,
                  [](Form& f) {
                      // The key is longer than the field: shown whole, never shortened.
                      EXPECT_EQ(f.text("CallerNumber"), "0301" + QString(30, '9'));
                      EXPECT_TRUE(f.get<QLineEdit>("CallerNumber")->isReadOnly());
                      f.click("SpeedButton1");
                  }),
              0);
    call = {"0301"};
    EXPECT_EQ(run(call,
                  [](Form& f) {
                      // The name is cut to the field's 49 characters. Values of the wrong type
                      // show as empty or unchecked, and an out-of-range mode selects no action
                      // (-1).
                      EXPECT_EQ(f.text("CallerName"), QString(49, 'n'));
                      EXPECT_EQ(f.text("Cellular"), "");
                      EXPECT_EQ(f.get<QComboBox>("Actions")->currentIndex(), -1);
                      EXPECT_TRUE(f.get<QCheckBox>("RejectFax")->isChecked());
                      EXPECT_FALSE(f.get<QCheckBox>("PersonalVoice")->isChecked());
                      EXPECT_EQ(f.get<QComboBox>("MSNLines")->currentIndex(), 0);
                      EXPECT_EQ(f.get<QComboBox>("Services")->currentIndex(), 0);
                      f.click("SpeedButton1");
                  }),
              0);
    // Opening twice and ignoring twice changed nothing in the hive.
    EXPECT_EQ(hiveText(), before);
    // Saved as they show: no action is mode 7, a time above 23:59 is 00:00.
    call = {"0301"};
    EXPECT_EQ(run(call, [](Form& f) { f.click("OK"); }), 1);
    // Loaded from 0xFFFFFFFF, both times exceed 23:59 and save as zero, so only the top four bits
    // remain set.
    EXPECT_EQ(readHive().subkey(std::string(kCallers) + "0301")->readDword("Reject", 0), 0xF0000000u);
}

TEST_F(CallerForm, ACallerWhoseKeyIsLongerThanTheNumberFieldIsEditedAndSavedUnderItsKey) {
    // Longer than the number field's 25-character limit.
    const std::string longKey = "012345678901234567890123456789";  // 30 digits
    RegNode root = callers();
    root.createSubkey(std::string(kCallers) + longKey)->setString("Name", "Long");
    writeHive(root);
    Call call{longKey, 2, 0};
    EXPECT_EQ(run(call,
                  [](Form& f) {
                      EXPECT_EQ(f.text("CallerName"), "Long");
                      f.type("Page3", "CallerName", "Longer");
                      f.choose("Page4", "Actions", 2);
                      f.type("Page5", "OnCallRun", "/usr/bin/true");
                      f.click("OK");
                  }),
              1);
    EXPECT_EQ(call.number, longKey);
    const RegNode after = readHive();
    const RegNode* k = after.subkey(std::string(kCallers) + longKey);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->readString("Name", "?"), "Longer");
    // The top four bits hold the mode, matching the Actions index 2 that was chosen.
    EXPECT_EQ(k->readDword("Reject", 0) >> 28, 2u);
    EXPECT_EQ(k->readString("LaunchAtCall", "?"), "/usr/bin/true");
    // The key must not be cut to the field's length and saved as a second caller.
    EXPECT_EQ(after.subkey(std::string(kCallers) + longKey.substr(0, 25)), nullptr)
        << "a second, shortened key";
}

TEST_F(CallerForm, UnknownAndUnlistedCannotBeRenamedOrReachedRestrictedCan) {
    RegNode root = callers();
    // With this mask the SMS button is still expected to be enabled.
    root.subkey("SOFTWARE\\ORVELIN")->setDword("Info Mask", 0x18);
    writeHive(root);
    for (const char* number : {"Unknown", "Unlisted", "Restricted"}) {
        SCOPED_TRACE(number);
        // Unknown and Unlisted are fixed: no number, cellular or e-mail can be typed, and Lookup
        // and E-Mail are disabled. Restricted can be edited like any caller. The result of `run`
        // is not checked.
        const bool fixed = std::string(number) != "Restricted";
        Call call{number};
        run(call, [&](Form& f) {
            for (const char* edit : {"CallerNumber", "Cellular", "EMail"})
                EXPECT_EQ(f.get<QLineEdit>(edit)->isReadOnly(), fixed) << edit;
            EXPECT_EQ(f.get<QToolButton>("SpeedButton2")->isEnabled(), !fixed);
            EXPECT_EQ(f.get<QToolButton>("SpeedButton4")->isEnabled(), !fixed);
            EXPECT_TRUE(f.get<QToolButton>("SpeedButton3")->isEnabled()) << "SMS follows the info mask";
            f.click("SpeedButton1");
        });
    }
}

TEST_F(CallerForm, HistoryListsTheCallerCallsLatestFirstAndNeverWalksPastTheRing) {
    RegNode root;
    // A table of 5 records, so a head of 5 or -1 lies outside it.
    root.createSubkey("SOFTWARE\\ORVELIN")->setDword("MaxCalls", 5);
    writeHive(root);
    const auto ring = ringOf(5, {{0, 11, "0301", "1234", "first"},
                                 {1, 12, "0302", "1234", "other"},
                                 {2, 13, "0301", "5678", "second"},
                                 {3, 14, "0301", "1234", "in the head slot"},
                                 {4, 15, "", "1234", "withheld"}});
    struct Case {
        std::string number;
        int head;
        std::vector<std::string> comments;
    };
    // The ring is walked backwards from the slot before the head, wrapping round, and stops at the
    // head. With head 3, 0301 finds slot 2 ("second") and slot 0 ("first"); "Unknown" matches the
    // empty caller in slot 4, reached after the wrap. A head outside 0 to 4 lists nothing.
    const Case cases[] = {{"0301", 3, {"second", "first"}},
                          {"Unknown", 3, {"withheld"}},
                          {"0301", 5, {}},
                          {"0301", -1, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number + " head " + std::to_string(c.head));
        Call call{c.number, 0, 1, c.head, &ring};
        run(call, [&](Form& f) {
            auto* list = f.get<QTreeWidget>("ListView1");
            std::vector<std::string> comments;
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                comments.push_back(list->topLevelItem(i)->text(2).toStdString());
            EXPECT_EQ(comments, c.comments);
            f.click("SpeedButton1");
        });
    }
}

// Records with a state, a kind of call and an arrival time each.
std::vector<unsigned char> callsOf(std::initializer_list<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>> calls) {
    // Records start at slot 1, so slot 0 stays empty and ids run 101, 102 and so on. The state
    // sits at offset 28, the 2-byte kind at 36, and every record is 0301's.
    std::vector<unsigned char> ring(150 * kRecord, 0);  // "MaxCalls" when not set
    int slot = 1;
    for (const auto& [state, cip, at] : calls) {
        unsigned char* r = ring.data() + std::size_t(slot) * kRecord;
        const std::uint32_t id = 100u + std::uint32_t(slot++);
        std::memcpy(r, &id, 4);
        std::memcpy(r + 20, &at, 4);
        std::memcpy(r + 28, &state, 4);
        std::memcpy(r + 36, &cip, 2);
        std::strncpy(reinterpret_cast<char*>(r + 44), "0301", 25);
    }
    return ring;
}

// Rows are listed in reverse slot order, not by time. The second record is the latest by time, yet
// it is shown fifth.
TEST_F(CallerForm, HistoryRowsShowTimeStateAndKindOfEachCall) {
    writeHive(callers());
    struct Row {
        std::uint32_t state;
        std::uint16_t cip;
        std::uint32_t at;  // seconds since 1 January 1901
        const char* time;  // in the C locale and UTC
        int kind;          // 0 voice, 1 fax, 2 data
    };
    const Row rows[] = {
        {0, 1, 3'900'000'000u, "1 Aug 2024 21:20:00 UTC", 0},
        {5, 17, 3'900'009'600u, "2 Aug 2024", 1},  // midnight shows the date alone
        {11, 18, 3'900'000'180u, "1 Aug 2024 21:23:00 UTC", 1},
        {2, 7, 3'900'000'180u, "1 Aug 2024 21:23:00 UTC", 2},
        {3, 28, 3'900'000'180u, "1 Aug 2024 21:23:00 UTC", 2},
        {4, 16, 3'900'000'180u, "1 Aug 2024 21:23:00 UTC", 0},
    };
    const auto ring = callsOf({{0, 1, 3'900'000'000u}, {5, 17, 3'900'009'600u},
                               {11, 18, 3'900'000'180u}, {2, 7, 3'900'000'180u},
                               {3, 28, 3'900'000'180u}, {4, 16, 3'900'000'180u}});
    Call call{"0301", 0, 1, 0, &ring};
    run(call, [&](Form& f) {
        auto* list = f.get<QTreeWidget>("ListView1");
        ASSERT_EQ(list->topLevelItemCount(), 6);
        std::vector<QImage> pictures;
        for (int i = 0; i < 6; ++i) {
            const Row& want = rows[5 - i];  // the latest call first
            const QTreeWidgetItem* item = list->topLevelItem(i);
            SCOPED_TRACE(i);
            EXPECT_EQ(item->text(0).toStdString(), want.time);
            // The state is kept in the item's `UserRole`, and the kind one role above it, so they
            // can be checked apart from the icon.
            EXPECT_EQ(item->data(0, Qt::UserRole).toUInt(), want.state);
            EXPECT_EQ(item->data(0, Qt::UserRole + 1).toInt(), want.kind);
            pictures.push_back(item->icon(0).pixmap(32, 14).toImage());
        }
        // Each call's picture is its own: state and kind can be told apart.
        for (std::size_t a = 0; a < pictures.size(); ++a) {
            EXPECT_FALSE(pictures[a].isNull());
            for (std::size_t b = a + 1; b < pictures.size(); ++b)
                EXPECT_NE(pictures[a], pictures[b]) << a << " and " << b;
        }
        // Grid lines: the bottom edge of a row is drawn unlike its inside.
        list->resize(400, 200);
        const QImage shot = list->viewport()->grab().toImage();
        const QRect cell = list->visualRect(list->model()->index(0, 1));
        // A pixel on the cell's bottom edge and one on its right edge must differ from the centre
        // pixel, which they do only when grid lines are drawn.
        EXPECT_NE(shot.pixel(cell.center().x(), cell.bottom()), shot.pixel(cell.center()));
        EXPECT_NE(shot.pixel(cell.right(), cell.center().y()), shot.pixel(cell.center()));
        f.click("SpeedButton1");
    });
}

TEST_F(CallerForm, NotesOpenAndSaveAsFormattedText) {
    const std::string notes = dir_ + "Notes/0301.rtf";
    struct Case {
        const char* name;
        std::string file;  // what is in the notes file before; empty: no file
        std::function<void(QTextEdit&)> act;  // null: Ignore & Close
        std::function<void(QTextEdit&)> shown;
        std::function<void(const std::string&)> saved;  // null: the file stays as it was
    };
    // Returns the character format of the first fragment whose text matches exactly. If none
    // matches it records a failure and returns a default format, so the checks after it fail
    // instead of crashing.
    const auto fragment = [](QTextEdit& note, const QString& text) {
        for (QTextBlock b = note.document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().text() == text) return it.fragment().charFormat();
        ADD_FAILURE() << "no fragment " << text.toStdString();
        return QTextCharFormat();
    };
    const Case cases[] = {
        {"RTF of another program opens formatted and stays as it is",
         "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}{\\colortbl ;\\red255\\green0\\blue0;}"
         "{\\*\\generator Pad;}\\pard\\f0\\fs20 Call \\b Anne\\b0  \\i\\fs28 M\\'fcller\\i0\\fs20\\par "
         "\\ul\\cf1 soon\\cf0\\ulnone\\par}",
         nullptr,
         [&](QTextEdit& note) {
             // `\'fc` in the file's default code page reads as ü, and the 14 point size comes from
             // `\fs28`, which counts half points.
             EXPECT_EQ(note.toPlainText().toStdString(), "Call Anne Müller\nsoon");
             EXPECT_EQ(fragment(note, "Anne").fontWeight(), QFont::Bold);
             EXPECT_TRUE(fragment(note, "Müller").fontItalic());
             EXPECT_EQ(fragment(note, "Müller").fontPointSize(), 14.0);
             EXPECT_TRUE(fragment(note, "soon").fontUnderline());
             EXPECT_EQ(fragment(note, "soon").foreground().color(), QColor(255, 0, 0));
         },
         nullptr},
        {"notes kept as HTML by earlier versions open formatted and stay as they are",
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\"><html><body><p>old <b>bold</b></p></body></html>",
         nullptr,
         [&](QTextEdit& note) {
             EXPECT_EQ(note.toPlainText().toStdString(), "old bold");
             EXPECT_EQ(fragment(note, "bold").fontWeight(), QFont::Bold);
         },
         nullptr},
        {"notes in another code page open as their text and are saved so they read back",
         "{\\rtf1\\ansi\\ansicpg1251\\deff0 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2\\par}",
         [](QTextEdit& note) {
             note.moveCursor(QTextCursor::End);
             note.insertPlainText("!");
         },
         [](QTextEdit& note) {
             EXPECT_EQ(note.toPlainText().toStdString(), "\u041f\u0440\u0438\u0432\u0435\u0442");
         },
         [&](const std::string&) {
             // A second run reopens the saved file, checking that the text survives a save in a
             // different code page.
             Call again{"0301", 1, 1};
             run(again, [](Form& f) {
                 EXPECT_EQ(f.get<QTextEdit>("Note")->toPlainText().toStdString(),
                           "\u041f\u0440\u0438\u0432\u0435\u0442!");
                 f.click("SpeedButton1");
             });
         }},
        {"saved notes are RTF that another converter reads with their formatting", "",
         [](QTextEdit& note) {
             // `setHtml` does not mark the document as changed, so the flag is set here to make OK
             // write the notes.
             note.setHtml("<p>Call <b>Anne</b> <i>soon</i></p><p><u>M\u00fcller</u></p>");
             note.document()->setModified(true);
         },
         nullptr,
         [&](const std::string& file) {
             EXPECT_EQ(file.rfind("{\\rtf1", 0), 0u) << file;
             const std::string html = dir_ + "note.html";
             // Needs `unrtf` on PATH. The HTML it produces must keep bold, italic and underline,
             // with ü written as an HTML entity.
             const std::string command = "unrtf --html " + notes + " > " + html + " 2>/dev/null";
             ASSERT_EQ(std::system(command.c_str()), 0);
             std::ifstream in(html);
             std::stringstream text;
             text << in.rdbuf();
             for (const char* part : {"<b>Anne</b>", "<i>soon</i>", "<u>M&uuml;ller</u>"})
                 EXPECT_NE(text.str().find(part), std::string::npos) << part << " in " << text.str();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeHive(callers());
        std::filesystem::remove_all(dir_ + "Notes");
        if (!c.file.empty()) {
            std::filesystem::create_directories(dir_ + "Notes");
            std::ofstream(notes, std::ios::binary) << c.file;
        }
        // Opened on the Notes tab (index 1) from the call list.
        Call call{"0301", 1, 1};
        run(call, [&](Form& f) {
            auto* note = f.get<QTextEdit>("Note");
            if (c.shown) c.shown(*note);
            if (c.act) c.act(*note);
            // Cases that edit the notes save with OK; the others close with Ignore & Close.
            f.click(c.act ? "OK" : "SpeedButton1");
        });
        // A missing file reads as empty, the same as the empty `file` that the case with no file
        // starts from.
        std::ifstream in(notes, std::ios::binary);
        const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (c.saved) {
            c.saved(after);
        } else {
            EXPECT_EQ(after, c.file);
        }
    }
}

TEST_F(CallerForm, PrintIsOfferedOnHistoryAndNotesAndPrintsTheFormOnOnePage) {
    writeHive(callers());
    const auto ring = ringOf(150, {{1, 11, "0301", "1234", "first"}});
    struct Case {
        int startPage;
        std::vector<std::pair<const char*, bool>> pages;  // page shown, Print enabled there
    };
    const Case cases[] = {
        {0, {{"", true}, {"Page3", false}, {"Page2", true}, {"Page4", false}, {"Page1", true}}},
        {2, {{"", false}, {"Page5", false}, {"Page2", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startPage);
        Call call{"0301", c.startPage, 1, 0, &ring};
        run(call, [&](Form& f) {
            for (const auto& [page, enabled] : c.pages) {
                if (*page) f.show(page);
                EXPECT_EQ(f.get<QToolButton>("BtnPrint")->isEnabled(), enabled) << page;
            }
            f.click("SpeedButton1");
        });
    }

    const std::string pdf = dir_ + "form.pdf";
    const auto output = [&](const std::string& command) {
        const std::string out = dir_ + "out.txt";
        EXPECT_EQ(std::system((command + " " + pdf + " > " + out + " 2>&1").c_str()), 0) << command;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // A form that fits the page prints at its size on screen (the form's own pixels per
    // inch); a wider one is made smaller until it fits, still on one page.
    struct Size {
        int width;
        bool fits;
    };
    for (const Size& size : {Size{400, true}, Size{1000, false}}) {
        SCOPED_TRACE(size.width);
        std::filesystem::remove(pdf);
        // While set, Print writes this PDF file instead of printing. It is cleared right after the
        // run.
        g_printFile = pdf;
        int width = 0, dpi = 0;
        Call call{"0301", 0, 1, 0, &ring, size.width};
        run(call, [&](Form& f) {
            width = f.dialog.width();
            dpi = f.dialog.logicalDpiX();
            f.click("BtnPrint");
            f.click("SpeedButton1");
        });
        g_printFile.clear();
        const std::string info = output("pdfinfo");
        EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
        double pageWidth = 0;  // in points
        const std::size_t at = info.find("Page size:");
        // The first number after "Page size:" is the page width in points.
        if (at != std::string::npos) std::istringstream(info.substr(at + 10)) >> pageWidth;
        ASSERT_GT(pageWidth, 0) << info;
        // Skips the two heading lines of `pdfimages -list`. The 13th field of the first picture's
        // line is its horizontal pixels per inch.
        std::istringstream images(output("pdfimages -list"));
        std::string line;
        std::getline(images, line);
        std::getline(images, line);
        std::getline(images, line);  // the first picture, under the two heading lines
        std::istringstream fields(line);
        std::string page, number, type, w, h, colour, comp, bpc, enc, interp, object, id, xppi;
        fields >> page >> number >> type >> w >> h >> colour >> comp >> bpc >> enc >> interp >>
            object >> id >> xppi;
        EXPECT_EQ(page, "1") << line;
        // The picture keeps the form's full pixel width in both cases, so a wide form is scaled on
        // the page rather than resampled.
        EXPECT_EQ(w, std::to_string(width)) << line;
        if (size.fits) {
            EXPECT_EQ(xppi, std::to_string(dpi)) << line;
        } else {
            // At 96 pixels per inch, for example, 1000 pixels make 750 points. On a page 595
            // points wide the picture's pixels per inch must then be at least about 121.
            EXPECT_GT(width * 72.0 / dpi, pageWidth) << "the form fits the page anyway";
            ASSERT_FALSE(xppi.empty()) << line;
            EXPECT_LE(width * 72.0 / std::stod(xppi), pageWidth) << line;
        }
    }
}

TEST_F(CallerForm, LookupRaisesItsWindowOrRunsItsProgramAndEMailOpensAMessage) {
    // A stand-in for the desktop's mail handler records what it was asked to open.
    const std::string bin = dir_ + "bin/";
    std::filesystem::create_directories(bin);
    // Placed first on PATH, this `xdg-open` writes its first argument to mailto.txt, so the test
    // can see which address the E-Mail button opened.
    std::ofstream(bin + "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir_ << "mailto.txt\"\n";
    std::filesystem::permissions(bin + "xdg-open", std::filesystem::perms::owner_all);
    const std::string path = bin + ":" + std::getenv("PATH");
    const std::string savedPath = std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    // Without a display only this program's own windows are searched.
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    // Without DISPLAY, the lookup window search only covers this process's windows, such as
    // `lookupBook` below.
    unsetenv("DISPLAY");
    QWidget lookupBook;
    lookupBook.setWindowTitle("Lookup Book");
    lookupBook.show();

    // Only the first `%s` is replaced by the number. The second stays literal, hence the expected
    // files "a-0301" and "b-%s".
    const std::string touch = "/usr/bin/touch \"" + dir_ + "a-%s\" " + dir_ + "b-%s";
    struct Case {
        const char* window;
        std::string app;
        std::vector<std::string> started;  // files the program made; empty: nothing ran
        bool told = false;  // the form says that no lookup program is set
    };
    const Case cases[] = {
        {"", touch, {"a-0301", "b-%s"}},
        {"Lookup Book", touch, {}},
        {"lookup BOOK", touch, {}},  // the window search ignores letter case
        {"No Such Window", touch, {"a-0301", "b-%s"}},
        {"", "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        RegNode root = callers();
        RegNode* product = root.subkey("SOFTWARE\\ORVELIN");
        product->setString("LookupWindow", c.window);
        product->setString("LookupApp", c.app);
        writeHive(root);
        for (const char* f : {"a-0301", "b-%s", "mailto.txt"}) std::filesystem::remove(dir_ + f);
        Call call{"0301"};
        StderrCapture log(dir_ + "stderr.txt");
        run(call, [&](Form& f) {
            f.type("Page3", "EMail", " anne@example.org ");
            f.click("SpeedButton2");
            // Lookup copies the caller's number to the clipboard in every case.
            EXPECT_EQ(QApplication::clipboard()->text(), "0301");
            f.click("SpeedButton4");
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return std::filesystem::exists(dir_ + "mailto.txt"); }, 5000));
            for (const std::string& file : c.started)
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return std::filesystem::exists(dir_ + file); }, 5000))
                    << file;
            f.click("SpeedButton1");
        });
        if (c.started.empty()) {
            // Waits briefly so that a program started by mistake has had time to create its file
            // before its absence is checked.
            QTest::qWait(300);
            EXPECT_FALSE(std::filesystem::exists(dir_ + "a-0301"));
        }
        EXPECT_EQ(log.finish().find("No lookup program is set. Name one on the Lookup page of the "
                                    "options.") != std::string::npos,
                  c.told);
        std::ifstream mail(dir_ + "mailto.txt");
        std::string opened;
        std::getline(mail, opened);
        // The spaces typed round the address are dropped before "mailto:" is added.
        EXPECT_EQ(opened, "mailto:anne@example.org");
    }
    // PATH and DISPLAY are restored so the tests that follow run with the original environment.
    setenv("PATH", savedPath.c_str(), 1);
    if (display) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

// Lookup and E-Mail whose programs are missing: the form says so in a box, the click never
// just does nothing.
TEST_F(CallerForm, LookupAndEMailWithoutTheirProgramsSaySo) {
    const std::string savedPath = std::getenv("PATH");
    // An empty directory used as the whole PATH, so neither the lookup program nor `xdg-open` can
    // be found.
    const std::string empty = dir_ + "no-programs";
    std::filesystem::create_directories(empty);
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    unsetenv("DISPLAY");
    RegNode root = callers();
    root.subkey("SOFTWARE\\ORVELIN")->setString("LookupWindow", "");
    root.subkey("SOFTWARE\\ORVELIN")->setString("LookupApp", "no-such-lookup %s");
    writeHive(root);
    const struct {
        const char* button;
        const char* program;
    } cases[] = {{"SpeedButton2", "no-such-lookup"}, {"SpeedButton4", "xdg-open"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        setenv("PATH", empty.c_str(), 1);
        StderrCapture log(dir_ + "stderr.txt");
        Call call{"0301"};
        run(call, [&](Form& f) {
            f.type("Page3", "EMail", "anne@example.org");
            f.click(c.button);
            EXPECT_TRUE(f.dialog.isVisible());
            f.click("SpeedButton1");
        });
        // Restored before the log is read and before the next case sets PATH to the empty
        // directory again.
        setenv("PATH", savedPath.c_str(), 1);
        const std::string said = log.finish();
        EXPECT_NE(said.find("Could not start the program."), std::string::npos) << said;
        // The message must name the program that failed to start, not only say that something
        // failed.
        EXPECT_NE(said.find(c.program), std::string::npos) << said;
    }
    if (display) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

TEST_F(CallerForm, BackStartsAPlayingGreetingOverAndUncheckingClosesThePlayer) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "plays through the test command's sound server";
    // 20 seconds keeps the greeting playing while Back is pressed.
    withPersonalGreeting(20);
    Call call{"0301", 3, 0};
    run(call, [](Form& f) {
        orvelin::test::expectBackStartsOver([&](const char* name) { f.click(name); });
        f.click("PersonalVoice");  // unchecked: the player has no greeting any more
        f.click("Play");
        QTest::qWait(300);
        // Once PersonalVoice is unchecked, Play must open no sound stream at all.
        EXPECT_TRUE(orvelin::test::soundStreams().empty());
        f.click("SpeedButton1");
    });
}

TEST_F(CallerForm, PlayAfterRecordPlaysTheNewRecording) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "records through the test command's sound server";
    // 60 seconds keeps the greeting playing throughout the record-then-play check; the one-second
    // Ding.wav is written next to it.
    withPersonalGreeting(60);
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Ding.wav", 1);
    Call call{"0301", 3, 0};
    run(call, [](Form& f) {
        orvelin::test::expectPlayAfterRecordPlaysTheRecording([&](const char* name) { f.click(name); });
        f.click("SpeedButton1");
    });
}

// A microphone that opens and hears nothing leaves the caller's greeting as it was, and
// the form says so.
TEST_F(CallerForm, ARecordingWithoutSoundKeepsTheGreetingAndSaysSo) {
    orvelin::test::MuteSoundServer server;
    // Skips when no private sound server can be started.
    if (!server.ready()) GTEST_SKIP() << "no pulseaudio to run a private sound server";
    withPersonalGreeting(2);
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Ding.wav", 1);
    const auto before = std::filesystem::file_size(dir_ + "anne.wav");
    StderrCapture log(dir_ + "stderr.txt");
    Call call{"0301", 3, 0};
    run(call, [](Form& f) {
        f.click("Record");
        QTest::qWait(300);
        f.click("Stop");
        f.click("OK");
    });
    EXPECT_NE(log.finish().find("Nothing was recorded; the greeting was not changed."), std::string::npos);
    // The greeting file keeps its size, so the silent recording did not overwrite it.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "anne.wav"), before);
}

TEST_F(CallerForm, AGreetingRecordedAfterARenameGoesToTheNewNumber) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "records through the test command's sound server";
    writeHive(callers());
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Ding.wav", 1);
    Call call{"0301", 2, 0};
    EXPECT_EQ(run(call,
                  [](Form& f) {
                      // The number is changed before recording, and the recording must land under
                      // the new number.
                      f.type("Page3", "CallerNumber", "0302");
                      f.show("Page4");
                      f.click("PersonalVoice");
                      f.click("Record");
                      QTest::qWait(400);
                      f.click("Stop");
                      f.click("OK");
                  }),
              1);
    const auto sound = orvelin::media::ReadWaveSound(dir_ + "Answer/0302.wav");
    ASSERT_TRUE(sound) << "the greeting of the new number was not written";
    EXPECT_EQ(sound->rate, 8000);
    // 800 samples at 8000 per second is 0.1 s, well under the 400 ms recorded.
    EXPECT_GT(sound->samples.size(), 800u);
}

TEST_F(CallerForm, APersonalGreetingThatIsMissingGetsTheBeepAndAGoodOneIsKept) {
    struct Case {
        const char* name;
        std::string personalWav;  // the caller's "PersonalWav"
        bool greetingThere;       // Answer/0301.wav exists before
        bool copied;              // Answer/0301.wav is the beep afterwards
    };
    const Case cases[] = {
        {"no greeting: the beep stands in", "", false, true},
        {"a greeting of the caller's own stays", "", true, false},
        {"a named greeting that is missing: the beep goes to the number's file", "/nonexistent/x.wav",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegNode root = callers();
        RegNode* anne = root.subkey(std::string(kCallers) + "0301");
        anne->setDword("PersonalMsg", 1);
        anne->setString("PersonalWav", c.personalWav);
        writeHive(root);
        std::filesystem::remove(dir_ + "Answer/0301.wav");
        orvelin::test::writeSilentGreeting(dir_ + "Answer/Ding.wav", 1);
        if (c.greetingThere) orvelin::test::writeSilentGreeting(dir_ + "Answer/0301.wav", 3);
        Call call{"0301"};
        run(call, [](Form& f) { f.click("SpeedButton1"); });
        const auto greeting = orvelin::media::ReadWaveSound(dir_ + "Answer/0301.wav");
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->samples.size(), c.copied ? 8000u : 24000u);
    }
}

TEST_F(CallerForm, AKeyThatCannotBeWrittenIsNotReportedAsSaved) {
    // With a directory where the hive file should be, the save cannot be written. The form must
    // then return 0 and log the failure instead of reporting a save.
    std::filesystem::create_directories(hive_);
    StderrCapture log(dir_ + "stderr.txt");
    Call call{"", 2, 0};
    EXPECT_EQ(run(call,
                  [](Form& f) {
                      f.type("Page3", "CallerNumber", "0309");
                      f.click("OK");
                  }),
              0);
    EXPECT_NE(log.finish().find(orvelin::test::kSaveFailed), std::string::npos);
}

TEST_F(CallerForm, SmsAsksTheProgramWithTheCellularNumberAsTyped) {
    struct Case {
        std::uint32_t infoMask;
        const char* cellular;
        int calls;
        int answer = 0;
    };
    // A trailing space is sent exactly as typed. An empty cellular field sends nothing. With mask
    // 0x01 the button is disabled, so the click does nothing. An answer below 0 logs "Internal
    // error".
    for (const Case& c : {Case{0x19, "0171 ", 1}, Case{0x19, "", 0}, Case{0x01, "0171", 0},
                          Case{0x19, "0171", 1, -1}}) {
        SCOPED_TRACE(c.infoMask);
        RegNode root = callers();
        root.subkey("SOFTWARE\\ORVELIN")->setDword("Info Mask", c.infoMask);
        writeHive(root);
        g_sent = {};
        g_sent.answer = c.answer;
        StderrCapture log(dir_ + "stderr.txt");
        Call call{"0301"};
        run(call, [&](Form& f) {
            f.type("Page3", "Cellular", c.cellular);
            EXPECT_EQ(f.get<QToolButton>("SpeedButton3")->isEnabled(), c.infoMask == 0x19);
            f.click("SpeedButton3");
            EXPECT_TRUE(f.dialog.isVisible());
            f.click("SpeedButton1");
        });
        EXPECT_EQ(g_sent.calls, c.calls);
        EXPECT_EQ(log.finish().find("Internal error") != std::string::npos, c.answer < 0);
        if (c.calls) {
            // The same first argument is expected every time a request is sent.
            EXPECT_EQ(g_sent.wParam, 0x2020u);
            EXPECT_EQ(g_sent.text, c.cellular);
        }
    }
}

TEST_F(CallerForm, Screenshots) {
    const char* shots = std::getenv("ORVELIN_SCREENSHOTS");
    // Skips unless a screenshot folder is named and the program is running under X.
    if (!shots || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "runs under Xvfb (CallerFormScreens.UnderXvfb)";
    writeHive(callers());
    std::filesystem::create_directories(shots);
    Call call{"0301", 2, 0};
    run(call, [&](Form& f) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.dialog));
        // One screenshot each of the Info, Answer and Launch pages, named after the page.
        for (const char* page : {"Page3", "Page4", "Page5"}) {
            f.show(page);
            orvelin::test::saveScreenshot(f.dialog,
                                          std::string(shots) + "/caller-" + page + ".png");
        }
        f.click("SpeedButton1");
    });
}

TEST(CallerFormScreens, UnderXvfb) {
    orvelin::test::ScreenshotsUnderXvfb("caller-screenshots", "CallerForm.Screenshots", 3);
}

// Under a real X server, where boxes are shown and take the focus: Save with the number
// left empty says so in one box, though the box takes the focus from the number field.
TEST_F(CallerForm, SaveWithTheNumberLeftEmptyShowsOneBox) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "runs under Xvfb (CallerFormBoxes.UnderXvfb)";
    writeHive(callers());
    // Every 50 ms the timer accepts whatever message box is modal and records its text, so a
    // second box would be counted rather than block the test.
    std::vector<QString> boxes;
    QTimer answer;
    answer.setInterval(50);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back(box->text());
            box->accept();
        }
    });
    Call call{"", 2, 0};
    run(call, [&](Form& f) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.dialog));
        f.dialog.activateWindow();
        auto* number = f.get<QLineEdit>("CallerNumber");
        // Typed and taken back: the field is empty but was edited.
        f.type("Page3", "CallerNumber", "1");
        QTest::keyClick(number, Qt::Key_Backspace);
        ASSERT_TRUE(QTest::qWaitFor([&] { return number->hasFocus(); }, 5000));
        answer.start();
        f.click("OK");
        QTest::qWait(500);
        answer.stop();
        // Exactly one box, even though the box takes the focus away from the number field.
        EXPECT_EQ(boxes, std::vector<QString>{"This field can not be empty"});
        f.click("SpeedButton1");
    });
}

TEST(CallerFormBoxes, UnderXvfb) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run missing (Debian package xvfb)";
    // `readlink` writes no terminator, so the buffer is zeroed and at most size − 1 bytes are
    // read.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Reruns this executable under `xvfb-run` with only the box test selected. Leak detection is
    // turned off for the child process.
    const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=xcb ") +
                                "xvfb-run -a -s '-screen 0 1024x768x24' '" + self +
                                "' --gtest_filter=CallerForm.SaveWithTheNumberLeftEmptyShowsOneBox";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
