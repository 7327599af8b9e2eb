// The number dialog as the program opens it: the library loaded by file name, the export
// called once, the form driven by hand while it runs modally, the library gone afterwards.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>

#include "media/alsa_player.h"
#include "media/wavefile.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "tests/support/qt_environment.h"
#include "tests/tessaly/form_fixture.h"
#include "tests/tessaly/mute_sound_server.h"
#include "tests/tessaly/screenshots.h"

namespace {

using orvelin::test::StderrCapture;
using platform::RegNode;

// Libraries are loaded from the build directory by file name, as the program loads them; every run
// below joins this directory with kLibrary to name the library.
const std::string kDir = ORVELIN_BUILD_DIR;
constexpr const char* kLibrary = "libtessaly.so";
// Controller 1 keeps its MSN pages under this key, and controller 2 under the same key with "2"
// appended (see the baseline and the controller 2 case).
constexpr const char* kMsnKey = "SOFTWARE\\ORVELIN\\MSN";
// Searched for in captured stderr. A save prints it only when a saved mask differs from the fresh
// values 0x10012 and 1.
constexpr const char* kRestart = "Orvelin must be restarted for the changes to take effect.";
// Printed when Record cannot start, for example while Answer/Ding.wav is missing.
constexpr const char* kMediaError = "Internal error: Media Player";

// A view of the open dialog that finds each widget by object name on every call. It holds a
// reference to the dialog, so it is only usable inside the driver that run() passes it to.
struct Form {
    QDialog& dialog;
    QTreeWidget* tree() { return dialog.findChild<QTreeWidget*>("TreeView1"); }
    QTableWidget* grid() { return dialog.findChild<QTableWidget*>("StringGrid1"); }
    // Clicks the tool button with this object name. The tests use Save, Ignore, Play, Stop, Back
    // and Record.
    void button(const char* name) { dialog.findChild<QToolButton*>(name)->click(); }
    // msn 0 chooses the controller's own node.
    void choose(int controller, int msn) {
        // Controllers count from 1 in the tree: choose(2, 10) selects child 9 of top-level item 1,
        // and choose(1, 0) selects top-level item 0 itself.
        QTreeWidgetItem* c = tree()->topLevelItem(controller - 1);
        ASSERT_NE(c, nullptr);
        tree()->setCurrentItem(msn ? c->child(msn - 1) : c);
    }
    // Column 1 holds the values and column 0 the row labels, so every read and click here goes to
    // column 1.
    QString cell(int row) { return grid()->item(row, 1)->text(); }
    std::vector<std::string> column() {
        std::vector<std::string> out;
        // Each page, controller or MSN, has exactly eight rows, and the expected columns below
        // list them in order.
        for (int row = 0; row < 8; ++row) out.push_back(cell(row).toStdString());
        return out;
    }
    void click(int row) {
        // A real mouse press at the centre of the value cell, sent through the viewport so that
        // the form's own click handling runs. On flag rows this flips Yes and No.
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {},
                          grid()->visualItemRect(grid()->item(row, 1)).center());
    }
    // Clicks the cell, then types into its editor over what it held.
    void type(int row, const QString& text) {
        click(row);
        // After the click the form is expected to have put a QLineEdit on that cell as its index
        // widget; typeInto then replaces the text it held.
        auto* edit = qobject_cast<QLineEdit*>(grid()->indexWidget(grid()->model()->index(row, 1)));
        ASSERT_NE(edit, nullptr) << "no editor on row " << row;
        orvelin::test::typeInto(edit, text);
    }
};

// Fixture for the number dialog. Its base supplies the directory dir_ that is passed to the
// export, the hive file hive_, and the hive helpers.
class MsnForm : public orvelin::test::HiveFormTest {
  protected:
    MsnForm() : HiveFormTest("msn") {}

