// SFF to TIFF conversion: byte layout, decoding by independent tools, the
// failure codes, and hostile input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "media/fax_tiff.h"
#include "media/sff.h"
#include "media/wavefile.h"
#include "tests/media/fax_support.h"

namespace orvelin::media {
namespace {

using test::DecodedPage;
using test::EncodeRow;
using test::Le16;
using test::Le32;
using test::PackRow;
using test::ReadBytes;
using test::Row;
using test::SffBuilder;
using test::TempDir;
using test::TiffDir;
using test::WriteBytes;

// Tests the SFF-to-TIFF converter end to end: each test builds an SFF with SffBuilder, writes it
// to a temporary directory through Convert, and checks the returned code, the output path and the
// TIFF bytes. The byte-level tests read the layout directly: a directory of 11 entries at offset
// 8, the next-directory link at +134, the two resolution rationals at +138 and +146, then n LONG
// strip offsets and n SHORT strip counts at +154, followed by one strip per coded line. The
// decoding tests compare pixels with what the external TIFF tools read back, and skip when those
// tools are absent. The fault, hostile and mutation tests require every outcome to be either no
// file or a TIFF of whole pages, with no temporary file left. The constants are the TIFF tag
// numbers that the checks look up.
constexpr uint16_t TagWidth = 256, TagLength = 257, TagCompression = 259, TagPhotometric = 262,
                   TagStripOffsets = 273, TagRowsPerStrip = 278, TagStripCounts = 279, TagXRes = 282,
                   TagYRes = 283, TagResUnit = 296;

// All three tools must be present, because the decoding checks call tiffcp through DecodeWithTools
// and also call tiffinfo and tiffdump directly.
bool HaveTiffTools() { return test::HaveTool("tiffcp") && test::HaveTool("tiffinfo") && test::HaveTool("tiffdump"); }

// Expands to a bare if statement so that GTEST_SKIP returns from the calling test body; it must be
// used as a statement of its own, not inside an unbraced if/else.
#define REQUIRE_TIFF_TOOLS() \
    if (!HaveTiffTools()) GTEST_SKIP() << "tiffcp, tiffinfo or tiffdump missing (Debian package libtiff-tools)"

// Pixel value 0 is white. The white-skip checks expect exactly this row for every line the
// converter makes blank.
Row WhiteRow(unsigned width) { return Row(width, 0); }

// Runs of random length, short ones favoured so rows carry many codes.
Row RandomRow(unsigned width, std::mt19937& rng) {
    // The row starts all white and is overwritten run by run, so every pixel gets a colour even
    // when the last run is cut at the width.
    Row row(width, 0);
    // The first colour is random, so some rows start with a black run and the coder must emit a
    // zero-length white run first.
    uint8_t colour = rng() % 2;
    for (unsigned x = 0; x < width;) {
        // About one run in four is long (1 to 3000 pixels), which can span a whole 1728-pixel row;
        // the rest are 1 to 40 pixels, which gives many short codes.
        const unsigned run = rng() % 4 == 0 ? 1 + rng() % 3000 : 1 + rng() % 40;
        // The inner bound x < width clips a run that would overshoot, so the row length is always
        // exactly width.
        for (unsigned i = 0; i < run && x < width; ++i) row[x++] = colour;
        colour ^= 1;
    }
    return row;
}

// Every pixel alternates: the longest possible coding, past 216 bytes.
Row CheckerRow(unsigned width) {
    // With x % 2, a 1728-pixel row has 1728 runs of one pixel each, starting with a white one.
    Row row(width, 0);
    for (unsigned x = 0; x < width; ++x) row[x] = x % 2;
    return row;
}

// One page as the tools should decode it: the width in pixels, the vertical resolution the TIFF
// must state (98 for SFF resolution 0, 196 for resolution 1, as the tests map it), and every row,
// including blank ones.
struct Expected {
    uint32_t width;
    uint32_t yres;
    std::vector<Row> rows;
};

// The code starts at -1 so that a Result the converter never filled cannot pass as success (0).
// The path stays empty when no TIFF was written, and tiff then stays empty as well.
struct Result {
    int code = -1;
    std::string path;
    std::vector<uint8_t> tiff;
};

// The input is always written under the same name, so each call replaces the previous test's
// fax.sff, and the expected output is fax.tif next to it.
Result Convert(const TempDir& dir, const std::vector<uint8_t>& sff, const std::string& name = "fax.sff") {
    WriteBytes(dir / name, sff);
    Result r;
    r.code = ConvertSffToTiff(dir / name, &r.path);
    // The file is read back only when the converter reports a path; failure codes that still
    // report a path (partial documents) keep their bytes for inspection.
    if (!r.path.empty()) r.tiff = ReadBytes(r.path);
    return r;
}

// A parse failure is recorded as a non-fatal EXPECT failure, so the caller gets whatever
// directories were read and its own size checks then fail with a clearer message.
std::vector<TiffDir> Dirs(const std::vector<uint8_t>& tiff) {
    std::vector<TiffDir> dirs;
    std::string why;
    EXPECT_TRUE(test::ReadTiffDirs(tiff, dirs, why)) << why;
    return dirs;
}

// Decodes with the TIFF tools and compares each page, row by row.
void ExpectDecodes(const TempDir& dir, const std::string& tiff, const std::vector<Expected>& pages) {
    std::string why;
    // The tools write an uncompressed copy to plain.tif in the same directory; decoding then reads
    // the rows from that copy, packed one bit per pixel.
    const std::vector<DecodedPage> decoded = test::DecodeWithTools(tiff, dir / "plain.tif", why);
    // The page count is asserted first, because the loop below indexes decoded[p] by the expected
    // pages.
    ASSERT_EQ(decoded.size(), pages.size()) << why;
    for (size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        ASSERT_EQ(decoded[p].width, pages[p].width);
        ASSERT_EQ(decoded[p].rows.size(), pages[p].rows.size());
        // Expected rows are packed with PackRow so that they compare byte for byte with the tools'
        // packed output, MSB-first and white as 0.
        for (size_t r = 0; r < pages[p].rows.size(); ++r)
            ASSERT_EQ(decoded[p].rows[r], PackRow(pages[p].rows[r])) << "row " << r;
    }
    // The TIFF itself states the resolution of each page.
    const auto dirs = Dirs(ReadBytes(tiff));
    // Each page must have its own directory, since the per-page resolution is read from dirs[p].
    ASSERT_EQ(dirs.size(), pages.size());
    for (size_t p = 0; p < pages.size(); ++p) {
        // Get on a RATIONAL tag is compared with the whole number, e.g. 196 for a fine page; every
        // test here writes a denominator of 1, as OnePageLayoutIsExact checks.
        EXPECT_EQ(dirs[p].Get(TagYRes), pages[p].yres) << "page " << p;
        // Horizontal resolution is always 203 whatever the page width or vertical resolution.
        EXPECT_EQ(dirs[p].Get(TagXRes), 203u);
    }
}

// Checks every byte of a one-page, three-line TIFF against the expected layout, so any change in
// offsets or entry order shows up here first.
TEST(FaxTiff, OnePageLayoutIsExact) {
    TempDir dir;
    std::mt19937 rng(7);
    const std::vector<Row> rows = {RandomRow(1728, rng), RandomRow(1728, rng), RandomRow(1728, rng)};
    SffBuilder sff;
    sff.Page(1, 1728);
    for (const Row& row : rows) sff.Row(row);
    sff.End();
    const Result r = Convert(dir, sff.bytes());
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.path, dir / "fax.tif");
    const auto& f = r.tiff;
    // The minimum size is the 8-byte header, 154 bytes of directory and rationals, and 18 bytes of
    // tables (6 per line × 3 lines), which puts the first strip at offset 180.
    ASSERT_GE(f.size(), 8u + 154 + 18);
    // Little-endian marker "II", version 42, and the first directory at offset 8.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 8), (std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}));

