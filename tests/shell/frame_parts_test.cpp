// The frame's parts that need no window: the line lock, the password values in the hive,
// the web shortcut, the tray icon's requests and retries, and the pictures.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <fstream>
#include <set>

#include "client/window/svg_icons.h"
#include "shell/frame_pictures.h"
#include "shell/line_lock.h"
#include "shell/main_frame.h"
#include "shell/tray_icon.h"
#include "tests/client/test_dir.h"
#include "tests/shell/fake_tray.h"
#include "tests/support/qt_environment.h"

namespace orvelin::shell {
namespace {

using Kind = StoredPassword::Kind;

// choose(current, requested) returns the line to switch to. A request outside 0..11 keeps current,
// and 11 ("no lines") or an absent value is granted without asking. An unusable value keeps
// current and logs. Otherwise the answer must equal the whole stored text, case included, and a
// cancel gives 11.
TEST(LineLockTest, ChoosesByStoredValueAndAnswer) {
    struct Case {
        const char* name;
        int current, requested;
        StoredPassword stored;
        std::optional<std::string> answer;  // nullopt: cancel
        int expected;
        bool asks;
        bool logs;
    };
    // A 100-character password: cutting the answer at 64 characters must fail, so the comparison
    // uses the full length.
    const std::string longPassword(100, 'x');
    const Case cases[] = {
        {"absent value never asks", 0, 3, {}, "x", 3, false, false},
        {"no lines never asks", 2, 11, {Kind::Text, "s", {}}, "s", 11, false, false},
        {"same line does nothing", 4, 4, {Kind::Text, "s", {}}, "s", 4, false, false},
        {"out of range keeps", 4, 12, {}, "x", 4, false, false},
        {"negative keeps", 4, -1, {}, "x", 4, false, false},
        {"right password", 0, 5, {Kind::Text, "Secret", {}}, "Secret", 5, true, false},
        {"case counts", 0, 5, {Kind::Text, "Secret", {}}, "secret", 0, true, false},
        {"prefix is not enough", 7, 5, {Kind::Text, "Secret", {}}, "Sec", 7, true, false},
        {"longer is not enough", 7, 5, {Kind::Text, "Secret", {}}, "Secrets", 7, true, false},
        {"whole long value compared", 0, 1, {Kind::Text, longPassword, {}}, longPassword.substr(0, 64), 0, true, false},
        {"long value accepted whole", 0, 1, {Kind::Text, longPassword, {}}, longPassword, 1, true, false},
        {"empty password", 3, 0, {Kind::Text, "", {}}, "", 0, true, false},
        {"cancel selects no lines", 3, 0, {Kind::Text, "s", {}}, std::nullopt, 11, true, false},
        {"unusable value denies", 3, 6, {Kind::Unusable, {}, "not a string"}, "x", 3, false, true},
    };
    for (const Case& c : cases) {
        // asked counts prompts; maxChars keeps the length limit handed to ask.
        int asked = 0, maxChars = 0;
        std::vector<std::string> log;
        // Three callbacks: stored reads the saved value for a line, ask prompts for an answer
        // (nullopt meaning cancel), and log collects messages.
        LineLock lock({.stored =
                           [&](int choice) {
                               // Whenever the stored value is read, it must be for the requested
                               // line, never the current one.
                               EXPECT_EQ(choice, c.requested) << c.name;
                               return c.stored;
                           },
                       .ask =
                           [&](int chars) {
                               ++asked;
                               maxChars = chars;
                               return c.answer;
                           },
                       .log = [&](const std::string& line) { log.push_back(line); }});
        EXPECT_EQ(lock.choose(c.current, c.requested), c.expected) << c.name;
        EXPECT_EQ(asked, c.asks ? 1 : 0) << c.name;
        EXPECT_EQ(!log.empty(), c.logs) << c.name;
        if (c.asks) {
            // The prompt allows at least 64 characters, or the stored length when longer: "s"
            // gives 64, the 100-character value gives 100.
            EXPECT_EQ(maxChars, std::max<int>(64, int(c.stored.text.size()))) << c.name;
        }
    }
}

// readLinePassword reads the orvelin.reg file in the ORVELIN_HOME directory. A missing file or
// value is Absent. A non-string value or an unparseable file is Unusable and must carry a
// non-empty problem text.
TEST(LineLockTest, ReadsThePasswordValuesOfTheHive) {
    struct Case {
        const char* name;
        const char* hive;  // null: no file at all
        int choice;
        Kind kind;
        std::string text;
    };
    const char* head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVELIN]\n";
    // Inside a quoted .reg string, \" is a quote, so pass3 must read back as Three "quoted". The
    // lower-case name also checks that names match regardless of case.
    const std::string values = std::string(head) +
                               "\"Pass0\"=\"all\"\n\"pass3\"=\"Three \\\"quoted\\\"\"\n"
                               "\"Pass4\"=dword:00000004\n\"Pass5\"=\"" + std::string(80, 'p') + "\"\n";
    const Case cases[] = {
        {"no hive", nullptr, 0, Kind::Absent, ""},
        {"no value", values.c_str(), 1, Kind::Absent, ""},
        {"all lines reads Pass0", values.c_str(), 0, Kind::Text, "all"},
        {"names ignore case", values.c_str(), 3, Kind::Text, "Three \"quoted\""},
        {"a number is no password", values.c_str(), 4, Kind::Unusable, ""},
        {"long values are whole", values.c_str(), 5, Kind::Text, std::string(80, 'p')},
        {"an unreadable hive locks", "this is no hive\n", 1, Kind::Unusable, ""},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh directory, so no case sees an earlier case's hive. A null hive
        // writes no file at all.
        test::TestDir dir;
        // The path is passed with a trailing "/", and the last argument 1 overwrites any earlier
        // value.
        setenv("ORVELIN_HOME", (dir.path().string() + "/").c_str(), 1);
        if (c.hive) std::ofstream(dir / "orvelin.reg") << c.hive;
        const StoredPassword stored = readLinePassword(c.choice);
        EXPECT_EQ(stored.kind, c.kind) << c.name;
        EXPECT_EQ(stored.text, c.text) << c.name;
        if (c.kind == Kind::Unusable) {
            EXPECT_FALSE(stored.problem.empty()) << c.name;
        }
        // Unset after each case, so later tests never see a directory that has already been
        // removed.
        unsetenv("ORVELIN_HOME");
    }
}

// ShortcutAddress returns the URL= value of an [InternetShortcut] section, with section and key
// matched regardless of case. It accepts http and https addresses that have a host and no blanks.
// It accepts file: only when documentation is non-empty, and only for a host-less path below that
// directory, with no "..", not the directory itself, and not a sibling that merely shares its
// prefix.
TEST(ShortcutAddressTest, TakesOnlyWebAddressesOfTheShortcutSection) {
    struct Case {
        const char* text;
        std::optional<std::string> address;
        // Left empty, no file: address is accepted at all.
        const char* documentation = "";
    };
    const Case cases[] = {
        {"[InternetShortcut]\r\nURL=https://example.org/orvelin\r\n", "https://example.org/orvelin"},
        {"[internetshortcut]\nurl = http://example.org\n", std::nullopt},  // the key has no blanks
        {"[internetshortcut]\nurl=http://example.org/\n", "http://example.org/"},
        {"[InternetShortcut]\nURL=http://example.org/a b\n", std::nullopt},
        {"[Other]\nURL=https://example.org\n", std::nullopt},
        {"URL=https://example.org\n", std::nullopt},
        {"[InternetShortcut]\nURL=file:///etc/passwd\n", std::nullopt},
        {"[InternetShortcut]\nURL=javascript:alert(1)\n", std::nullopt},
        {"[InternetShortcut]\nURL=-o/tmp/x\n", std::nullopt},
        {"[InternetShortcut]\nURL=https://\n", std::nullopt},
        {"", std::nullopt},
        // The installed documentation, and nothing else on the disk.
        {"[InternetShortcut]\nURL=file:///usr/share/doc/orvelin/orvelin.html\n",
         "file:///usr/share/doc/orvelin/orvelin.html", "/usr/share/doc/orvelin/"},
        {"[InternetShortcut]\nURL=file:///usr/share/doc/orvelin/orvelin.html\n", std::nullopt},
        {"[InternetShortcut]\nURL=file:///etc/passwd\n", std::nullopt, "/usr/share/doc/orvelin/"},
        {"[InternetShortcut]\nURL=file:///usr/share/doc/orvelin/../../../../etc/passwd\n", std::nullopt,
         "/usr/share/doc/orvelin/"},
        {"[InternetShortcut]\nURL=file:///usr/share/doc/orvelin-other/x.html\n", std::nullopt,
         "/usr/share/doc/orvelin/"},
        {"[InternetShortcut]\nURL=file:///usr/share/doc/orvelin/\n", std::nullopt, "/usr/share/doc/orvelin/"},
        {"[InternetShortcut]\nURL=file://host/usr/share/doc/orvelin/orvelin.html\n", std::nullopt,
         "/usr/share/doc/orvelin/"},
        {"[InternetShortcut]\nURL=https://example.org/\n", "https://example.org/", "/usr/share/doc/orvelin/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShortcutAddress(c.text, c.documentation), c.address) << c.text << " in " << c.documentation;
}

// With the first flag false the picture is CapiOff, whatever the second flag. With it true, the
// second flag chooses Message over LinesOn.
TEST(TrayIconTest, PicturesFollowTheState) {
    EXPECT_EQ(trayPictureFor(true, false), TrayPicture::LinesOn);
    EXPECT_EQ(trayPictureFor(true, true), TrayPicture::Message);
    EXPECT_EQ(trayPictureFor(false, true), TrayPicture::CapiOff);
    EXPECT_EQ(trayPictureFor(false, false), TrayPicture::CapiOff);
}

// The fake host lets the test switch the tray on and off. Every request sent to a present tray is
// logged in one fixed-width line, with the handle 0x1234 shown as hDlg.
TEST(TrayIconTest, RetriesUntilATrayTakesItAndAgainAfterTheTrayWentAway) {
    FakeTray host;
    std::vector<std::string> log;
    host.present = false;
    {
        TrayIcon icon(host, [&](const std::string& l) { log.push_back(l); }, 0x1234);
        // Adding to an absent tray fails, and the failed attempt is still logged, with dwMessage
        // 0.
        EXPECT_FALSE(icon.add());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "In TrayMessage: res=FALSE hDlg=  0x1234 dwMessage=       0 uID=100 "
                          "hIcon=   0x3e9 pszTip=Orvelin");
        // While no icon is placed, modify only stores the picture and sends no request.
        icon.modify(TrayPicture::CapiOff);  // kept for the icon to come
        EXPECT_EQ(log.size(), 1u) << "nothing asked of a tray that is not there";
        EXPECT_FALSE(icon.check());

        host.present = true;
        // check places the icon once a tray exists. The logged hIcon now differs from the failed
        // add, because it follows the picture stored by modify.
        EXPECT_TRUE(icon.check());
        EXPECT_TRUE(host.shown);
        EXPECT_EQ(host.lastTip, "Orvelin");
        EXPECT_EQ(icon.picture(), TrayPicture::CapiOff) << "placed with the current state";
        EXPECT_NE(log.back().find("res=TRUE"), std::string::npos);
        EXPECT_NE(log.back().find("hIcon=   0x3ea"), std::string::npos);

        const std::size_t lines = log.size();
        // A second check on a placed icon sends nothing, so the log does not grow.
        EXPECT_TRUE(icon.check());
        EXPECT_EQ(log.size(), lines) << "a placed icon is left alone";

        host.present = false;  // the panel restarts
        host.shown = false;
        // check notices the tray has gone, and the next check with a tray present places the icon
        // again.
        EXPECT_FALSE(icon.check());
        host.present = true;
        EXPECT_TRUE(icon.check());
        EXPECT_TRUE(host.shown);

        // A change to a placed icon is sent straight away, logged as dwMessage 0x1.
        icon.modify(TrayPicture::Message);
        EXPECT_NE(log.back().find("dwMessage=     0x1"), std::string::npos);
        EXPECT_NE(log.back().find("hIcon=   0x3eb"), std::string::npos);
    }
    // Destroying the TrayIcon takes the icon out of the tray, logged as dwMessage 0x2.
    EXPECT_FALSE(host.shown) << "the icon leaves the tray with its owner";
    EXPECT_NE(log.back().find("dwMessage=     0x2"), std::string::npos);
    EXPECT_NE(log.back().find("pszTip="), std::string::npos);
}

TEST(FramePicturesTest, EveryPictureDrawsSharplyAtOneAndTwoTimes) {
    // Each resource is paired with its size in logical pixels: 16x16 for tray and line pictures,
    // 24x24 for tools, 16x14 for call states and kinds.
    std::vector<std::pair<QString, QSize>> pictures;
    for (TrayPicture p : {TrayPicture::LinesOn, TrayPicture::CapiOff, TrayPicture::Message})
        pictures.push_back({trayResource(p), {16, 16}});
    for (int bitmap : {24332, 102, 103, 175, 106, 105, 193, 207, 213, 214, 212, 167})
        pictures.push_back({toolResource(bitmap), {24, 24}});
    for (int state = 0; state < kLinePictures; ++state) pictures.push_back({lineResource(state), {16, 16}});
    for (int state = 0; state < 12; ++state) pictures.push_back({client::callStateResource(state), {16, 14}});
    for (int kind = 0; kind < 3; ++kind) pictures.push_back({client::callKindResource(kind), {16, 14}});
    // Loading through the icon functions registers both resource sets.
    ASSERT_FALSE(trayIcon(TrayPicture::LinesOn).isNull());
    ASSERT_FALSE(client::svgIcon(client::callStateResource(0)).isNull());

    std::set<QByteArray> distinct;
    for (const auto& [resource, size] : pictures) {
        ASSERT_FALSE(resource.isEmpty());
        for (qreal ratio : {1.0, 2.0}) {
            const QPixmap pixmap = client::svgPixmap(resource, size, ratio);
            ASSERT_FALSE(pixmap.isNull()) << resource.toStdString();
            // The pixel size is the logical size times the ratio, so a 16x14 picture at 2.0 is
            // 32x28 pixels.
            EXPECT_EQ(pixmap.size(), size * ratio) << resource.toStdString();
            EXPECT_EQ(pixmap.devicePixelRatio(), ratio);
            const QImage image = pixmap.toImage();
            // Counts pixels with alpha above 200. At 16x16 and ratio 2.0 that is 1024 pixels, so
            // between 129 and 1023 must be that opaque.
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 200;
            // A picture covers a good part of its box (line drawings less), and leaves
            // some of it free.
            EXPECT_GT(opaque, image.width() * image.height() / 8) << resource.toStdString() << " x" << ratio;
            EXPECT_LT(opaque, image.width() * image.height()) << resource.toStdString();
            // Only the 2x images go into the set, as raw bytes. Matching the list size means no
            // two resources draw identically, and a resource listed twice fails too.
            if (ratio == 2.0)
                distinct.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()),
                                           int(image.sizeInBytes())));
        }
    }
    EXPECT_EQ(distinct.size(), pictures.size()) << "no two pictures alike";
    // A missing resource gives a null pixmap and a null icon, an unknown tool number gives an
    // empty name, and line state 7 gives a null picture.
    EXPECT_TRUE(client::svgPixmap(":/orvelin/none.svg", {16, 16}).isNull());
    EXPECT_TRUE(client::svgIcon(":/orvelin/none.svg").isNull());
    EXPECT_TRUE(toolResource(999).isEmpty());
    EXPECT_TRUE(linePicture(7, 1.0).isNull());
}

}  // namespace
}  // namespace orvelin::shell
