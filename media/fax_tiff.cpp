/*
 * Converts an SFF fax file into a little-endian TIFF whose pages are modified Huffman images with
 * one row per strip. ConvertSffToTiff reads the document header, opens the SFF stream at its first
 * page header and an AtomicFile for the .tif path, then drives a Converter. For each SFF page the
 * Converter makes two passes over the line records. CountLines stores every row's byte count;
 * after rewinding, WritePageHead builds the directory and strip tables from those counts and
 * CopyLines copies the bit-reversed rows, which must match them. Pages are chained by patching the
 * previous directory's next-offset field, and a page that fails while copying is cut off again.
 */
#include "media/fax_tiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "media/g711.h"
#include "media/wavefile.h"

namespace orvelin::media {

namespace {

// One T.4 code word: the low `length` bits of `bits`, sent from the most significant of them down.
struct RunCode {
    uint16_t bits;
    uint8_t length;
};

// ITU-T T.4 table 2: white run lengths 0..63.
constexpr RunCode WhiteTerminating[64] = {
    {0b00110101, 8}, {0b000111, 6},   {0b0111, 4},     {0b1000, 4},     {0b1011, 4},
    {0b1100, 4},     {0b1110, 4},     {0b1111, 4},     {0b10011, 5},    {0b10100, 5},
    {0b00111, 5},    {0b01000, 5},    {0b001000, 6},   {0b000011, 6},   {0b110100, 6},
    {0b110101, 6},   {0b101010, 6},   {0b101011, 6},   {0b0100111, 7},  {0b0001100, 7},
    {0b0001000, 7},  {0b0010111, 7},  {0b0000011, 7},  {0b0000100, 7},  {0b0101000, 7},
    {0b0101011, 7},  {0b0010011, 7},  {0b0100100, 7},  {0b0011000, 7},  {0b00000010, 8},
    {0b00000011, 8}, {0b00011010, 8}, {0b00011011, 8}, {0b00010010, 8}, {0b00010011, 8},
    {0b00010100, 8}, {0b00010101, 8}, {0b00010110, 8}, {0b00010111, 8}, {0b00101000, 8},
    {0b00101001, 8}, {0b00101010, 8}, {0b00101011, 8}, {0b00101100, 8}, {0b00101101, 8},
    {0b00000100, 8}, {0b00000101, 8}, {0b00001010, 8}, {0b00001011, 8}, {0b01010010, 8},
    {0b01010011, 8}, {0b01010100, 8}, {0b01010101, 8}, {0b00100100, 8}, {0b00100101, 8},
    {0b01011000, 8}, {0b01011001, 8}, {0b01011010, 8}, {0b01011011, 8}, {0b01001010, 8},
    {0b01001011, 8}, {0b00110010, 8}, {0b00110011, 8}, {0b00110100, 8},
};

// T.4 table 3: white make-up codes for 64, 128, ..., 1728.
constexpr RunCode WhiteMakeUp[27] = {
    {0b11011, 5},     {0b10010, 5},     {0b010111, 6},    {0b0110111, 7},   {0b00110110, 8},
    {0b00110111, 8},  {0b01100100, 8},  {0b01100101, 8},  {0b01101000, 8},  {0b01100111, 8},
    {0b011001100, 9}, {0b011001101, 9}, {0b011010010, 9}, {0b011010011, 9}, {0b011010100, 9},
    {0b011010101, 9}, {0b011010110, 9}, {0b011010111, 9}, {0b011011000, 9}, {0b011011001, 9},
    {0b011011010, 9}, {0b011011011, 9}, {0b010011000, 9}, {0b010011001, 9}, {0b010011010, 9},
    {0b011000, 6},    {0b010011011, 9},
};

// T.4 table 3 (extension): make-up codes for 1792, 1856, ..., 2560, both colours.
constexpr RunCode ExtendedMakeUp[13] = {
    {0b00000001000, 11},  {0b00000001100, 11},  {0b00000001101, 11},  {0b000000010010, 12},
    {0b000000010011, 12}, {0b000000010100, 12}, {0b000000010101, 12}, {0b000000010110, 12},
    {0b000000010111, 12}, {0b000000011100, 12}, {0b000000011101, 12}, {0b000000011110, 12},
    {0b000000011111, 12},
};

// Packs code words into bytes, first bit at the top; bytes_ holds finished bytes, current_ the
// partial byte and used_ its bit count.
class BitWriter {
public:
    void Put(RunCode code) {
        for (int i = code.length - 1; i >= 0; --i) {
            // Each bit enters at the low end, so after eight bits the first one has reached the
            // top of the byte.
            current_ = static_cast<uint8_t>(current_ << 1 | ((code.bits >> i) & 1));
            if (++used_ == 8) Flush();
        }
    }
    // Rows of TIFF compression 2 start on a byte boundary: pad with zeros.
    std::vector<uint8_t> Finish() {
        if (used_ > 0) {
            // Moves the partial bits to the top and zero-fills below; e.g. three bits 101 become
            // 10100000.
            current_ = static_cast<uint8_t>(current_ << (8 - used_));
            Flush();
        }
        // bytes_ is moved out, so one writer serves one line.
        return std::move(bytes_);
    }

private:
    void Flush() {
        bytes_.push_back(current_);
        current_ = 0;
        used_ = 0;
    }
    std::vector<uint8_t> bytes_;
    uint8_t current_ = 0;
    int used_ = 0;
};

// One all-white row as MH without EOL, most significant bit first. Runs
// beyond 2623 repeat the 2560 make-up code (T.4 4.1.2).
std::vector<uint8_t> EncodeWhiteLine(unsigned width) {
    // Width 1728 gives make-up 1728 (WhiteMakeUp[26]) then terminating 0; width 3000 gives 2560,
    // then 384 (WhiteMakeUp[5]), then terminating 56.
    BitWriter w;
    // Stopping below 2624 leaves at most 2623, so m is at most 40 and ExtendedMakeUp[m - 28] stays
    // within its 13 entries.
    while (width >= 2624) {
        w.Put(ExtendedMakeUp[12]);
        width -= 2560;
    }
    if (width >= 64) {
        const unsigned m = width / 64;
        // m of 1..27 picks 64..1728 from WhiteMakeUp; 28..40 picks 1792..2560 from the codes
        // shared by both colours.
        w.Put(m <= 27 ? WhiteMakeUp[m - 1] : ExtendedMakeUp[m - 28]);
        width -= m * 64;
    }
    // Every line ends with a terminating code, code 0 when the width is a multiple of 64; width is
    // below 64 here.
    w.Put(WhiteTerminating[width]);
    return w.Finish();
}

// Little-endian, matching the 'II' byte order of the header Run writes.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Entry count, 11 twelve-byte entries and the 4-byte next-directory offset: 138 bytes, followed
// directly by the two 8-byte resolution rationals.
constexpr uint32_t DirectorySize = 2 + 11 * 12 + 4;
constexpr uint32_t PageHeadSize = DirectorySize + 16;  // directory and both rationals
constexpr uint64_t MaxTiffSize = 0xFFFFFFFFull;        // offsets are 32-bit

enum TiffType : uint16_t { Short = 3, Long = 4, Rational = 5 };

// Writes one TIFF from one SFF record stream; out_ buffers output, white_ and counts_ describe the
// page in progress, and previousNext_ links each page to the next.
class Converter {
public:
    Converter(FILE* sff, AtomicFile& tiff) : tiff_(tiff), records_(sff) {}

