// Program directory, library directory, path joining and file keys.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/platform/temp_dir.h"

using namespace platform;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// joinPath puts exactly one slash at each seam: a trailing slash on the left piece and a leading
// slash on the right piece collapse into one, and an empty piece adds no separator, so "/data/" +
// "" + "Answer" gives "/data/Answer".
TEST(Paths, JoinUsesOneSlashAndChangesNothingElse) {
    EXPECT_EQ(joinPath("/home/u/.local/share/orvelin/", "Messages", "MSN3"),
              "/home/u/.local/share/orvelin/Messages/MSN3");
    // Both the leading and the trailing slash of a middle piece are dropped at their seams, while
    // the last piece is kept as given.
    EXPECT_EQ(joinPath("/data", "/FaxIn/", "x.TIF"), "/data/FaxIn/x.TIF");
    EXPECT_EQ(joinPath("/data/", "", "Answer"), "/data/Answer");
    EXPECT_EQ(joinPath("rel", "a\\b"), "rel/a\\b");  // a backslash is a name character
    // The root's own slash serves as the separator, so the result is "/etc", not "//etc".
    EXPECT_EQ(joinPath("/", "etc"), "/etc");
    EXPECT_EQ(joinPath("", "x"), "x");
    // With a single piece nothing is joined, and its trailing slash survives.
    EXPECT_EQ(joinPath("/only/"), "/only/");
}

// fileKey swaps single bytes for '_' and never drops or adds one, so the key is as long as its
// input; digits, spaces, '+' and parentheses stay.
TEST(Paths, FileKeyReplacesUnsafeCharacters) {
    EXPECT_EQ(fileKey("0301234567"), "0301234567");
    EXPECT_EQ(fileKey("+49 (30) 123"), "+49 (30) 123");
    // Only the leading dot is replaced, the second dot stays, and each slash becomes '_':
    // "../etc/passwd" gives "_._etc_passwd".
    EXPECT_EQ(fileKey("../etc/passwd"), "_._etc_passwd");
    EXPECT_EQ(fileKey("a?b\\c/d"), "a_b_c_d");
    // The length 8 keeps the trailing NUL, where the C-string constructor would stop; tab,
    // newline, DEL, 0x01 and NUL each become one '_'.
    EXPECT_EQ(fileKey(std::string("x\ty\nz\x7f\x01\0", 8)), "x_y_z___");
    EXPECT_EQ(fileKey(".hidden.txt"), "_hidden.txt");
    // Bytes above 0x7F pass through unchanged.
    EXPECT_EQ(fileKey("M\xC3\xBCller"), "M\xC3\xBCller");
    EXPECT_EQ(fileKey(""), "");
}

