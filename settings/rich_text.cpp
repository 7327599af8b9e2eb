/*
 * Turns RTF into paragraphs of formatted runs and writes such text back as RTF. Reader walks the
 * input once and keeps a stack of GroupState, one per open brace group; control words change the
 * top state's format or destination, while plain characters and \'hh bytes go through character()
 * or byte() into emit() and append(), which merge them into runs of equal format. Bytes above 0x7F
 * wait in a pending buffer and are decoded by CodePage only when something else arrives, so both
 * bytes of a double-byte character decode together. writeRtf collects the distinct colours into a
 * table, then writes each formatted run in a group of its own, with text escaped by appendEscaped.
 */
#include "settings/rich_text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace orvelin::settings {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// \line becomes U+2028 inside a run, and appendEscaped turns it back into \line.
constexpr char32_t kLineSeparator = 0x2028;
// Deeper groups than this are read as skipped text, so hostile nesting costs no stack.
constexpr std::size_t kMaxDepth = 200;
// Caps both the colour entries kept and the \cf index looked at.
constexpr std::size_t kMaxColours = 1024;
constexpr int kMaxHalfPoints = 3276;  // the largest size word processors take

// Windows-1252 from 0x80 to 0x9F; 0 where the code page has no character.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Only 0x80-0x9F differ between Windows-1252 and Unicode: 0x80 gives U+20AC, while 0x81, a 0
// entry, gives U+FFFD.
char32_t fromCp1252(unsigned char byte) {
    if (byte < 0x80 || byte >= 0xA0) return byte;
    const char16_t c = kCp1252High[byte - 0x80];
    return c ? c : kReplacement;
}

// The Windows-1252 byte of a character, or -1.
int toCp1252(char32_t c) {
    // The table is searched linearly and its 0 entries are skipped, so no character maps to an
    // unassigned byte; U+2019 is found at index 0x12, giving 0x92.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return int(c);
    for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == c) return int(0x80 + i);
    return -1;
}