    // Runs the export with `drive` acting on the open form (and closing it); the result.
    int run(const std::function<void(Form&)>& drive, int controllers = 1, int fax = 1,
            QSize size = QSize(640, 480)) {
        // runModal loads the library by path, makes the call from the second lambda, and runs the
        // first lambda against the form while it is open modally.
        const auto r = orvelin::test::runModal(
            kDir + "/" + kLibrary,
            [&](QDialog& dialog) {
                Form form{dialog};
                drive(form);
            },
            [&] {
                using Invoke = int(const char*, int, int, int, int, int, int);
                // The export takes the directory, controller count, fax flag, left 100, top 80,
                // then height before width. That is why size.height() comes first.
                return platform::callLibraryExportIn<Invoke>(kDir, kLibrary, "_InvokeMSNDialog",
                                                             dir_.c_str(), controllers, fax, 100,
                                                             80, size.height(), size.width());
            });
        // -1 stands for "no value", which happens when the export could not be called. The tests
        // expect 1 after a save and 2 when nothing was saved.
        return r.value.value_or(-1);
    }
};

// The controller page with no stored settings. Rows 0 and 5 are the CIP and info masks, computed
// from the flag rows rather than toggled themselves.
const std::vector<std::string> kFreshController = {"0x10012", "No", "Yes", "No", "Yes",
                                                   "0x0001",  "Yes", "No"};

TEST_F(MsnForm, ControllerRowsSetTheMasksAndTheSaveWritesThem) {
    struct Case {
        const char* name;
        std::vector<int> clicks;  // rows of the controller node, in order
        std::vector<std::string> shown;
        std::uint32_t cip, info;
    };
    // Each case lists its clicks, the page afterwards, and the masks the save must write. For
    // example, clicking row 7 turns extended on, giving CIP 0x30012 and info 0x19.
    const Case cases[] = {
        {"everything turns the services off", {1}, {"0x0001", "Yes", "No", "No", "No", "0x0001", "Yes", "No"}, 1, 1},
        {"telephony again after everything", {1, 2}, {"0x10012", "No", "Yes", "No", "No", "0x0001", "Yes", "No"}, 0x10012, 1},
        {"data on, fax off", {3, 4}, {"0x10116", "No", "Yes", "Yes", "No", "0x0001", "Yes", "No"}, 0x10116, 1},
        {"general and extended", {7}, {"0x30012", "No", "Yes", "No", "Yes", "0x0019", "Yes", "Yes"}, 0x30012, 0x19},
        {"computed rows and labels do not toggle", {0, 5}, kFreshController, 0x30012, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a hive file, so the page opens with the fresh defaults and a
        // save that writes nothing can be seen as the file's absence.
        std::filesystem::remove(hive_);
        StderrCapture log(dir_ + "stderr.txt");
        const int result = run([&](Form& f) {
            f.choose(1, 0);
            EXPECT_EQ(f.column(), kFreshController);
            for (int row : c.clicks) f.click(row);
            // A click on the label of row 2. It must change nothing, as each case's expected
            // column confirms.
            QTest::mouseClick(f.grid()->viewport(), Qt::LeftButton, {},
                              f.grid()->visualItemRect(f.grid()->item(2, 0)).center());
            EXPECT_EQ(f.column(), c.shown);
            f.button("Save");
        });
        // Clicking rows 0 and 5 toggles nothing, so that case saves nothing and ends with 2. So
        // does an empty click list.
        const bool changed = !c.clicks.empty() && c.clicks != std::vector<int>{0, 5};
        EXPECT_EQ(result, changed ? 1 : 2);
        const std::string said = log.finish();
        if (!changed) {
            EXPECT_FALSE(std::filesystem::exists(hive_));
            continue;
        }
        const RegNode root = readHive();
        const RegNode* k = root.subkey("SOFTWARE\\ORVELIN");
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->readDword("CIP Mask", 0), c.cip);
        EXPECT_EQ(k->readDword("Info Mask", 0), c.info);
        // The case "telephony again after everything" saves 0x10012 and 1, the fresh values. Its
        // result is 1, yet no restart notice may appear.
        const bool restart = c.cip != 0x10012 || c.info != 1;
        EXPECT_EQ(said.find(kRestart) != std::string::npos, restart) << said;
    }
}