    const uint32_t p = 8, n = 3;
    // 11 directory entries of 12 bytes each follow the 2-byte count, so the entries end at p + 2 +
    // 132 = p + 134, where the link to the next directory sits.
    EXPECT_EQ(Le16(f, p), 11);
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // For n = 3 the data starts at 8 + 154 + 18 = 180.
    const uint32_t data = p + 154 + 6 * n;
    // Entries are in ascending tag order as TIFF requires. The strip-offset table starts right
    // after the rationals (p + 154) and the SHORT count table after n LONGs (p + 154 + 4n). The
    // rationals sit at p + 138 (X) and p + 146 (Y), each 8 bytes.
    const E entries[11] = {{254, 4, 1, 0},
                           {TagWidth, 4, 1, 1728},
                           {TagLength, 4, 1, n},
                           {TagCompression, 3, 1, 2},
                           {TagPhotometric, 3, 1, 0},
                           {TagStripOffsets, 4, n, p + 154},
                           {TagRowsPerStrip, 4, 1, 1},
                           {TagStripCounts, 3, n, p + 154 + 4 * n},
                           {TagXRes, 5, 1, p + 138},
                           {TagYRes, 5, 1, p + 146},
                           {TagResUnit, 3, 1, 2}};
    for (int i = 0; i < 11; ++i) {
        // Entry i starts at p + 2 + 12i; its fields are tag (2), type (2), count (4) and value or
        // offset (4).
        const size_t e = p + 2 + 12 * i;
        EXPECT_EQ(Le16(f, e), entries[i].tag) << i;
        EXPECT_EQ(Le16(f, e + 2), entries[i].type) << i;
        EXPECT_EQ(Le32(f, e + 4), entries[i].count) << i;
        EXPECT_EQ(Le32(f, e + 8), entries[i].value) << i;
    }
    // A zero link ends the directory chain, so readers see one page.
    EXPECT_EQ(Le32(f, p + 134), 0u) << "single directory";
    // Each rational is a numerator then a denominator: 203/1 horizontally, 196/1 vertically for
    // resolution 1.
    EXPECT_EQ(Le32(f, p + 138), 203u);
    EXPECT_EQ(Le32(f, p + 142), 1u);
    EXPECT_EQ(Le32(f, p + 146), 196u);
    EXPECT_EQ(Le32(f, p + 150), 1u);
    // Lines follow each other, most significant bit first as MH coded them.
    uint32_t at = data;
    // Each line is its own strip (RowsPerStrip 1). Offsets must run contiguously from the data
    // start, and each count must equal the MH coding of that row as EncodeRow produces it.
    for (uint32_t i = 0; i < n; ++i) {
        const auto coded = EncodeRow(rows[i]);
        EXPECT_EQ(Le32(f, p + 154 + 4 * i), at);
        EXPECT_EQ(Le16(f, p + 154 + 4 * n + 2 * i), coded.size());
        ASSERT_LE(at + coded.size(), f.size());
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + at, f.begin() + at + coded.size()), coded) << "line " << i;
        at += static_cast<uint32_t>(coded.size());
    }
    // The last strip ends exactly at the file end: no padding or trailing bytes follow a single
    // page.
    EXPECT_EQ(at, f.size());
}

// One strip offset, or up to two SHORT counts, stand in the entry itself.
TEST(FaxTiff, SmallTablesStandInTheEntry) {
    // Both rows are 64 pixels wide; the checkered one codes to more bytes than the white one, so a
    // mix-up of the two sizes would show.
    TempDir dir;
    const auto a = EncodeRow(CheckerRow(64)), b = EncodeRow(WhiteRow(64));
    // TIFF puts values of up to 4 bytes inside the entry: one LONG offset fits, and two SHORT
    // counts fit but two LONG offsets do not.
    for (unsigned lines : {1u, 2u}) {
        SffBuilder sff;
        sff.Page(0, 64).Line(a);
        if (lines == 2) sff.Line(b);
        const Result r = Convert(dir, sff.End().bytes());
        ASSERT_EQ(r.code, 0);
        const auto dirs = Dirs(r.tiff);
        ASSERT_EQ(dirs.size(), 1u);
        const auto& f = r.tiff;
        // Byte offsets of the StripOffsets (index 5) and StripByteCounts (index 7) entries: 8 + 2
        // + 12 × index, so 70 and 94.
        const size_t offsets = 8 + 2 + 12 * 5, counts = 8 + 2 + 12 * 7;
        if (lines == 1) {
            // With one line the entry holds the strip offset itself, which is the data start 8 +
            // 154 + 6 = 168.
            EXPECT_EQ(Le32(f, offsets + 8), 8u + 154 + 6) << "the one strip's offset";
            EXPECT_EQ(Le32(f, counts + 8), a.size());
        } else {
            EXPECT_EQ(Le32(f, offsets + 8), 8u + 154) << "two offsets need the array";
            // Two SHORT counts are packed little-endian into the 4-byte value: the first count in
            // the low half, the second in the high half.
            EXPECT_EQ(Le32(f, counts + 8), a.size() | b.size() << 16);
        }
        // The arrays are there all the same.
        EXPECT_EQ(Le32(f, 8 + 154), 8u + 154 + 6 * lines);
        EXPECT_EQ(Le16(f, 8 + 154 + 4 * lines), a.size());
    }
}