TEST(Paths, MakeDirectoriesCreatesParents) {
    TempDir dir;
    const std::string deep = dir.file("Messages/MSN1/sub");
    std::string error;
    // makeDirectories creates every missing parent, like mkdir -p, and writes its reason into the
    // error string when it fails.
    ASSERT_TRUE(makeDirectories(deep, 0700, &error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(makeDirectories(deep + "/", 0700, &error)) << "an existing directory is fine";
    writeFile(dir.file("file"), "x");
    // A regular file where a parent directory must go makes it fail, and the message names that
    // file.
    EXPECT_FALSE(makeDirectories(dir.file("file/below"), 0700, &error));
    EXPECT_NE(error.find(dir.file("file")), std::string::npos) << error;
    EXPECT_FALSE(makeDirectories("", 0700, &error));
}

TEST(Paths, LibraryDirectoryForInstalledAndBuildTrees) {
    // An executable inside a bin directory maps to lib/orvelin/ under the same prefix.
    EXPECT_EQ(libraryDirectoryFor("/usr/bin/orvelin"), "/usr/lib/orvelin/");
    EXPECT_EQ(libraryDirectoryFor("/opt/x/bin/orvelin"), "/opt/x/lib/orvelin/");
    TempDir dir;
    // A CMakeCache.txt beside the executable marks a build tree, whose own directory is then the
    // library directory.
    writeFile(dir.file("CMakeCache.txt"), "");
    EXPECT_EQ(libraryDirectoryFor(dir.file("orvelin")), dir.path() + "/");
    // With neither a bin parent nor a cache file, the executable's directory is used, ending in a
    // slash.
    EXPECT_EQ(libraryDirectoryFor("/somewhere/orvelin"), "/somewhere/");
}

class ProgramDirectoryTest : public ::testing::Test {
  protected:
    // setenv and unsetenv change the whole process's environment, so each test resets HOME and
    // removes both overrides first, and nothing left by the shell or an earlier test picks the
    // directory.
    void SetUp() override {
        // Never the real home: every source of the directory points into the scratch dir.
        ASSERT_EQ(setenv("HOME", dir_.file("home").c_str(), 1), 0);
        ASSERT_EQ(unsetenv("XDG_DATA_HOME"), 0);
        ASSERT_EQ(unsetenv("ORVELIN_HOME"), 0);
    }
    TempDir dir_;
};

// Precedence is ORVELIN_HOME, then an absolute XDG_DATA_HOME plus "orvelin", then HOME plus
// ".local/share/orvelin"; each result ends in a slash.
TEST_F(ProgramDirectoryTest, DefaultsFollowTheXdgRules) {
    EXPECT_EQ(programDirectory(), dir_.file("home") + "/.local/share/orvelin/");
    ASSERT_EQ(setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1), 0);
    EXPECT_EQ(programDirectory(), dir_.file("data") + "/orvelin/");
    // A relative XDG_DATA_HOME is ignored, as the XDG base-directory rules require.
    ASSERT_EQ(setenv("XDG_DATA_HOME", "relative/ignored", 1), 0);
    EXPECT_EQ(programDirectory(), dir_.file("home") + "/.local/share/orvelin/");
    ASSERT_EQ(setenv("ORVELIN_HOME", dir_.file("h").c_str(), 1), 0);
    EXPECT_EQ(programDirectory(), dir_.file("h") + "/");
}

TEST_F(ProgramDirectoryTest, StartUpChoiceIsCreatedAndShared) {
    // The null entry at the end mirrors a real main argv; argc 3 does not count it.
    const char* argv[] = {"orvelin", "--home", nullptr, nullptr};
    const std::string chosen = dir_.file("chosen/deeper");
    argv[2] = chosen.c_str();
    std::string error;
    EXPECT_EQ(initProgramDirectory(3, argv, &error), chosen + "/") << error;
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
    // Exported, so the settings library and started programs see the same directory.
    EXPECT_EQ(std::string(std::getenv("ORVELIN_HOME")), chosen + "/");
    EXPECT_EQ(programDirectory(), chosen + "/");

    // The environment wins over --home.
    const std::string other = dir_.file("env");
    // Each call exports its choice to ORVELIN_HOME, so that variable is cleared before every later
    // case, or the previous export would win.
    ASSERT_EQ(setenv("ORVELIN_HOME", other.c_str(), 1), 0);
    EXPECT_EQ(initProgramDirectory(3, argv, &error), other + "/");

    // --home=DIR, made absolute against the current directory.
    ASSERT_EQ(unsetenv("ORVELIN_HOME"), 0);
    const std::string cwd = std::filesystem::current_path();
    // The working directory is restored before any expectation is checked, so a failure here
    // cannot leave later tests in the scratch directory.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const char* argv2[] = {"orvelin", "--home=rel", nullptr};
    std::string got = initProgramDirectory(2, argv2, &error);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(got, dir_.path() + "/rel/");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("rel")));

    // Nothing given: the XDG default, created with its parents.
    ASSERT_EQ(unsetenv("ORVELIN_HOME"), 0);
    const char* argv3[] = {"orvelin", nullptr};
    EXPECT_EQ(initProgramDirectory(1, argv3, &error),
              dir_.file("home") + "/.local/share/orvelin/");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("home") + "/.local/share/orvelin"));

    // A directory that cannot be made is an error, not a silent fallback.
    ASSERT_EQ(unsetenv("ORVELIN_HOME"), 0);
    // A plain file named "blocker" stands where a parent directory must go, so creation fails: the
    // empty string comes back with the error filled in.
    writeFile(dir_.file("blocker"), "x");
    const std::string blocked = dir_.file("blocker/sub");
    const char* argv4[] = {"orvelin", "--home", blocked.c_str(), nullptr};
    EXPECT_EQ(initProgramDirectory(3, argv4, &error), "");
    EXPECT_FALSE(error.empty());
}

// The installed program finds its shared files by its prefix; a built one has none.
TEST(Paths, InstalledShareDirectoryFollowsThePrefix) {
    const struct {
        const char* library;
        const char* sub;
        const char* share;
    } cases[] = {
        {"/usr/lib/orvelin/", "orvelin", "/usr/share/orvelin/"},
        {"/opt/o/lib/orvelin/", "doc/orvelin", "/opt/o/share/doc/orvelin/"},
        {"/home/me/build/", "orvelin", ""},
        {"/usr/lib/", "orvelin", ""},
    };
    // Only a library directory ending in lib/orvelin/ maps to the prefix's share/<sub>/; a build
    // directory or a bare lib/ gives the empty string.
    for (const auto& c : cases) EXPECT_EQ(installedShareDirectoryFor(c.library, c.sub), c.share) << c.library;
}

// The shipped file reaches a data directory without one; the user's own file wins.
TEST(Paths, CopyFileIfAbsentKeepsTheUsersFile) {
    TempDir dir;
    const std::string shipped = dir.file("shipped.url"), mine = dir.file("mine.url");
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is copied.
    std::ofstream(shipped) << "[InternetShortcut]\nURL=file:///usr/share/doc/orvelin/orvelin.html\n";
    const auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // copyFileIfAbsent returns true only when it has copied.
    EXPECT_TRUE(copyFileIfAbsent(shipped, mine));
    EXPECT_EQ(text(mine), "[InternetShortcut]\nURL=file:///usr/share/doc/orvelin/orvelin.html\n");
    std::ofstream(mine) << "[InternetShortcut]\nURL=https://example.org/\n";
    EXPECT_FALSE(copyFileIfAbsent(shipped, mine));
    EXPECT_EQ(text(mine), "[InternetShortcut]\nURL=https://example.org/\n");
    // A missing source gives false and leaves no empty destination behind.
    EXPECT_FALSE(copyFileIfAbsent(dir.file("none"), dir.file("other.url")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.url")));
}

}  // namespace