// A hive with two controllers' worth of values, and keys the form does not own.
RegNode baseline() {
    // MSN1 and MSN2 carry values, while MSN10 and the other MSNs have none, so defaults can be
    // told apart from stored values.
    RegNode root;
    RegNode* p = root.createSubkey("SOFTWARE\\ORVELIN");
    p->setDword("CIP Mask", 0x10012);
    p->setDword("Options", 0x92);
    RegNode* m = root.createSubkey(kMsnKey);
    m->setBinary("Popup Settings", std::vector<std::uint8_t>{0x01, 0xFC});  // bits 10-15 set
    m->setBinary("Log Settings", std::vector<std::uint8_t>{0x03, 0x00});
    m->setBinary("Answer Settings", std::vector<std::uint8_t>{0x00, 0x00});
    m->setBinary("Fax Setting", std::vector<std::uint8_t>{0x02, 0x00});
    m->createSubkey("Numbers")->setString("MSN1", "1234");
    m->createSubkey("Numbers")->setString("MSN2", "5678");
    m->createSubkey("Names")->setString("MSN1", "Office");
    m->createSubkey("Recording delay")->setString("MSN2", "5");
    // The second controller's own key. It holds only a number for MSN1, which the controller 2
    // case reads back unchanged.
    RegNode* m2 = root.createSubkey(std::string(kMsnKey) + "2");
    m2->createSubkey("Numbers")->setString("MSN1", "9999");
    // A caller entry the form does not own; a save must leave it exactly as it was.
    root.createSubkey("SOFTWARE\\ORVELIN\\Callers\\0301")->setString("Name", "Anne");
    return root;
}