// Two pages of different width and resolution, read by tiffinfo and tiffdump, check that
// independent readers see the intended fields without warnings.
TEST(FaxTiff, ToolsReadTheFields) {
    REQUIRE_TIFF_TOOLS();
    TempDir dir;
    std::mt19937 rng(11);
    SffBuilder sff;
    sff.Page(0, 1728);
    for (int i = 0; i < 5; ++i) sff.Row(RandomRow(1728, rng));
    sff.Page(1, 2048);
    for (int i = 0; i < 7; ++i) sff.Row(RandomRow(2048, rng));
    const Result r = Convert(dir, sff.End().bytes());
    ASSERT_EQ(r.code, 0);
    std::string info;
    ASSERT_EQ(test::Run("tiffinfo '" + r.path + "'", &info), 0) << info;
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    // Page 0 was built with resolution 0 and 5 rows, page 1 with resolution 1 and 7 rows, so they
    // must report 98 and 196 lines per inch respectively.
    const std::string pages[2] = {"Image Width: 1728 Image Length: 5", "Image Width: 2048 Image Length: 7"};
    size_t at = 0;
    for (const std::string& expected : pages) {
        // Each directory block of tiffinfo output runs from one "TIFF Directory at offset" heading
        // to the next, or to the end of the output.
        at = info.find("TIFF Directory at offset", at);
        ASSERT_NE(at, std::string::npos) << info;
        const size_t end = info.find("TIFF Directory at offset", at + 1);
        const std::string page = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_NE(page.find(expected), std::string::npos) << page;
        EXPECT_NE(page.find(expected == pages[0] ? "Resolution: 203, 98 pixels/inch" : "Resolution: 203, 196 pixels/inch"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find("Compression Scheme: CCITT RLE"), std::string::npos) << page;
        EXPECT_NE(page.find("Photometric Interpretation: min-is-white"), std::string::npos) << page;
        EXPECT_NE(page.find("Rows/Strip: 1"), std::string::npos) << page;
        // Moving on to the next heading makes the second iteration look at the second directory.
        // After the last page, at becomes npos.
        at = end;
    }
    EXPECT_EQ(at, std::string::npos) << "exactly two directories";
    // No fill-order tag: the default, most significant bit first, holds.
    std::string dump;
    ASSERT_EQ(test::Run("tiffdump '" + r.path + "'", &dump), 0) << dump;
    EXPECT_EQ(dump.find("FillOrder"), std::string::npos) << dump;
    // Both the tag name and the bare number 266 are searched, since tiffdump may print either
    // form.
    EXPECT_EQ(dump.find("(266)"), std::string::npos) << dump;
}

// Every kind of record on pages of each width and resolution, decoded by the
// TIFF tools and compared pixel for pixel with what the SFF coded.
TEST(FaxTiff, DecodedPagesMatchTheCodedRows) {
    REQUIRE_TIFF_TOOLS();
    TempDir dir;
    std::mt19937 rng(2024);
    // The true argument makes the builder write a 64-byte user area after the document header, so
    // the first page header is at offset 84 rather than 20, as ReadSffHeaderFillsOrZeroes checks.
    SffBuilder sff(true);
    std::vector<Expected> pages;

    // Fine, 1728: short and escape records, white skips, user data, fill records and an
    // escape record of no bytes. A white skip of b is b - 216 white lines; user data and
    // fill records produce no line.
    sff.Page(1, 1728);
    // Resolution 1 is fine, so the TIFF must state 196.
    pages.push_back({1728, 196, {}});
    for (int i = 0; i < 20; ++i) {
        const Row row = RandomRow(1728, rng);
        // Every fifth row is built with the builder's second Row argument set, which varies the
        // record form while leaving the decoded pixels unchanged.
        sff.Row(row, i % 5 == 0);
        pages.back().rows.push_back(row);
    }
    sff.Row(CheckerRow(1728));  // more than 216 bytes: the escape form
    pages.back().rows.push_back(CheckerRow(1728));
    // WhiteSkip(1) and WhiteSkip(37) give 38 white lines; user data and the fill record give none;
    // the empty escape record gives one all-white line, 39 in total.
    sff.WhiteSkip(1).WhiteSkip(37).UserData(9).Illegal().Line({});
    // The 39 expected blank rows match the skips 1 + 37 and the one empty line in order.
    pages.back().rows.insert(pages.back().rows.end(), 1 + 37 + 1, WhiteRow(1728));
    sff.UserData(255).Row(CheckerRow(1728));
    pages.back().rows.push_back(CheckerRow(1728));

    // Each page keeps its own width and resolution.
    for (const auto& [vres, width] : std::vector<std::pair<uint8_t, uint16_t>>{{0, 2048}, {1, 2432}, {0, 3456}, {1, 864}}) {
        sff.Page(vres, width);
        pages.push_back({width, vres == 0 ? 98u : 196u, {}});
        for (int i = 0; i < 6; ++i) {
            const Row row = RandomRow(width, rng);
            sff.Row(row);
            pages.back().rows.push_back(row);
            // A three-line white skip after the third inked row checks that skips are placed in
            // order among coded lines.
            if (i == 2) {
                sff.WhiteSkip(3);
                pages.back().rows.insert(pages.back().rows.end(), 3, WhiteRow(width));
            }
        }
    }
    // A header too short to hold a width takes the first page's; a longer
    // one is skipped past its sixteenth byte.
    sff.Page(0, 0, 0, 4);
    pages.push_back({1728, 98, {}});
    sff.Row(CheckerRow(1728));
    pages.back().rows.push_back(CheckerRow(1728));
    // A 40-byte header still carries its width and resolution; the converter must skip its extra
    // bytes to find the first record.
    sff.Page(1, 1728, 0, 40);
    pages.push_back({1728, 196, {}});
    sff.Row(CheckerRow(1728));
    pages.back().rows.push_back(CheckerRow(1728));

    const Result r = Convert(dir, sff.End().bytes());
    ASSERT_EQ(r.code, 0);
    ExpectDecodes(dir, r.path, pages);
}

// All-white lines are coded by the converter itself: check the make-up
// boundaries of T.4, including runs beyond 2560.
TEST(FaxTiff, WhiteLinesDecodeAtEveryWidth) {
    REQUIRE_TIFF_TOOLS();
    TempDir dir;
    SffBuilder sff;
    std::vector<Expected> pages;
    // The widths sit on either side of T.4 terminating (0–63) and make-up code boundaries
    // (multiples of 64, up to 2560) and go beyond 2560, where runs need repeated 2560 make-up
    // codes. The largest is 65535, the top of a 16-bit width.
    for (uint16_t width : {1, 63, 64, 65, 127, 1727, 1728, 1729, 1792, 2559, 2560, 2623, 2624, 2687, 5184, 5247, 65535}) {
        Row black(width, 1);
        // One black row, which the builder codes, is followed by 2 skipped lines, a fill record
        // and 2 empty lines. The converter must itself produce the 4 white lines of the full
        // width.
        sff.Page(1, width).Row(black).WhiteSkip(2).Illegal().Line({}).Line({});
        // A page is 5 rows: the black one and then four white rows at the same width.
        pages.push_back({width, 196, {black, WhiteRow(width), WhiteRow(width), WhiteRow(width), WhiteRow(width)}});
    }
    const Result r = Convert(dir, sff.End().bytes());
    ASSERT_EQ(r.code, 0);
    ExpectDecodes(dir, r.path, pages);
}

// Received faxes code their blank lines as white skips of 1 to 37 lines: every page
// read back row by row is the bitmap it was coded from, blank stretches included.
TEST(FaxTiff, WhiteSkipsKeepThePageHeight) {
    REQUIRE_TIFF_TOOLS();
    struct Case {
        const char* what;
        uint8_t vres;
        uint16_t width;
        // Each entry makes one inked row followed by that many blank rows; a blank count of 0
        // gives an inked row with no skip after it.
        std::vector<unsigned> blanks;  // blank lines after each inked row
    };
    const std::vector<Case> cases = {
        {"one line per skip", 1, 1728, {1, 1, 1}},
        {"the longest skip", 1, 1728, {37}},
        {"a skip of each length", 0, 2048, {1, 2, 3, 5, 8, 13, 21, 34, 35, 36, 37}},
        {"stretches longer than one skip", 1, 1728, {38, 74, 75, 200}},
        {"100 skips of 37 on one page", 1, 1728, {3700}},
        {"a page that ends blank", 0, 864, {0, 37, 50}},
    };
    TempDir dir;
    std::mt19937 rng(38);
    SffBuilder sff(true);
    std::vector<Expected> pages;
    size_t skips = 0;
    for (const Case& c : cases) {
        sff.Page(c.vres, c.width);
        pages.push_back({c.width, c.vres == 0 ? 98u : 196u, {}});
        for (unsigned blank : c.blanks) {
            const Row inked = RandomRow(c.width, rng);
            sff.Row(inked);
            pages.back().rows.push_back(inked);
            // A blank stretch is split into skips of at most 37 lines, e.g. 75 → 37 + 37 + 1. This
            // keeps every skip record within the 1-to-37 range the test comment gives.
            for (unsigned left = blank; left > 0;) {
                const unsigned n = std::min(left, 37u);
                sff.WhiteSkip(n);
                ++skips;
                left -= n;
            }
            pages.back().rows.insert(pages.back().rows.end(), blank, WhiteRow(c.width));
        }
        // Fill records between the skips add nothing.
        sff.Illegal();
    }
    // The assert guarantees the case list really produced more than 100 skip records, so the
    // long-page case is not silently shortened.
    ASSERT_GT(skips, 100u);
    const Result r = Convert(dir, sff.End().bytes());
    ASSERT_EQ(r.code, 0);
    const auto dirs = Dirs(r.tiff);
    ASSERT_EQ(dirs.size(), cases.size());
    // 100 skips of 37 lines after one inked row: the page is 3,701 rows tall.
    EXPECT_EQ(pages[4].rows.size(), 3701u);
    ExpectDecodes(dir, r.path, pages);
}

TEST(FaxTiff, PagesAreLinkedOnWordBoundaries) {
    TempDir dir;
    std::mt19937 rng(3);
    // Pick rows until the first page's data ends on an odd offset.
    std::vector<uint8_t> line = EncodeRow(RandomRow(1728, rng));
    while (line.size() % 2 == 0) line = EncodeRow(RandomRow(1728, rng));
    SffBuilder sff;
    // The document header is not ended here, so withoutEnd below is a copy with no end-of-document
    // header.
    sff.Page(0, 1728).Line(line).Page(1, 2048).Row(RandomRow(2048, rng)).Row(RandomRow(2048, rng));
    const std::vector<uint8_t> withoutEnd = sff.bytes();
    const Result r = Convert(dir, sff.End().bytes());
    ASSERT_EQ(r.code, 0);
    const auto dirs = Dirs(r.tiff);
    ASSERT_EQ(dirs.size(), 2u);
    const uint32_t firstEnd = 8 + 154 + 6 + static_cast<uint32_t>(line.size());
    // TIFF directories start on a word boundary, so the second one is at firstEnd + 1 and the byte
    // between holds 0.
    EXPECT_EQ(dirs[0].next, firstEnd + 1) << "one zero byte pads the odd end";
    EXPECT_EQ(r.tiff[firstEnd], 0);
    EXPECT_EQ(dirs[1].next, 0u);
    EXPECT_EQ(dirs[0].Get(TagWidth), 1728u);
    EXPECT_EQ(dirs[0].Get(TagYRes), 98u) << "first page at 98 lpi";
    EXPECT_EQ(dirs[1].Get(TagWidth), 2048u);
    EXPECT_EQ(dirs[1].Get(TagYRes), 196u) << "second page keeps its own 196 lpi";
    EXPECT_EQ(dirs[1].Get(TagLength), 2u);

    // Without the end-of-document header: the same pages, but code 2.
    const Result cut = Convert(dir, withoutEnd);
    EXPECT_EQ(cut.code, SffTiffNoPageHeader);
    EXPECT_EQ(cut.path, dir / "fax.tif");
    EXPECT_EQ(cut.tiff, r.tiff);
}

TEST(FaxTiff, PagesWithoutLinesLeaveNoDirectory) {
    TempDir dir;
    SffBuilder sff;
    // The first page holds only user data and the third holds nothing before the end header. Only
    // the middle page has a line, so it alone gets a directory at offset 8, with length 1.
    sff.Page(1, 1728).UserData(3).Page(1, 1728).Row(CheckerRow(1728)).Page(0, 1728).End();
    const Result r = Convert(dir, sff.bytes());
    ASSERT_EQ(r.code, 0);
    const auto dirs = Dirs(r.tiff);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0].offset, 8u);
    EXPECT_EQ(dirs[0].Get(TagLength), 1u);
}