    int Run(const SffPage& defaults);
    unsigned pages() const { return pages_; }

private:
    int ConvertPage(const SffPage& page);
    int CountLines();
    int CopyLines(size_t lines);
    void WritePageHead(uint32_t p, const SffPage& page);
    // The TIFF is written through a buffer of whole lines; Flush before
    // asking the file its size or changing what it holds.
    uint8_t* Reserve(size_t size) {
        // A block that doesn't fit in what is left sends the buffered bytes out first; a block
        // larger than the whole buffer grows it, so the returned pointer always has room for size
        // bytes.
        if (size > out_.size() - used_) Flush();
        if (size > out_.size()) out_.resize(size);
        uint8_t* at = out_.data() + used_;
        used_ += size;
        return at;
    }
    void Append(const uint8_t* data, size_t size) {
        if (size > 0) std::memcpy(Reserve(size), data, size);
    }

public:
    void Flush() {
        tiff_.Write(out_.data(), used_);
        used_ = 0;
    }

private:

    AtomicFile& tiff_;
    SffRecordReader records_;
    std::vector<uint8_t> white_;
    std::vector<uint16_t> counts_;  // byte count of every line of the page
    std::vector<uint8_t> out_ = std::vector<uint8_t>(256 * 1024);
    size_t used_ = 0;
    uint64_t previousNext_ = 0;     // next-directory field of the last page, 0 before the first
    unsigned pages_ = 0;
};

// Writes the 8-byte header, then converts pages until a page header of length 0; an error ends the
// run with the pages already done left in the file.
int Converter::Run(const SffPage& defaults) {
    // 'II' and 42 mark a little-endian TIFF; the first directory offset 8 matches where
    // ConvertPage puts a directory while the file holds only this header.
    const uint8_t header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Append(header, sizeof header);
    for (;;) {
        uint8_t mark[2];
        // Each page must start with the 254 marker; the byte after it is the header length L, and
        // 0 ends the document.
        if (!records_.Read(mark, 2) || mark[0] != SffPageMarker) return SffTiffNoPageHeader;
        if (mark[1] == 0) return SffTiffDone;
        // L is one byte, so 255 bytes always hold it.
        uint8_t fields[255];
        if (!records_.Read(fields, mark[1])) return SffTiffPageHeaderShort;
        const SffPage page = ParseSffPageHeader(fields, mark[1], defaults);
        // MR and MMR rows depend on the row above; copied as they are they
        // would not decode as MH.
        if (page.lineLength == 0 || page.coding != 0) return SffTiffPageHeaderShort;
        if (const int rc = ConvertPage(page); rc != SffTiffDone) return rc;
    }
}

// First pass: one count per row the page will have, without copying any data.
int Converter::CountLines() {
    counts_.clear();
    for (;;) {
        switch (records_.Next()) {
            case SffRecordReader::Kind::Line:
                // Coded lines are copied later with their length unchanged, so the record size is
                // the row's byte count.
                counts_.push_back(static_cast<uint16_t>(records_.size()));
                break;
            case SffRecordReader::Kind::IllegalLine:
                // A damaged line becomes one all-white row.
                counts_.push_back(static_cast<uint16_t>(white_.size()));
                break;
            // A white skip stands for that many blank lines: dropping them would
            // squeeze the page.
            case SffRecordReader::Kind::WhiteLines:
                counts_.insert(counts_.end(), records_.count(), static_cast<uint16_t>(white_.size()));
                break;
            case SffRecordReader::Kind::UserData:
                break;
            case SffRecordReader::Kind::PageEnd:
            case SffRecordReader::Kind::FileEnd:
                return SffTiffDone;
            case SffRecordReader::Kind::UserDataShort:
                return SffTiffUserDataShort;
            case SffRecordReader::Kind::LineDataShort:
                return SffTiffLineDataShort;
        }
        // Checked after each record, so a white skip that crosses the limit is caught as well.
        if (counts_.size() > MaxFaxPageLines) return SffTiffCannotWrite;
    }
}

// The second pass must reproduce the first line for line, or the strip
// tables already written would not match the data.
int Converter::CopyLines(size_t lines) {
    size_t index = 0;
    // A row fits only while rows remain and its size equals what the first pass stored at that
    // index.
    auto fits = [&](size_t size) { return index < lines && counts_[index] == size; };
    for (;;) {
        switch (records_.Next()) {
            case SffRecordReader::Kind::Line: {
                const size_t size = records_.size();
                if (!fits(size)) return SffTiffLineDataChanged;
                const uint8_t* in = records_.data();
                uint8_t* out = Reserve(size);
                // SFF lines come least significant bit first; reversing each byte gives the order
                // TIFF reads by default, as no fill-order tag is written.
                for (size_t i = 0; i < size; ++i) out[i] = BitReverseTable[in[i]];
                ++index;
                break;
            }
            case SffRecordReader::Kind::IllegalLine:
                if (!fits(white_.size())) return SffTiffLineDataChanged;
                Append(white_.data(), white_.size());
                ++index;
                break;
            case SffRecordReader::Kind::WhiteLines:
                for (unsigned i = 0; i < records_.count(); ++i) {
                    if (!fits(white_.size())) return SffTiffLineDataChanged;
                    Append(white_.data(), white_.size());
                    ++index;
                }
                break;
            case SffRecordReader::Kind::UserData:
                break;
            case SffRecordReader::Kind::PageEnd:
            case SffRecordReader::Kind::FileEnd:
                // A page that ends with fewer rows than were counted also breaks the tables.
                return index == lines ? SffTiffDone : SffTiffLineDataChanged;
            case SffRecordReader::Kind::UserDataShort:
                return SffTiffUserDataChanged;
            case SffRecordReader::Kind::LineDataShort:
                return SffTiffLineDataChanged;
        }
    }
}

// Writes the directory, the two rationals and the strip offset and count tables at file offset p.
// For p 8 and two rows: offsets at 162, counts at 170, row data from 174.
void Converter::WritePageHead(uint32_t p, const SffPage& page) {
    const uint32_t n = static_cast<uint32_t>(counts_.size());
    const uint32_t offsetsAt = p + PageHeadSize;
    const uint32_t countsAt = offsetsAt + 4 * n;
    const uint32_t dataAt = countsAt + 2 * n;

    uint8_t head[PageHeadSize] = {};
    uint8_t* e = head + 2;
    auto entry = [&e](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        Put16(e, tag);
        Put16(e + 2, type);
        Put32(e + 4, count);
        Put32(e + 8, value);
        e += 12;
    };
    Put16(head, 11);
    entry(254, Long, 1, 0);                  // new subfile type
    entry(256, Long, 1, page.lineLength);    // image width
    entry(257, Long, 1, n);                  // image length
    entry(259, Short, 1, 2);                 // compression: modified Huffman
    entry(262, Short, 1, 0);                 // photometric: white is zero
    // A single strip's offset fits in the entry itself; otherwise the entry points at the offset
    // table.
    entry(273, Long, n, n == 1 ? dataAt : offsetsAt);
    entry(278, Long, 1, 1);                  // rows per strip
    // Values of up to four bytes stand in the entry itself.
    const uint32_t inlineCounts = n == 1 ? counts_[0] : n == 2 ? counts_[0] | uint32_t{counts_[1]} << 16 : countsAt;
    entry(279, Short, n, inlineCounts);
    // X and Y resolution point at the rationals written right after the directory.
    entry(282, Rational, 1, p + DirectorySize);
    entry(283, Rational, 1, p + DirectorySize + 8);
    entry(296, Short, 1, 2);                 // resolution unit: inch
    Put32(e, 0);                             // next directory, patched when a page follows
    // 203/1 horizontally; vertically 98/1, or 196/1 when the SFF vertical resolution is nonzero,
    // per inch by tag 296.
    Put32(head + DirectorySize, 203);
    Put32(head + DirectorySize + 4, 1);
    Put32(head + DirectorySize + 8, page.verticalResolution == 0 ? 98 : 196);
    Put32(head + DirectorySize + 12, 1);
    Append(head, sizeof head);

    // The tables are appended even when the counts stand inline, so the data always begins at
    // dataAt; each offset is the previous one plus that row's count.
    std::vector<uint8_t> table(6 * size_t{n});
    uint32_t offset = dataAt;
    for (uint32_t i = 0; i < n; ++i) {
        Put32(&table[4 * i], offset);
        Put16(&table[4 * size_t{n} + 2 * i], counts_[i]);
        offset += counts_[i];
    }
    Append(table.data(), table.size());
}

// Counts the page, checks that it fits in 32-bit offsets, links it from the previous page, writes
// its head and copies its rows; a failed copy cuts the file back to its size before this page.
int Converter::ConvertPage(const SffPage& page) {
    // Where the first line record stands, to come back to after counting.
    const off_t start = records_.Tell();
    if (start < 0) return SffTiffSeekFailed;
    white_ = EncodeWhiteLine(page.lineLength);
    if (const int rc = CountLines(); rc != SffTiffDone) return rc;
    // Nothing was written and previousNext_ is unchanged, so the next page takes its place.
    if (counts_.empty()) return SffTiffDone;  // a page without lines leaves no trace

    Flush();
    const uint64_t end = tiff_.Size();
    // An odd size gets one pad byte; e.g. an end of 1001 puts the directory at 1002.
    const uint64_t p = end + (end & 1);  // directories and rationals on word boundaries
    uint64_t dataBytes = 0;
    for (uint16_t c : counts_) dataBytes += c;
    // Head, tables and row data must all end within reach of 32-bit offsets.
    if (p + PageHeadSize + 6 * counts_.size() + dataBytes > MaxTiffSize) return SffTiffCannotWrite;
    if (!records_.Seek(start)) return SffTiffSeekFailed;

    uint8_t link[4] = {};
    // The pad byte is taken from link while it is still zero.
    if (p != end) Append(link, 1);
    Put32(link, static_cast<uint32_t>(p));
    // previousNext_ stays 0 until a page is written; the first page relies on the header's offset
    // 8.
    if (previousNext_ != 0) {
        Flush();
        tiff_.WriteAt(previousNext_, link, sizeof link);
    }
    WritePageHead(static_cast<uint32_t>(p), page);
    if (const int rc = CopyLines(counts_.size()); rc != SffTiffDone) {
        // Give back the torn page so the file ends with the last good one.
        Flush();
        // Truncating to end also drops the pad byte, and the previous directory's next offset goes
        // back to 0, so that page ends the chain again.
        tiff_.Truncate(end);
        Put32(link, 0);
        if (previousNext_ != 0) tiff_.WriteAt(previousNext_, link, sizeof link);
        return rc;
    }
    // The next-directory field is the last 4 bytes of the directory.
    previousNext_ = p + DirectorySize - 4;
    ++pages_;
    return SffTiffDone;
}

}  // namespace

std::string TiffPathForSff(const std::string& sffPath) {
    // Only a dot after the last slash starts an extension: "in/a.sff" gives "in/a.tif", while
    // "d.x/fax" gives "d.x/fax.tif".
    const size_t slash = sffPath.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = sffPath.rfind('.');
    const size_t baseEnd = dot != std::string::npos && dot >= nameStart ? dot : sffPath.size();
    return sffPath.substr(0, baseEnd) + ".tif";
}

// pages receives the number of pages written even when the result is an error.
int ConvertSffStream(FILE* sff, const SffPage& defaults, AtomicFile& tiff, unsigned& pages) {
    Converter converter(sff, tiff);
    const int rc = converter.Run(defaults);
    // Run can return with bytes still in the buffer, whatever its result.
    converter.Flush();
    pages = converter.pages();
    return rc;
}

// Returns an SffTiff code; writtenPath is set only when a TIFF is kept.
int ConvertSffToTiff(const std::string& sffPath, std::string* writtenPath) {
    if (writtenPath) writtenPath->clear();
    SffHeaderInfo info;
    if (!ReadSffHeader(sffPath, info)) return SffTiffBadFile;
    // firstPageHeader holds 254 and L followed by 16 bytes, so at most 16 field bytes are parsed.
    const size_t firstLength = std::min<size_t>(info.firstPageHeader[1], 16);
    const SffPage defaults = ParseSffPageHeader(info.firstPageHeader + 2, firstLength, SffPage{});

    const int fd = ::open(sffPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SffTiffBadFile;
    FILE* sff = fdopen(fd, "rb");
    if (sff == nullptr) {
        ::close(fd);
        return SffTiffBadFile;
    }
    // Bytes 10 and 11 of the document header, little-endian, give the first page header's offset.
    const uint16_t firstPage = static_cast<uint16_t>(info.documentHeader[10] | info.documentHeader[11] << 8);
    if (fseeko(sff, firstPage, SEEK_SET) != 0) {
        std::fclose(sff);
        return SffTiffBadFile;
    }

    const std::string tiffPath = TiffPathForSff(sffPath);
    AtomicFile tiff;
    if (!tiff.Open(tiffPath)) {
        std::fclose(sff);
        return SffTiffCannotWrite;
    }
    unsigned pages = 0;
    const int rc = ConvertSffStream(sff, defaults, tiff, pages);
    std::fclose(sff);
    // No page means no file; the result is NoPages only when nothing else went wrong.
    if (pages == 0) {
        tiff.Abandon();
        return rc == SffTiffDone ? SffTiffNoPages : rc;
    }
    // With at least one page the file is kept even when rc reports an error after it.
    if (!tiff.Commit()) return SffTiffCannotWrite;
    if (writtenPath) *writtenPath = tiffPath;
    return rc;
}

}  // namespace orvelin::media