TEST_F(MsnForm, MsnEditsLandInTheHiveOnlyWhenSaved) {
    struct Case {
        const char* name;
        int controllers, fax;
        std::function<void(Form&)> act;  // ends by closing
        int result;
        std::function<void(const RegNode&)> check;  // on the saved hive
    };
    // Returns an empty vector when the key or the value is missing, so a missing value never
    // equals an expected byte list.
    const auto bytes = [](const RegNode& root, const std::string& key, const char* value) {
        const RegNode* k = root.subkey(key);
        const platform::RegValue* v = k ? k->value(value) : nullptr;
        return v ? v->data : std::vector<std::uint8_t>{};
    };
    const auto text = [](const RegNode& root, const std::string& key, const char* value) {
        const RegNode* k = root.subkey(key);
        return k ? k->readString(value, "<none>") : std::string("<no key>");
    };
    const std::string numbers = std::string(kMsnKey) + "\\Numbers";
    const Case cases[] = {
        {"display text, Save & Close", 1, 1,
         [](Form& f) {
             f.choose(1, 2);
             // MSN2's page reads: number, name, four flags, recording delay "5" as stored, and
             // maximum recording time "180" by default.
             EXPECT_EQ(f.column(), (std::vector<std::string>{"5678", "", "No", "Yes", "No", "Yes", "5", "180"}));
             f.type(1, "Kitchen");
             f.button("Save");
         },
         1,
         [&](const RegNode& r) {
             EXPECT_EQ(text(r, std::string(kMsnKey) + "\\Names", "MSN2"), "Kitchen");
             EXPECT_EQ(text(r, std::string(kMsnKey) + "\\Names", "MSN1"), "Office");
             // MSN10 had no stored time, yet the save writes its default 180.
             EXPECT_EQ(text(r, std::string(kMsnKey) + "\\Max recording time", "MSN10"), "180");
             // Only a name changed, so the popup bytes, including the high bits the form does not
             // show, come back as stored.
             EXPECT_EQ(bytes(r, kMsnKey, "Popup Settings"), (std::vector<std::uint8_t>{0x01, 0xFC}));
             EXPECT_EQ(text(r, "SOFTWARE\\ORVELIN\\Callers\\0301", "Name"), "Anne");
         }},
        {"answer on turns fax off; the close box keeps the unleft node's edits", 1, 1,
         [](Form& f) {
             f.choose(1, 2);
             // Turning answer (row 4) on switches fax (row 5) off. Turning fax back on then
             // switches answer off again.
             f.click(4);
             EXPECT_EQ(f.cell(4), "Yes");
             EXPECT_EQ(f.cell(5), "No");
             f.click(5);
             EXPECT_EQ(f.cell(4), "No");
             f.type(0, "12345678901234567890");  // cut to the 13 bytes the program reads
             f.dialog.close();
         },
         1,
         [&](const RegNode& r) {
             // After both toggles MSN2's bits are where they began: fax bit 0x02 set and answer
             // clear.
             EXPECT_EQ(bytes(r, kMsnKey, "Fax Setting"), (std::vector<std::uint8_t>{0x02, 0x00}));
             EXPECT_EQ(bytes(r, kMsnKey, "Answer Settings"), (std::vector<std::uint8_t>{0x00, 0x00}));
             // The close box saves the edits on the node still shown (result 1); the 20 digits
             // come back cut to their first 13.
             EXPECT_EQ(text(r, numbers, "MSN2"), "1234567890123");
         }},
        {"without fax a fax cell never stays Yes and the mask is saved 0", 1, 0,
         [](Form& f) {
             f.choose(1, 2);
             EXPECT_EQ(f.cell(5), "No");
             f.click(5);
             EXPECT_EQ(f.cell(5), "No");
             // Row 2 sets MSN2's popup bit, so 0x01 becomes 0x03. The high byte 0xFC is kept,
             // while the stored fax bit 0x02 is cleared because fax is off.
             f.click(2);
             f.button("Save");
         },
         1,
         [&](const RegNode& r) {
             EXPECT_EQ(bytes(r, kMsnKey, "Fax Setting"), (std::vector<std::uint8_t>{0, 0}));
             EXPECT_EQ(bytes(r, kMsnKey, "Popup Settings"), (std::vector<std::uint8_t>{0x03, 0xFC}));
         }},
        {"controller 2 reads and writes its own key; the first number is editable", 2, 1,
         [](Form& f) {
             f.choose(2, 1);
             EXPECT_EQ(f.cell(0), "9999");
             f.type(6, "2x0");  // digits only
             // Moving to controller 1 keeps the delay typed on controller 2, and both are written
             // by the single save.
             f.choose(1, 1);
             f.type(0, "4321");
             f.button("Save");
         },
         1,
         [&](const RegNode& r) {
             EXPECT_EQ(text(r, std::string(kMsnKey) + "2\\Recording delay", "MSN1"), "20");
             EXPECT_EQ(text(r, numbers, "MSN1"), "4321");
             EXPECT_EQ(text(r, std::string(kMsnKey) + "2\\Numbers", "MSN1"), "9999");
         }},
        {"Ignore & Close writes nothing", 1, 1,
         [](Form& f) {
             f.choose(1, 2);
             f.type(1, "Kitchen");
             // Edits are made, the node is left, and a controller row is toggled. Ignore must
             // still leave the hive untouched.
             f.choose(1, 0);
             f.click(1);
             f.button("Ignore");
         },
         2, nullptr},
        {"Save & Close without a change writes nothing", 1, 1,
         [](Form& f) {
             // Only moving between nodes counts as no change, so Save returns 2 and the hive text
             // stays identical.
             f.choose(1, 3);
             f.choose(1, 0);
             f.button("Save");
         },
         2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same baseline, and the text snapshot is what a case without a
        // check is compared against.
        writeHive(baseline());
        const std::string before = hiveText();
        StderrCapture log(dir_ + "stderr.txt");
        EXPECT_EQ(run(c.act, c.controllers, c.fax), c.result);
        // None of these cases changes the controller masks, so no case may ask for a restart.
        EXPECT_EQ(log.finish().find(kRestart), std::string::npos);
        if (c.check) c.check(readHive()); else EXPECT_EQ(hiveText(), before);
    }
}

TEST_F(MsnForm, HostileStoredValuesAndArgumentsOpenSoundly) {
    RegNode root;
    // A CIP mask stored as a string is not used; the page shows the default 0x10012.
    root.createSubkey("SOFTWARE\\ORVELIN")->setString("CIP Mask", "lots");
    RegNode* m = root.createSubkey(kMsnKey);
    // The 4-byte value is not read as a mask, so MSN1's flag rows all show No.
    m->setDword("Popup Settings", 0xFFFFFFFF);                          // 4 bytes: no mask
    // A single byte is accepted: 0x04 sets MSN3's log flag, which shows as "Yes" in row 3 of
    // MSN3's page.
    m->setBinary("Log Settings", std::vector<std::uint8_t>{0x04});      // 1 byte: MSN 3
    // Shown cut to 13 characters, as with a typed number.
    m->createSubkey("Numbers")->setString("MSN1", std::string(4000, '7'));
    // A number stored as a DWORD shows as an empty cell.
    m->createSubkey("Numbers")->setDword("MSN2", 42);
    // Only the 23 'a' characters are shown; the two-byte character and the rest are dropped.
    m->createSubkey("Names")->setString("MSN1", std::string(23, 'a') + "\xC3\xA9xyz");
    // Out-of-range values fall back to the defaults: -1 shows as 15, and 99999999999 as 180.
    m->createSubkey("Recording delay")->setString("MSN1", "-1");
    m->createSubkey("Max recording time")->setString("MSN1", "99999999999");
    writeHive(root);
    const std::string before = hiveText();
    EXPECT_EQ(run([](Form& f) {
                  f.choose(1, 0);
                  EXPECT_EQ(f.cell(0), "0x10012");
                  f.choose(1, 1);
                  EXPECT_EQ(f.column(), (std::vector<std::string>{std::string(13, '7'), std::string(23, 'a'),
                                                                 "No", "No", "No", "No", "15", "180"}));
                  f.choose(1, 2);
                  EXPECT_EQ(f.cell(0), "");
                  f.choose(1, 3);
                  EXPECT_EQ(f.cell(3), "Yes");
                  f.button("Ignore");
              }),
              2);
    EXPECT_EQ(hiveText(), before);
    // A count of zero or below gives an empty tree, while 100000 gives 127 controllers. Each run
    // must still open and close with 2.
    for (int controllers : {-5, 0, 100000}) {
        SCOPED_TRACE(controllers);
        EXPECT_EQ(run([&](Form& f) {
                      EXPECT_EQ(f.tree()->topLevelItemCount(), controllers > 0 ? 127 : 0);
                      f.button("Ignore");
                  }, controllers),
                  2);
    }
}

TEST_F(MsnForm, AFailedSaveIsReportedAndNotCountedAsSaved) {
    // A directory where the hive file should be makes the write fail. The form reports kSaveFailed
    // and returns 2, not 1.
    std::filesystem::create_directories(hive_);  // a hive that cannot be written
    StderrCapture log(dir_ + "stderr.txt");
    EXPECT_EQ(run([](Form& f) {
                  f.choose(1, 1);
                  f.type(1, "Office");
                  f.button("Save");
              }),
              2);
    EXPECT_NE(log.finish().find(orvelin::test::kSaveFailed), std::string::npos);
}

TEST_F(MsnForm, RecordingNeedsTheBeepAndIsSavedWhenTheNodeIsLeft) {
    StderrCapture log(dir_ + "stderr.txt");
    // Without Answer/Ding.wav, Record reports the media error and no greeting file appears.
    EXPECT_EQ(run([](Form& f) {
                  f.choose(1, 3);
                  f.button("Record");
                  f.button("Ignore");
              }),
              2);
    EXPECT_NE(log.finish().find(kMediaError), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "Answer/Welcome3.wav"));

    // A beep to record over, as the program installs it.
    const std::vector<std::uint8_t> beep(800, 0xD5);
    // A WAV header for A-law data with 800 data bytes, followed by those bytes, makes
    // Answer/Ding.wav.
    const auto header = orvelin::media::MakeWaveHeader(orvelin::media::WaveFormatALaw, 800);
    std::ofstream ding(dir_ + "Answer/Ding.wav", std::ios::binary);
    ding.write(reinterpret_cast<const char*>(header.data()), header.size());
    ding.write(reinterpret_cast<const char*>(beep.data()), beep.size());
    ding.close();
    for (int node : {3, 0}) {  // an MSN, and the controller's shared greeting
        SCOPED_TRACE(node);
        StderrCapture again(dir_ + "stderr.txt");
        bool recorded = false;
        run([&](Form& f) {
            f.choose(1, node);
            f.button("Record");
            // Checked right after Record: the absence of the media error in the output so far
            // means recording started.
            recorded = again.finish().find(kMediaError) == std::string::npos;
            QTest::qWait(500);
            f.button("Stop");
            // Leaving the node saves the recording even though Ignore follows, so the file is
            // checked after the run.
            f.choose(1, node == 0 ? 1 : 0);
            f.button("Ignore");
        });
        // Under the test command a sound server with a capture source runs.
        if (!recorded && std::getenv("PULSE_SERVER")) FAIL() << "the sound server records nothing";
        if (!recorded) GTEST_SKIP() << "no capture device";
        // Node 0 writes the shared Welcome.wav, while MSN3 writes Welcome3.wav.
        const std::string path = dir_ + "Answer/Welcome" + (node ? std::to_string(node) : "") + ".wav";
        std::string why;
        const auto sound = orvelin::media::ReadWaveSound(path, &why);
        ASSERT_TRUE(sound) << path << ": " << why;
        // The recording is read back as an 8000 Hz sound with at least one sample.
        EXPECT_EQ(sound->rate, 8000);
        EXPECT_GT(sound->samples.size(), 0u);
    }
}