// A document without one line is no fax: nothing is written, a TIFF from
// an earlier run stays as it was, and the result is not success.
TEST(FaxTiff, EmptyDocumentIsNotAFax) {
    TempDir dir;
    // A stale fax.tif with known content, so the test can see that it is left untouched.
    WriteBytes(dir / "fax.tif", {'o', 'l', 'd'});
    SffBuilder empty;
    // Both pages exist but neither has a line record: user data produces no line.
    empty.Page(1, 1728).UserData(4).Page(0, 1728).End();
    const Result r = Convert(dir, empty.bytes());
    EXPECT_EQ(r.code, SffTiffNoPages);
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(ReadBytes(dir / "fax.tif"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // Only the input and the old TIFF exist; no temporary output file was left behind.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fax.sff", "fax.tif"}));
}

TEST(FaxTiff, ExistingTiffIsReplaced) {
    TempDir dir;
    // The old file is 5000 bytes, larger than the new one-line TIFF, so a write in place without
    // truncation would leave a longer file.
    WriteBytes(dir / "fax.tif", std::vector<uint8_t>(5000, 0xEE));
    SffBuilder sff;
    const Result r = Convert(dir, sff.Page(1, 1728).Row(CheckerRow(1728)).End().bytes());
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(Dirs(r.tiff).size(), 1u);
    // A smaller file shows the old content was not kept as a tail.
    EXPECT_LT(r.tiff.size(), 5000u);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fax.sff", "fax.tif"}));
}

// Each fault after a complete first page: that page is kept, whole, and the
// code tells what went wrong.
TEST(FaxTiff, FaultsKeepTheCompletePages) {
    REQUIRE_TIFF_TOOLS();
    TempDir dir;
    // Every case starts with the same good page of two checkered lines, so the expected TIFF size
    // is fixed.
    const Row row = CheckerRow(1728);
    const auto coded = EncodeRow(row);
    SffBuilder good;
    good.Page(1, 1728).Row(row).Row(row);
    std::vector<uint8_t> many;
    // Each {0, 0, 0} is an escape record with a zero 16-bit length, meaning an empty line, so
    // 65536 of them exceed the 65535 lines a page may have.
    for (int i = 0; i < 65536; ++i) many.insert(many.end(), {0, 0, 0});  // 65536 empty lines
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
        int code;
    };
    // This is a document header plus one page header, of which the lambda below keeps only the
    // last 18 bytes, the page header.
    const std::vector<uint8_t> header = SffBuilder().Page(1, 1728).bytes();
    auto page = [&](std::vector<uint8_t> body) {
        // The lambda builds a second page header followed by body, to be appended after the good
        // page.
        std::vector<uint8_t> v(header.end() - 18, header.end());
        for (uint8_t b : body) v.push_back(b);  // a range insert here trips GCC 12's -Warray-bounds
        return v;
    };
    // Each tail follows the good first page. The expected code names the first fault met on the
    // second page; a page that ends badly never reaches its directory.
    const std::vector<Case> cases = {
        {"escape length cut off by the end", {0, 5}, SffTiffNoPageHeader},
        {"file ends after the marker", {254}, SffTiffNoPageHeader},
        {"page header cut short", {254, 16, 1, 0, 0}, SffTiffPageHeaderShort},
        {"width 0", SffBuilder().Page(1, 0).Row(row).End().bytes(), SffTiffPageHeaderShort},
        {"two-dimensional coding", SffBuilder().Page(1, 1728, 1).Row(row).End().bytes(), SffTiffPageHeaderShort},
        {"user data cut short", page({255, 20, 1, 2, 3}), SffTiffUserDataShort},
        {"user data length missing", page({255}), SffTiffUserDataShort},
        {"short line cut short", page({30, 1, 2, 3}), SffTiffLineDataShort},
        {"escape line cut short", page({0, 0x00, 0x01, 1, 2, 3}), SffTiffLineDataShort},
        {"more than 65535 lines", page(many), SffTiffCannotWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good.bytes();
        // Strip the builder's own document header from cases built with one.
        const bool built = c.tail.size() >= 20 && c.tail[0] == 'S';
        // After stripping, the builder's page header becomes the second page of the good document.
        bytes.insert(bytes.end(), c.tail.begin() + (built ? 20 : 0), c.tail.end());
        const Result r = Convert(dir, bytes);
        EXPECT_EQ(r.code, c.code);
        ASSERT_EQ(r.path, dir / "fax.tif");
        const auto dirs = Dirs(r.tiff);
        ASSERT_EQ(dirs.size(), 1u);
        EXPECT_EQ(dirs[0].next, 0u);
        // One directory for the good page's two lines: 8 + 154 + 6 × 2 + two coded lines, and not
        // a byte of the faulty page.
        EXPECT_EQ(r.tiff.size(), 8 + 154 + 12 + 2 * coded.size()) << "nothing of the faulty page";
        std::string info;
        EXPECT_EQ(test::Run("tiffinfo -D '" + r.path + "'", &info), 0) << info;
        // "rror" matches both "Error" and "error" in tiffinfo's messages.
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fax.sff", "fax.tif"}));
        // The TIFF is removed so that the next case starts from a directory holding only fax.sff.
        std::remove(r.path.c_str());
    }
    // The same faults on the first page leave no TIFF at all.
    const std::vector<uint8_t> doc = SffBuilder().bytes();
    auto first = [&](std::vector<uint8_t> body) {
        std::vector<uint8_t> v = doc;
        v.insert(v.end(), body.begin(), body.end());
        return v;
    };
    // A page header announced as 40 bytes and then cut 12 bytes short, so the first page cannot be
    // read.
    std::vector<uint8_t> longHeader = SffBuilder().Page(1, 1728, 0, 40).bytes();
    longHeader.resize(longHeader.size() - 12);
    const std::vector<Case> firstCases = {
        {"no page header at the first page offset", first(std::vector<uint8_t>(18, 0x55)), SffTiffNoPageHeader},
        {"page header cut short", longHeader, SffTiffPageHeaderShort},
        {"width 0", SffBuilder().Page(1, 0).Row(row).End().bytes(), SffTiffPageHeaderShort},
        {"two-dimensional coding", SffBuilder().Page(1, 1728, 2).Row(row).End().bytes(), SffTiffPageHeaderShort},
        {"user data cut short", first(page({255, 20, 1, 2, 3})), SffTiffUserDataShort},
        {"line data cut short", first(page({30, 1, 2, 3})), SffTiffLineDataShort},
        {"more than 65535 lines", first(page(many)), SffTiffCannotWrite},
    };
    // With the fault on the first page nothing complete exists, so the path must be empty and no
    // file may be created.
    for (const Case& c : firstCases) {
        SCOPED_TRACE(std::string("first page: ") + c.what);
        const Result r = Convert(dir, c.tail);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.path.empty());
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"fax.sff"});
    }
}