void appendUtf8(std::string& out, char32_t c) {
    // Values past U+10FFFF and lone surrogates are replaced first. Worked example: U+20AC falls in
    // the three-byte branch and gives E2 82 AC.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The next character of UTF-8 text; a byte that starts no valid sequence gives U+FFFD.
char32_t nextUtf8(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // i moves past the lead byte before anything is checked, so an invalid lead byte consumes
    // exactly one byte.
    const unsigned char b = byte(i++);
    if (b < 0x80) return b;
    // 110xxxxx takes one continuation byte, 1110xxxx two and 11110xxx three; a stray continuation
    // byte or 0xF8 and above is replaced at once.
    int more = 0;
    char32_t c = 0;
    if ((b & 0xE0) == 0xC0) {
        more = 1;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        more = 2;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        more = 3;
        c = b & 0x07;
    } else {
        return kReplacement;
    }
    const std::size_t start = i;
    for (int k = 0; k < more; ++k) {
        if (i >= s.size() || (byte(i) & 0xC0) != 0x80) {
            // i goes back to just after the lead byte, so the byte that broke the sequence is read
            // again as a character of its own.
            i = start;
            return kReplacement;
        }
        c = (c << 6) | (byte(i++) & 0x3F);
    }
    // This rejects overlong forms as well: C0 80 decodes to 0, which is below kLeast[1] = 0x80, so
    // it gives U+FFFD.
    static constexpr char32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    return c;
}

// Decodes the 8-bit text of a document in the code page its header names (\ansicpg,
// \mac, \pc, \pca). Windows-1252 is built in; every other page goes through iconv, and a
// page iconv does not know is read as Windows-1252.
class CodePage {
  public:
    CodePage() = default;
    ~CodePage() { close(); }
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    void select(long long page) {
        close();
        // close() runs first, so selecting 1252 or a number outside 1-65535 falls back to the
        // built-in table. Other pages become iconv names, e.g. 437 becomes "CP437". If iconv_open
        // fails, cd_ stays -1 and the table is used.
        if (page == 1252 || page <= 0 || page > 65535) return;
        std::string name;
        if (page == 10000) {
            name = "MACINTOSH";
        } else if (page == 65001) {
            name = "UTF-8";
        } else {
            name = "CP" + std::to_string(page);
        }
        // UTF-32LE output makes every 4 output bytes one code point, which the loop below
        // assembles little-endian.
        const iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        if (cd != iconv_t(-1)) cd_ = cd;
    }

    // Appends the characters of `bytes` to `out`; a byte or sequence the page lacks gives
    // U+FFFD and decoding goes on after it.
    void decode(std::string_view bytes, std::vector<char32_t>& out) {
        if (cd_ == iconv_t(-1)) {
            for (const char b : bytes) out.push_back(fromCp1252(static_cast<unsigned char>(b)));
            return;
        }
        // Resets the shift state so nothing carries over from an earlier call.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // iconv takes a non-const char** as input, so the bytes are copied.
        std::string in(bytes);
        char* src = in.data();
        std::size_t left = in.size();
        while (left > 0) {
            // Output comes in chunks of 16 characters. E2BIG only means the chunk is full, so the
            // loop reads the chunk and calls again.
            char units[64];
            char* dst = units;
            std::size_t room = sizeof units;
            const std::size_t rc = iconv(cd_, &src, &left, &dst, &room);
            for (const char* u = units; u + 4 <= dst; u += 4) {
                const auto b = [u](int k) { return char32_t(static_cast<unsigned char>(u[k])); };
                out.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
            }
            if (rc == std::size_t(-1) && errno != E2BIG) {
                // An invalid or cut-off sequence: one replacement, then the next byte.
                out.push_back(kReplacement);
                // Dropping exactly one byte guarantees progress, and the reset clears any partial
                // sequence iconv still holds.
                ++src;
                --left;
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            }
        }
    }

  private:
    void close() {
        // The -1 sentinel makes close() harmless when called twice, as select() and the destructor
        // may do.
        if (cd_ != iconv_t(-1)) iconv_close(cd_);
        cd_ = iconv_t(-1);
    }

    iconv_t cd_ = iconv_t(-1);
};

// Text feeds the paragraph, Skip drops content, and ColourTable builds the colour list from \red,
// \green, \blue and ';'.
enum class Destination { Text, Skip, ColourTable };

struct GroupState {
    RichFormat format;
    Destination destination = Destination::Text;
    int unicodeSkip = 1;  // characters that follow \uN as its stand-in
};

// Groups whose content is no text of the document.
bool isSkippedDestination(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "fonttbl",   "stylesheet", "info",      "pict",       "object",    "header",
        "headerl",   "headerr",    "headerf",   "footer",     "footerl",   "footerr",
        "footerf",   "footnote",   "annotation", "xe",        "tc",        "txe",
        "rxe",       "listtable",  "listoverridetable", "revtbl", "rsidtbl", "generator",
        "filetbl",   "themedata",  "colorschememapping", "latentstyles", "datastore",
        "xmlnstbl",  "mmathPr",    "pgdsctbl",  "userprops",  "atnid",     "atnauthor",
        "fldinst",   "datafield",  "bkmkstart", "bkmkend",    "template",  "shpinst",
        "nonshppict", "pn",        "pntext",    "pntxta",     "pntxtb",    "listtext"};
    // The match is case-sensitive, as RTF control words are.
    return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}

    RichText read() {
        // closeGroup never pops below one state, so state() always has a top, even with unbalanced
        // '}'.
        states_.push_back(GroupState{});
        while (pos_ < in_.size()) {
            const char c = in_[pos_++];
            if (c == '{') {
                openGroup();
            } else if (c == '}') {
                closeGroup();
            } else if (c == '\\') {
                control();
            } else if (c == '\r' || c == '\n' || c == '\0') {
                // line ends in RTF source carry nothing
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                byte(static_cast<unsigned char>(c));
            } else {
                character(char32_t(c));
            }
        }
        // Bytes still pending and a high surrogate without its partner are not lost at the end of
        // input.
        flushBytes();
        flushSurrogate();
        // A last paragraph without its \par still counts; the empty one after it does not.
        if (!paragraph_.runs.empty()) text_.paragraphs.push_back(std::move(paragraph_));
        return std::move(text_);
    }

  private:
    GroupState& state() { return states_.back(); }

    void openGroup() {
        flushBytes();
        skipping_ = 0;
        // Past the depth limit only a counter grows. skipped() is then true, so the content is
        // dropped, and the matching '}'s count back down.
        if (states_.size() >= kMaxDepth) {
            ++tooDeep_;
            return;
        }
        states_.push_back(states_.back());
    }

    void closeGroup() {
        flushBytes();
        skipping_ = 0;
        if (tooDeep_ > 0) {
            --tooDeep_;
            return;
        }
        if (states_.size() > 1) {
            // A colour entry without a closing ';' is still recorded when its group ends, but only
            // if some component was given.
            if (states_.back().destination == Destination::ColourTable && colourSet_) endColour();
            states_.pop_back();
        }
    }

    bool skipped() const { return tooDeep_ > 0 || states_.back().destination != Destination::Text; }

    // A character of the document, or one that stands in for the \uN before it.
    void character(char32_t c) {
        flushBytes();
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (state().destination == Destination::ColourTable && tooDeep_ == 0) {
            // A bare ';', like the usual leading one, records an empty entry, which makes index 0
            // the automatic colour. "\red255\green0\blue0;" records 0xFF0000.
            if (c == ';') endColour();
            return;
        }
        if (skipped()) return;
        emit(c);
    }

    void emit(char32_t c) {
        if (c >= 0xDC00 && c <= 0xDFFF && highSurrogate_) {
            // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            const char32_t full = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
            highSurrogate_ = 0;
            append(full);
            return;
        }
        // Any other character after a pending high surrogate first turns that surrogate into
        // U+FFFD.
        flushSurrogate();
        if (c >= 0xD800 && c <= 0xDBFF) {
            highSurrogate_ = c;
            return;
        }
        if (c == 0) return;
        append(c >= 0xDC00 && c <= 0xDFFF ? kReplacement : c);
    }

    void flushSurrogate() {
        if (!highSurrogate_) return;
        highSurrogate_ = 0;
        append(kReplacement);
    }

    void append(char32_t c) {
        // Control characters other than tab are dropped; U+2028 is not a control character and
        // passes.
        if (c < 0x20 && c != '\t') return;
        std::vector<RichRun>& runs = paragraph_.runs;
        // A new run starts only when the format changes, so adjacent characters with equal format
        // share one run.
        if (runs.empty() || !(runs.back().format == state().format))
            runs.push_back(RichRun{{}, state().format});
        appendUtf8(runs.back().text, c);
    }

    // A byte of the document's code page, as a \'hh escape or as itself. Bytes are
    // gathered, since a character of a double-byte page takes two.
    void byte(unsigned char b) {
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (skipped()) return;
        pending_ += char(b);
    }

    void flushBytes() {
        if (pending_.empty()) return;
        decoded_.clear();
        // All gathered bytes are decoded in one call, so a lead byte and a trail byte given as
        // separate \'hh escapes still form one character.
        codePage_.decode(pending_, decoded_);
        pending_.clear();
        for (const char32_t c : decoded_) emit(c);
    }

    void endParagraph() {
        flushBytes();
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (skipped()) return;
        // A pending high surrogate is settled now so it cannot pair with a character of the next
        // paragraph.
        flushSurrogate();
        // Empty paragraphs, e.g. from \par\par, are kept here; only the last one at the end of
        // input is dropped.
        text_.paragraphs.push_back(std::move(paragraph_));
        paragraph_ = {};
    }

    void endColour() {
        // Entries past kMaxColours are dropped, but the entry's state is still reset.
        if (colours_.size() < kMaxColours)
            colours_.push_back(colourSet_ ? std::optional<std::uint32_t>(colour_) : std::nullopt);
        colour_ = 0;
        colourSet_ = false;
    }

    int hexDigit(char c) const {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void control() {
        // A backslash at the very end of the input is ignored.
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A non-letter after the backslash is a control symbol of one character.
        if (!letter) {
            ++pos_;
            symbol(c);
            return;
        }
        const std::size_t start = pos_;
        // Control words stop at 32 letters, so any letters after that are read as plain text.
        while (pos_ < in_.size() && pos_ - start < 32 &&
               ((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z')))
            ++pos_;
        const std::string_view word = in_.substr(start, pos_ - start);
        bool hasParameter = false, negative = false;
        long long parameter = 0;
        // '-' counts only when a digit follows, so in "\fs-" the '-' stays text.
        if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() &&
            in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
            negative = true;
            ++pos_;
        }
        // Digits after the tenth are consumed but ignored, so the value cannot overflow:
        // \fs123456789012 gives 1234567890.
        for (int digits = 0; pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; ++pos_) {
            hasParameter = true;
            if (++digits <= 10) parameter = parameter * 10 + (in_[pos_] - '0');
        }
        if (negative) parameter = -parameter;
        // A single space ends a control word and is part of it, not text.
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        this->word(word, hasParameter, parameter);
    }

    void symbol(char c) {
        switch (c) {
            case '\\':
            case '{':
            case '}':
                character(char32_t(c));
                break;
            case '~':
                character(0xA0);
                break;
            case '_':
                character(0x2011);
                break;
            case '\'': {
                // Both hex digits are required. If either is missing, the escape is dropped and
                // what follows is read as text.
                const int hi = pos_ < in_.size() ? hexDigit(in_[pos_]) : -1;
                const int lo = pos_ + 1 < in_.size() ? hexDigit(in_[pos_ + 1]) : -1;
                if (hi < 0 || lo < 0) break;
                pos_ += 2;
                // A 7-bit escape is itself, unless it ends a double-byte character.
                if (hi < 8 && pending_.empty()) {
                    character(char32_t(hi * 16 + lo));
                } else {
                    byte(static_cast<unsigned char>(hi * 16 + lo));
                }
                break;
            }
            case '*':
                // \* marks the group as an ignorable destination, so an unknown destination
                // written after it is dropped whole.
                state().destination = Destination::Skip;
                break;
            // A backslash followed by a raw line end acts as \par.
            case '\r':
            case '\n':
                endParagraph();
                break;
            default:
                if (skipping_ > 0) --skipping_;
                break;
        }
    }

    void word(std::string_view w, bool hasParameter, long long parameter) {
        flushBytes();
        // \b and \b1 turn a property on; \b0 turns it off.
        const bool on = !hasParameter || parameter != 0;
        RichFormat& f = state().format;
        if (w == "bin") {
            // Binary data of the given length follows; never text.
            const std::size_t n = parameter > 0 ? std::size_t(parameter) : 0;
            pos_ += std::min(n, in_.size() - pos_);
            return;
        }
        if (w == "u") {
            if (skipped()) return;
            long long v = parameter;
            if (v < 0) v += 65536;
            const char32_t c = v >= 0 && v <= 0xFFFF ? char32_t(v) : kReplacement;
            skipping_ = 0;
            character(c);
            skipping_ = std::max(state().unicodeSkip, 0);
            return;
        }
        // A control word can itself be one of the fallback characters.
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (state().destination == Destination::ColourTable) {
            // Each component is clamped to 0-255 and replaces its own byte of 0xRRGGBB: \red255
            // then \green128 gives 0xFF8000.
            const std::uint32_t v = std::uint32_t(std::clamp<long long>(parameter, 0, 255));
            if (w == "red") colour_ = (colour_ & 0x00FFFFu) | v << 16;
            if (w == "green") colour_ = (colour_ & 0xFF00FFu) | v << 8;
            if (w == "blue") colour_ = (colour_ & 0xFFFF00u) | v;
            if (w == "red" || w == "green" || w == "blue") colourSet_ = true;
            return;
        }
        if (w == "colortbl") {
            state().destination = Destination::ColourTable;
            // A new colour table replaces any earlier one.
            colours_.clear();
            colour_ = 0;
            colourSet_ = false;
        } else if (isSkippedDestination(w)) {
            state().destination = Destination::Skip;
        } else if (w == "par" || w == "sect" || w == "page" || w == "row") {
            endParagraph();
        } else if (w == "line") {
            character(kLineSeparator);
        } else if (w == "tab" || w == "cell") {
            character('\t');
        } else if (w == "emdash") {
            character(0x2014);
        } else if (w == "endash") {
            character(0x2013);
        } else if (w == "emspace" || w == "enspace" || w == "qmspace") {
            character(' ');
        } else if (w == "lquote") {
            character(0x2018);
        } else if (w == "rquote") {
            character(0x2019);
        } else if (w == "ldblquote") {
            character(0x201C);
        } else if (w == "rdblquote") {
            character(0x201D);
        } else if (w == "bullet") {
            character(0x2022);
        } else if (w == "ansi") {
            codePage_.select(1252);
        } else if (w == "ansicpg" && hasParameter) {
            codePage_.select(parameter);
        } else if (w == "mac") {
            codePage_.select(10000);
        } else if (w == "pc") {
            codePage_.select(437);
        } else if (w == "pca") {
            codePage_.select(850);
        } else if (w == "uc") {
            // Clamped to 0-8 and kept in the group state, so it reverts when the group closes.
            state().unicodeSkip = int(std::clamp<long long>(parameter, 0, 8));
        } else if (w == "b") {
            f.bold = on;
        } else if (w == "i") {
            f.italic = on;
        } else if (w == "ul" || w == "uld" || w == "uldb" || w == "uldash" || w == "ulw" ||
                   w == "ulwave" || w == "ulth" || w == "uldashd" || w == "ulhwave") {
            f.underline = on;
        } else if (w == "ulnone") {
            f.underline = false;
        } else if (w == "fs") {
            // \fs0 or a negative size means no size is set; larger sizes are capped at
            // kMaxHalfPoints.
            f.halfPoints = parameter > 0 ? int(std::min<long long>(parameter, kMaxHalfPoints)) : 0;
        } else if (w == "cf") {
            const std::size_t i = parameter > 0 ? std::size_t(std::min<long long>(parameter, kMaxColours)) : 0;
            // \cf0, or an index past the table, clears the colour. With the usual leading ';',
            // \cf1 is the first real entry.
            f.colour = i > 0 && i < colours_.size() ? colours_[i] : std::nullopt;
        } else if (w == "plain") {
            f = RichFormat{};
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<GroupState> states_;
    // Counts groups opened past kMaxDepth that have no state on the stack.
    std::size_t tooDeep_ = 0;
    int skipping_ = 0;
    // A high surrogate waiting for its low half; 0 when none is waiting.
    char32_t highSurrogate_ = 0;
    // The entries in table order; an entry without components is nullopt.
    std::vector<std::optional<std::uint32_t>> colours_;
    std::uint32_t colour_ = 0;
    bool colourSet_ = false;
    RichParagraph paragraph_;
    RichText text_;
    CodePage codePage_;
    std::string pending_;  // bytes of the code page not yet decoded
    std::vector<char32_t> decoded_;
};

void appendEscaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = nextUtf8(text, i);
        if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += char(c);
        } else if (c == '\t') {
            out += "\\tab ";
        } else if (c == kLineSeparator || c == '\n') {
            out += "\\line ";
        } else if (c < 0x20) {
            // control characters carry nothing in a note
        } else if (c < 0x80) {
            out += char(c);
        } else if (const int byte = toCp1252(c); byte >= 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\'%02x", unsigned(byte));
            out += hex;
        } else {
            // Past 16 bits as a surrogate pair, each with '?' for readers without \u.
            const auto unit = [&](char32_t u) {
                out += "\\u" + std::to_string(u >= 0x8000 ? int(u) - 65536 : int(u)) + "?";
            };
            if (c >= 0x10000) {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
    }
}

}  // namespace

bool looksLikeRtf(std::string_view bytes) {
    std::size_t i = 0;
    // An optional UTF-8 byte order mark is skipped. Only the "{\rtf" prefix is checked, so no
    // version number is needed.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    return bytes.substr(i, 5) == "{\\rtf";
}

RichText readRtf(std::string_view rtf) { return Reader(rtf).read(); }

std::string writeRtf(const RichText& text) {
    // Distinct colours in order of first use. Since table entry 0 is the empty ';', each colour's
    // \cf number is its index plus 1.
    std::vector<std::uint32_t> colours;
    for (const RichParagraph& p : text.paragraphs)
        for (const RichRun& r : p.runs)
            if (r.format.colour && std::find(colours.begin(), colours.end(), *r.format.colour) == colours.end())
                colours.push_back(*r.format.colour & 0xFFFFFFu);
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Sans;}}\n";
    out += "{\\colortbl ;";
    for (const std::uint32_t c : colours)
        out += "\\red" + std::to_string(c >> 16 & 0xFF) + "\\green" + std::to_string(c >> 8 & 0xFF) +
               "\\blue" + std::to_string(c & 0xFF) + ";";
    out += "}\n\\uc1\\pard\\plain\\f0\n";
    for (const RichParagraph& p : text.paragraphs) {
        for (const RichRun& r : p.runs) {
            // An empty run would give an empty group, so it is skipped.
            if (r.text.empty()) continue;
            const RichFormat& f = r.format;
            std::string words;
            if (f.bold) words += "\\b";
            if (f.italic) words += "\\i";
            if (f.underline) words += "\\ul";
            if (f.halfPoints > 0)
                words += "\\fs" + std::to_string(std::min(f.halfPoints, kMaxHalfPoints));
            if (f.colour) {
                // The run's colour was collected above, so find always succeeds; +1 skips the
                // leading empty entry.
                const auto at = std::find(colours.begin(), colours.end(), *f.colour & 0xFFFFFFu);
                words += "\\cf" + std::to_string(at - colours.begin() + 1);
            }
            // Each run in a group of its own: every run starts from the plain format.
            if (!words.empty()) out += "{" + words + " ";
            appendEscaped(out, r.text);
            if (!words.empty()) out += "}";
        }
        // Every paragraph ends in \par. Reading the output back with readRtf therefore gives the
        // same number of paragraphs, since only a trailing paragraph without runs is dropped.
        out += "\\par\n";
    }
    out += "}\n";
    return out;
}

}  // namespace orvelin::settings