// A microphone that opens and hears nothing leaves the line's greeting as it was, and the
// form says so when the node is left.
TEST_F(MsnForm, ARecordingWithoutSoundKeepsTheGreetingAndSaysSo) {
    // While the server lives, PULSE_SERVER names it; it is restored when the server is destroyed
    // at the end of the test.
    orvelin::test::MuteSoundServer server;
    if (!server.ready()) GTEST_SKIP() << "no pulseaudio to run a private sound server";
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Ding.wav", 1);
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Welcome3.wav", 2);
    const auto before = std::filesystem::file_size(dir_ + "Answer/Welcome3.wav");
    StderrCapture log(dir_ + "stderr.txt");
    run([](Form& f) {
        f.choose(1, 3);
        f.button("Record");
        QTest::qWait(300);
        f.button("Stop");
        // Leaving the node after an empty capture prints the notice and keeps Welcome3.wav as it
        // was.
        f.choose(1, 0);
        f.button("Ignore");
    });
    EXPECT_NE(log.finish().find("Nothing was recorded; the greeting was not changed."), std::string::npos);
    // The greeting file keeps its exact size, so it was not rewritten.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "Answer/Welcome3.wav"), before);
}

TEST_F(MsnForm, PlayAfterRecordPlaysTheNewRecording) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "records through the test command's sound server";
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Ding.wav", 1);
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Welcome3.wav", 60);
    const auto before = std::filesystem::file_size(dir_ + "Answer/Welcome3.wav");
    run([](Form& f) {
        f.choose(1, 3);
        orvelin::test::expectPlayAfterRecordPlaysTheRecording([&](const char* name) { f.button(name); });
        f.button("Ignore");
    });
    // Leaving with Ignore brings back the greeting that was there before the recording.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "Answer/Welcome3.wav"), before)
        << "Ignore & Close kept the recording";
}