// An SFF stream that changes under the converter between its two passes
// over a page (another writer, a failing disk): from the `switchAt`-th
// absolute seek on it serves `after`; the `failAt`-th seek fails.
struct ShiftingSff {
    // The fields before and after are the two versions of the file; pos is the read position in
    // whichever version is current.
    std::vector<uint8_t> before, after;
    int switchAt = 0, failAt = 0, seeks = 0;
    size_t pos = 0;
    bool switched = false;

    // Reads from the current version, returning 0 once pos is at or past its end, so a version
    // shorter than pos behaves as end of file.
    static ssize_t Read(void* cookie, char* into, size_t size) {
        auto* s = static_cast<ShiftingSff*>(cookie);
        const auto& bytes = s->switched ? s->after : s->before;
        // n is clamped to 0 when pos is at or past the end, so the memcpy below never reads
        // outside bytes.
        const size_t n = s->pos >= bytes.size() ? 0 : std::min(size, bytes.size() - s->pos);
        std::memcpy(into, bytes.data() + s->pos, n);
        s->pos += n;
        return static_cast<ssize_t>(n);
    }
    // Only absolute seeks are counted. The switchAt-th one changes the content before it moves
    // pos, and the failAt-th returns -1 before moving anything. Relative seeks move pos without
    // counting; SEEK_END is refused.
    static int Seek(void* cookie, off64_t* offset, int whence) {
        auto* s = static_cast<ShiftingSff*>(cookie);
        if (whence == SEEK_SET) {
            if (++s->seeks == s->failAt) return -1;
            if (s->seeks == s->switchAt) s->switched = true;
            s->pos = static_cast<size_t>(*offset);
        } else if (whence == SEEK_CUR) {
            s->pos = static_cast<size_t>(static_cast<off64_t>(s->pos) + *offset);
        } else {
            return -1;
        }
        *offset = static_cast<off64_t>(s->pos);
        return 0;
    }
    // The cookie functions are Read and Seek; the stream has no write or close function, so fclose
    // only frees the FILE.
    FILE* Open() { return fopencookie(this, "rb", {Read, nullptr, Seek, nullptr}); }
};