// 300 by 240 is the smallest size a form accepts: every button and every label and value
// is still there to see and use.
TEST_F(MsnForm, AtTheSmallestSizeEveryButtonLabelAndValueStaysInReach) {
    // The size is passed as width 300 by height 240, and run() hands the height to the export
    // first.
    run(
        [](Form& f) {
            EXPECT_EQ(f.dialog.size(), QSize(300, 240));
            for (const char* name : {"Ignore", "Save", "Play", "Stop", "Back", "Record"})
                EXPECT_TRUE(f.dialog.findChild<QToolButton*>(name)->isVisible())
                    << name << " is behind the tool bar's overflow";
            for (int node : {0, 3}) {
                SCOPED_TRACE(node);
                f.choose(1, node);
                QTableWidget* grid = f.grid();
                const QFontMetrics metrics(grid->font());
                // Both columns fit side by side in the viewport, so no text is reached only by
                // scrolling.
                EXPECT_LE(grid->columnWidth(0) + grid->columnWidth(1), grid->viewport()->width());
                for (int row = 0; row < 8; ++row) {
                    EXPECT_GE(grid->columnWidth(0),
                              metrics.horizontalAdvance(grid->item(row, 0)->text()))
                        << "label of row " << row;
                    EXPECT_GE(grid->columnWidth(1),
                              metrics.horizontalAdvance(grid->item(row, 1)->text()))
                        << "value of row " << row;
                }
            }
            f.button("Ignore");
        },
        1, 1, QSize(300, 240));
}