// A page that differs between the passes is cut off again: the TIFF ends
// with the last whole page and its link is cleared.
TEST(FaxTiff, PageChangedBetweenPassesIsCutOff) {
    TempDir dir;
    std::mt19937 rng(5);
    // The second line is checkered, long enough for the escape form, so its record has a 3-byte
    // head before the data.
    const Row a = RandomRow(1728, rng), b = CheckerRow(1728), c = RandomRow(1728, rng);
    SffBuilder first;
    first.Page(1, 1728).Row(a).Row(b);
    // The reference is the first page alone, ended properly, and every faulty case must give
    // exactly this TIFF.
    const Result reference = Convert(dir, SffBuilder(first).End().bytes());
    ASSERT_EQ(reference.code, 0);
    // This is everything up to and including the second page header, which all the changed
    // versions share.
    const std::vector<uint8_t> stable = SffBuilder(first).Page(1, 1728).bytes();
    const std::vector<uint8_t> before = SffBuilder(first).Page(1, 1728).Row(a).Row(b).Row(c).End().bytes();
    auto with = [&](const std::vector<uint8_t>& body) {
        std::vector<uint8_t> v = stable;
        v.insert(v.end(), body.begin(), body.end());
        return v;
    };
    // Ends inside the escape record of b, the second line.
    const size_t inB = stable.size() + 1 + EncodeRow(a).size() + 3 + 10;
    ASSERT_LT(inB, before.size());
    const std::vector<uint8_t> cut(before.begin(), before.begin() + static_cast<long>(inB));
    struct Case {
        const char* what;
        std::vector<uint8_t> after;
        int failAt;
        int code;
    };
    const std::vector<Case> cases = {
        {"line data cut short", cut, 0, SffTiffLineDataChanged},
        {"user data cut short", with({255, 50, 1, 2}), 0, SffTiffUserDataChanged},
        {"a line more", SffBuilder(first).Page(1, 1728).Row(a).Row(b).Row(c).Row(c).End().bytes(), 0, SffTiffLineDataChanged},
        {"a line less", SffBuilder(first).Page(1, 1728).Row(a).Row(b).End().bytes(), 0, SffTiffLineDataChanged},
        {"a line of another length", SffBuilder(first).Page(1, 1728).Row(b).Row(b).Row(c).End().bytes(), 0,
         SffTiffLineDataChanged},
        {"seek back fails", before, 3, SffTiffSeekFailed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The content switches on the third absolute seek. failAt 0 never matches, because the
        // count starts at 1 on the first seek.
        ShiftingSff source{before, k.after, 3, k.failAt};
        FILE* sff = source.Open();
        ASSERT_NE(sff, nullptr);
        // Seeking past the 20-byte document header counts as this stream's first absolute seek.
        ASSERT_EQ(fseeko(sff, 20, SEEK_SET), 0);
        AtomicFile tiff;
        ASSERT_TRUE(tiff.Open(dir / "out.tif"));
        // Starting at 99 shows that the call itself sets the count of pages written.
        unsigned pages = 99;
        EXPECT_EQ(ConvertSffStream(sff, SffPage{}, tiff, pages), k.code);
        std::fclose(sff);
        EXPECT_EQ(pages, 1u);
        // The pages already written still commit; the bytes equal the one-page reference, so the
        // changed page left no directory and the link stays 0.
        ASSERT_TRUE(tiff.Commit());
        EXPECT_EQ(ReadBytes(dir / "out.tif"), reference.tiff);
    }
    // Unchanged, the same stream gives both pages.
    ShiftingSff same{before, before, 3, 0};
    FILE* sff = same.Open();
    ASSERT_EQ(fseeko(sff, 20, SEEK_SET), 0);
    AtomicFile tiff;
    ASSERT_TRUE(tiff.Open(dir / "out.tif"));
    unsigned pages = 0;
    EXPECT_EQ(ConvertSffStream(sff, SffPage{}, tiff, pages), 0);
    std::fclose(sff);
    EXPECT_EQ(pages, 2u);
}

TEST(FaxTiff, UnreadableFilesGiveOne) {
    TempDir dir;
    std::string path = "x";
    // path is set to "x" first, to show the converter clears it on failure.
    EXPECT_EQ(ConvertSffToTiff(dir / "missing.sff", &path), SffTiffBadFile);
    EXPECT_TRUE(path.empty());
    std::vector<uint8_t> full = SffBuilder().Page(1, 1728).Row(CheckerRow(1728)).End().bytes();
    // Shorter than the document header, or than the first page header.
    for (size_t size : {0u, 19u, 20u, 37u}) {
        const Result r = Convert(dir, std::vector<uint8_t>(full.begin(), full.begin() + size));
        EXPECT_EQ(r.code, SffTiffBadFile) << size;
    }
    // A first page header beyond the end of the file.
    std::vector<uint8_t> far = full;
    // Setting both bytes of the 16-bit field at offset 10, which holds the first page offset,
    // points the first page header beyond the end of the file.
    far[10] = 0xFF;
    far[11] = 0xFF;
    EXPECT_EQ(Convert(dir, far).code, SffTiffBadFile);
    // A user area announced (first page at 84) that the file does not hold.
    std::vector<uint8_t> shortArea(full.begin(), full.begin() + 40);
    // 84 is 20 + 64, the place of the first page header after a 64-byte user area, far past the
    // end of this 40-byte file.
    shortArea[10] = 84;
    EXPECT_EQ(Convert(dir, shortArea).code, SffTiffBadFile);
    // None of the failures created a file.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"fax.sff"});
}

TEST(FaxTiff, ReadSffHeaderFillsOrZeroes) {
    TempDir dir;
    SffHeaderInfo info;
    // Built with a user area, so the three parts are at 0, 20 and 84.
    const auto with = SffBuilder(true).Page(1, 2048).Row(CheckerRow(2048)).End().bytes();
    WriteBytes(dir / "a.sff", with);
    ASSERT_TRUE(ReadSffHeader(dir / "a.sff", info));
    EXPECT_EQ(0, std::memcmp(info.documentHeader, with.data(), 20));
    EXPECT_EQ(0, std::memcmp(info.userArea, with.data() + 20, 64));
    EXPECT_EQ(0, std::memcmp(info.firstPageHeader, with.data() + 84, 18));
    EXPECT_EQ(info.firstPageHeader[0], 254);

    const auto without = SffBuilder().Page(0, 1728).Row(CheckerRow(1728)).End().bytes();
    WriteBytes(dir / "b.sff", without);
    // Filling with 0x5A shows the user area is zeroed by the reader itself, not left over from
    // before.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(ReadSffHeader(dir / "b.sff", info));
    EXPECT_EQ(0, std::memcmp(info.firstPageHeader, without.data() + 20, 18));
    EXPECT_TRUE(std::all_of(std::begin(info.userArea), std::end(info.userArea), [](uint8_t b) { return b == 0; }));

    // 30 bytes end inside the first page header, which runs from 20 to 38, so the read fails.
    WriteBytes(dir / "c.sff", std::vector<uint8_t>(without.begin(), without.begin() + 30));
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_FALSE(ReadSffHeader(dir / "c.sff", info));
    const auto* raw = reinterpret_cast<const uint8_t*>(&info);
    // On failure every byte of the struct is zero, not only the parts that were read.
    EXPECT_TRUE(std::all_of(raw, raw + sizeof info, [](uint8_t b) { return b == 0; }));
}

TEST(FaxTiff, TiffPathReplacesTheExtension) {
    EXPECT_EQ(TiffPathForSff("/var/lib/orvelin/FaxIn/0815.sff"), "/var/lib/orvelin/FaxIn/0815.tif");
    // The extension match ignores case, and a dot in a directory name is not taken for an
    // extension.
    EXPECT_EQ(TiffPathForSff("/a/b.c/FAX.SFF"), "/a/b.c/FAX.tif");
    // A name with no extension gets .tif appended.
    EXPECT_EQ(TiffPathForSff("/a/b.c/fax"), "/a/b.c/fax.tif");
    EXPECT_EQ(TiffPathForSff("fax.x.sff"), "fax.x.tif");
    EXPECT_EQ(TiffPathForSff("fax"), "fax.tif");
}

TEST(FaxTiff, FailedWriteIsNoSuccess) {
    TempDir dir;
    // A directory in the TIFF's place: the rename at the end must fail.
    ASSERT_EQ(::mkdir((dir / "fax.tif").c_str(), 0700), 0);
    const Result r = Convert(dir, SffBuilder().Page(1, 1728).Row(CheckerRow(1728)).End().bytes());
    EXPECT_EQ(r.code, SffTiffCannotWrite);
    EXPECT_TRUE(r.path.empty());
    // The temporary file was removed, and the directory standing in for the TIFF is unchanged.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fax.sff", "fax.tif"})) << "no temporary file left";
}

// What any input must give: a code from the table, and either no TIFF or a
// whole one whose every page is complete; never a temporary file left over.
void CheckOutcome(const TempDir& dir, const Result& r, const std::string& what) {
    // Codes must lie from 0 to SffTiffNoPages, which this check treats as the highest code.
    ASSERT_GE(r.code, 0) << what;
    ASSERT_LE(r.code, SffTiffNoPages) << what;
    // No TIFF may only go with a failure code and no file at all.
    if (r.path.empty()) {
        ASSERT_EQ(dir.Entries(), std::vector<std::string>{"fax.sff"}) << what;
        ASSERT_NE(r.code, 0) << what;
        return;
    }
    ASSERT_EQ(dir.Entries(), (std::vector<std::string>{"fax.sff", "fax.tif"})) << what;
    std::vector<TiffDir> dirs;
    std::string why;
    ASSERT_TRUE(test::ReadTiffDirs(r.tiff, dirs, why)) << what << ": " << why;
    ASSERT_FALSE(dirs.empty()) << what;
    uint64_t end = 8;
    for (const TiffDir& d : dirs) {
        // Every directory must carry exactly the 11 tags the converter writes.
        ASSERT_EQ(d.tags.size(), 11u) << what;
        const uint32_t n = d.Get(TagLength);
        ASSERT_GE(n, 1u) << what;
        ASSERT_LE(n, MaxFaxPageLines) << what;
        // The strip-offset count must equal the page length: one strip per line.
        ASSERT_EQ(d.typeCount.at(TagStripOffsets).second, n) << what;
        ASSERT_GE(d.Get(TagWidth), 1u) << what;
        // Each directory starts at the end of the previous data rounded up to even, e.g. 201 →
        // 202; the first starts at 8.
        ASSERT_EQ(d.offset, end + (end & 1)) << what;
        const auto& offsets = d.values.at(TagStripOffsets);
        const auto& counts = d.values.at(TagStripCounts);
        // The first strip begins right after this directory's 154 bytes and 6 bytes of tables per
        // line.
        ASSERT_EQ(offsets[0], d.offset + 154 + 6 * n) << what;
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_GT(counts[i], 0u) << what;
            if (i > 0) {
                // Strips follow each other without gaps, and none is empty.
                ASSERT_EQ(offsets[i], offsets[i - 1] + counts[i - 1]) << what;
            }
        }
        // 64-bit arithmetic keeps the sum from wrapping when a hostile file drives values near the
        // 32-bit limit.
        end = uint64_t{offsets[n - 1]} + counts[n - 1];
    }
    // The file must end exactly with the last strip of the last page, so a torn page would fail
    // here.
    ASSERT_EQ(end, r.tiff.size()) << what << ": the last page is complete and nothing follows";
    std::remove(r.path.c_str());
}