// Under a real X server: the controller and an MSN page.
TEST_F(MsnForm, KeyPressAndDoubleClickToggleTheFlagRowsOnly) {
    // MSN2's page, where rows 2 to 5 are flags and row 6 is text.
    run([](Form& f) {
        f.choose(1, 2);
        auto* grid = f.grid();
        // The double click alone (a real one is a click first, which toggles as well).
        const auto doubleClick = [&](int row, int column) { emit grid->cellDoubleClicked(row, column); };
        const auto flip = [](const std::string& v) { return v == "Yes" ? "No" : "Yes"; };
        std::vector<std::string> expected = f.column();
        grid->setFocus();
        grid->setCurrentCell(2, 1);
        QTest::keyClick(grid, Qt::Key_X);  // toggles; the key itself is swallowed
        expected[2] = flip(expected[2]);
        EXPECT_EQ(f.column(), expected);
        doubleClick(3, 1);
        expected[3] = flip(expected[3]);
        EXPECT_EQ(f.column(), expected);
        doubleClick(3, 0);  // the label column does nothing
        doubleClick(6, 1);  // nor does a text row
        EXPECT_EQ(f.column(), expected);
        f.button("Ignore");
    });
}

// Two controllers are asked for, so choose(2, 10) finds a second top-level item.
TEST_F(MsnForm, CaptionNamesTheControllerAndMsnShown) {
    run(
        [](Form& f) {
            EXPECT_EQ(f.dialog.windowTitle(), "MSN settings");
            EXPECT_EQ(f.dialog.windowType(), Qt::Tool);  // a sizeable tool window
            f.choose(1, 3);
            EXPECT_EQ(f.dialog.windowTitle(), "MSN settings. Controller 1 MSN3");
            // The caption follows the current node: controller number, then the MSN number.
            f.choose(2, 10);
            EXPECT_EQ(f.dialog.windowTitle(), "MSN settings. Controller 2 MSN10");
            f.button("Ignore");
        },
        2);
}

TEST_F(MsnForm, BackStartsAPlayingGreetingOver) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "plays through the test command's sound server";
    orvelin::test::writeSilentGreeting(dir_ + "Answer/Welcome3.wav", 20);
    run([](Form& f) {
        f.choose(1, 3);
        orvelin::test::expectBackStartsOver([&](const char* name) { f.button(name); });
        f.button("Ignore");
    });
}

// Needs an output directory in ORVELIN_SCREENSHOTS and the xcb platform, and skips otherwise;
// UnderXvfb below starts it in that setting.
TEST_F(MsnForm, Screenshots) {
    const char* shots = std::getenv("ORVELIN_SCREENSHOTS");
    if (!shots || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "runs under Xvfb (MsnFormScreens.UnderXvfb)";
    writeHive(baseline());
    std::filesystem::create_directories(shots);
    run([&](Form& f) {
        // The capture waits until the window is exposed, otherwise the image may be empty.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.dialog));
        for (int node : {0, 1}) {
            f.choose(1, node);
            orvelin::test::saveScreenshot(
                f.dialog, std::string(shots) + (node ? "/msn-1.png" : "/controller.png"));
        }
        f.button("Ignore");
    });
}

// Runs MsnForm.Screenshots through the helper, which sets up the Xvfb run that the test above
// needs.
TEST(MsnFormScreens, UnderXvfb) {
    orvelin::test::ScreenshotsUnderXvfb("msn-screenshots", "MsnForm.Screenshots", 2);
}

}  // namespace