TEST(FaxTiff, HostileFilesAreRefusedCleanly) {
    TempDir dir;
    const std::vector<uint8_t> doc = SffBuilder().bytes();
    // Pads to 38 bytes, the document header plus an 18-byte page header, so each case gets past
    // the first size check and reaches the page parsing.
    auto after = [&](std::vector<uint8_t> body) {
        std::vector<uint8_t> v = doc;
        v.insert(v.end(), body.begin(), body.end());
        v.resize(std::max<size_t>(v.size(), 38), 0);
        return v;
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> corpus = {
        {"all ones", std::vector<uint8_t>(4096, 0xFF)},
        {"all zeros", std::vector<uint8_t>(4096, 0x00)},
        {"all markers", std::vector<uint8_t>(4096, 0xFE)},
        {"first page at offset 0", [&] { auto v = after({}); v[10] = 0; return v; }()},
        {"header of 255 bytes cut", after({254, 255, 1, 0, 0, 0, 0xC0, 6})},
        {"escape of 65535 bytes cut", after({254, 16, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1})},
        {"width 65535, one white skip", after({254, 16, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 217, 254, 0})},
    };
    // Many tiny pages: every page needs its own directory, all linked.
    std::vector<uint8_t> pages = doc;
    // Each page is a marker, a one-byte header and an empty escape line; {254, 0} then ends the
    // document.
    for (int i = 0; i < 3000; ++i) pages.insert(pages.end(), {254, 1, 1, 0, 0, 0});
    pages.insert(pages.end(), {254, 0});
    corpus.push_back({"3000 one-line pages", pages});
    for (const auto& [what, bytes] : corpus) {
        const Result r = Convert(dir, bytes);
        CheckOutcome(dir, r, what);
    }
    // Beyond producing a valid outcome, this input must succeed with 3000 linked directories.
    const Result many = Convert(dir, pages);
    EXPECT_EQ(many.code, 0);
    EXPECT_EQ(Dirs(many.tiff).size(), 3000u);
}

// Random damage to a valid multi-page fax, under the sanitizers: every
// outcome must satisfy CheckOutcome; a sample is read back by the TIFF tools.
TEST(FaxTiff, MutatedFilesNeverCrashOrTear) {
    TempDir dir;
    std::mt19937 rng(0xFA7);
    SffBuilder base(true);
    base.Page(1, 1728);
    // The fourth row is built with the builder's second Row argument set, as in
    // DecodedPagesMatchTheCodedRows.
    for (int i = 0; i < 6; ++i) base.Row(RandomRow(1728, rng), i == 3);
    base.WhiteSkip(5).UserData(7).Illegal().Page(0, 2048);
    for (int i = 0; i < 6; ++i) base.Row(RandomRow(2048, rng));
    base.Page(1, 864).Row(CheckerRow(864)).End();
    const std::vector<uint8_t>& good = base.bytes();
    const bool tools = HaveTiffTools();
    // Values at record boundaries: 216 is the last short-record length, 217 to 253 are white skips
    // of 1 to 37 lines, and 254 and 255 are the page and user-data markers.
    const uint8_t interesting[] = {0, 1, 16, 215, 216, 217, 253, 254, 255};
    int withTiff = 0;
    for (int iteration = 0; iteration < 600; ++iteration) {
        std::vector<uint8_t> bytes = good;
        // Each iteration applies 1 to 4 edits to a fresh copy of the good file.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 5) {
                case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: bytes[at] = interesting[rng() % sizeof interesting]; break;
                // Truncation at a random point makes short records and cut pages likely.
                case 2: bytes.resize(at); break;
                case 3: bytes.insert(bytes.begin() + static_cast<long>(at), interesting[rng() % sizeof interesting]); break;
                case 4: bytes.erase(bytes.begin() + static_cast<long>(at)); break;
            }
            // An edit may empty the file; keeping one byte lets the next edit's rng() %
            // bytes.size() stay defined.
            if (bytes.empty()) bytes.push_back(0);
        }
        const std::string what = "iteration " + std::to_string(iteration);
        const Result r = Convert(dir, bytes);
        // Only every 40th converted file goes to tiffdump, which keeps the test fast while still
        // checking the output with a separate reader.
        if (!r.path.empty() && tools && ++withTiff % 40 == 0) {
            std::string dump;
            EXPECT_EQ(test::Run("tiffdump '" + r.path + "'", &dump), 0) << what << dump;
        }
        CheckOutcome(dir, r, what);
        // A failed ASSERT inside CheckOutcome returns only from that helper, so the loop stops
        // here instead of reporting hundreds more failures.
        if (HasFatalFailure()) return;
    }
    // If too few mutants convert, the test would mostly exercise refusals; over 120 of 600 must
    // still give a TIFF.
    EXPECT_GT(withTiff, 120) << "mutations should still leave many convertible files";
}

}  // namespace
}  // namespace orvelin::media
