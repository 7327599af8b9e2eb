// Registry layer, the export text: parseHive() and serializeHive(), no file and no lock.
// Guarantees: a text that parses is one serializeHive() writes back within kMaxHiveBytes
// and kMaxKeyDepth, and parseHive(serializeHive(t)) gives t back; a text that does not
// parse leaves an empty tree and a message naming the line at fault (or the limit the tree
// would pass). Neither recurses per key level, so a hand-made hive of any depth cannot
// exhaust the stack.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive_detail.h"
#include "platform/registry.h"

namespace platform {

using namespace hive_detail;

namespace {

// Bytes per output line of a hex list: appendHexBytes breaks the line before every index that is a
// multiple of it, so 26 bytes give 25 on the first line and one on a continuation line.
constexpr size_t kHexBytesPerLine = 25;

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Only spaces and tabs count as blank; '\r' and '\n' are kept, so a text made only of line breaks
// is not empty after trim.
std::string_view trim(std::string_view s) {
    return trimRight(trimLeft(s));
}

// Case-insensitive prefix test, so "DWORD:" and "Hex(" match "dword:" and "hex(" as written by
// serializeHive.
bool startsWithFolded(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFolded(s.substr(0, prefix.size()), prefix);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits, nothing else.
bool parseHex(std::string_view s, size_t maxDigits, uint32_t& out) {
    // The digit bound keeps the result inside 32 bits: 8 digits reach at most 0xffffffff, and 2
    // digits one byte. An empty piece is refused, so "hex:01,,02" fails.
    if (s.empty() || s.size() > maxDigits) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = hexDigit(c);
        if (d < 0) return false;
        // Each digit shifts the value one nibble: "1a" gives 0x1, then 0x1a = 26.
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// ---- Parsing -------------------------------------------------------------------

class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // Hands out views into the text, no copies. A trailing '\r' is dropped so CRLF files parse
    // like LF ones; a text ending in '\n' yields no extra empty line, since pos_ then equals the
    // size.
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        line = text_.substr(pos_, end - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = end + 1;
        // Counts every line handed out, continuation lines pulled by parseData included, so it is
        // the 1-based number of the last line read.
        ++number_;
        return true;
    }
    int number() const { return number_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    int number_ = 0;
};

// Reads a quoted text starting at s[0] == '"'; `rest` gets what follows the closing
// quote. Returns an error text, or empty on success.
std::string parseQuoted(std::string_view s, std::string& out, std::string_view& rest) {
    out.clear();
    // Starts at 1 to skip the opening quote; a quote inside the text must be escaped or it ends
    // the text here.
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            rest = s.substr(i + 1);
            return {};
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash as the last character falls out of the loop to the unclosed-quote error, so
        // a quoted text cannot go on to the next line.
        if (++i == s.size()) break;
        // Only the five escapes appendQuoted writes are accepted, which keeps parse and write
        // symmetric.
        switch (s[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case '"':
                out.push_back('"');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '0':
                out.push_back('\0');
                break;
            default:
                return std::string("unknown escape \\") + s[i];
        }
    }
    return "text without closing quote";
}

std::string parseHexBytes(std::string_view body, std::vector<uint8_t>& out) {
    out.clear();
    body = trim(body);
    // An empty list is valid and gives zero bytes, as appendHexBytes writes for empty data.
    if (body.empty()) return {};
    size_t start = 0;
    // The "<=" lets the piece after the last comma be read; a trailing comma leaves an empty piece
    // that parseHex refuses, so "01,02," fails while "01,02" gives two bytes.
    while (start <= body.size()) {
        size_t end = body.find(',', start);
        if (end == std::string_view::npos) end = body.size();
        uint32_t byte = 0;
        if (!parseHex(trim(body.substr(start, end - start)), 2, byte)) return "bad hex byte list";
        out.push_back(static_cast<uint8_t>(byte));
        start = end + 1;
    }
    return {};
}

// Parses the data after '=' (continuation lines are pulled from `lines`).
std::string parseData(std::string_view data, LineReader& lines, RegValue& value) {
    data = trimLeft(data);
    if (data.empty()) return "missing value data";
    if (data.front() == '"') {
        std::string text;
        std::string_view rest;
        std::string err = parseQuoted(data, text, rest);
        if (!err.empty()) return err;
        if (!trim(rest).empty()) return "unexpected text after the closing quote";
        value = RegValue::fromString(text);
        return {};
    }
    // A "-" in place of data is a deletion entry in the export format; a hive holds only values,
    // so it is refused.
    if (data.front() == '-') return "deletion entries are not allowed in a hive";
    if (startsWithFolded(data, "dword:")) {
        uint32_t v = 0;
        // substr(6) skips "dword:"; up to 8 digits are read, so "dword:ff" gives 255 and a 9-digit
        // value fails.
        if (!parseHex(trim(data.substr(6)), 8, v)) return "bad dword (expected 1 to 8 hex digits)";
        value = RegValue::fromDword(v);
        return {};
    }
    // "hex:" keeps Binary; "hex(N):" replaces it with N read as hex, so "hex(7):00" gives type 7.
    uint32_t type = static_cast<uint32_t>(RegType::Binary);
    std::string_view body;
    if (startsWithFolded(data, "hex:")) {
        body = data.substr(4);
    } else if (startsWithFolded(data, "hex(")) {
        // The first "):" closes the type; the text between "hex(" and it must be 1 to 8 hex
        // digits.
        size_t close = data.find("):");
        if (close == std::string_view::npos || !parseHex(data.substr(4, close - 4), 8, type))
            return "bad hex(type) prefix";
        body = data.substr(close + 2);
    } else {
        return "unknown value type";
    }
    std::string joined;
    // A piece ending in a backslash is joined to the next line with the backslash dropped:
    // "01,02,\" then "  03" gives "01,02,03". The left trim removes the two-space indent
    // appendHexBytes writes.
    for (;;) {
        std::string_view piece = trimRight(body);
        if (piece.empty() || piece.back() != '\\') {
            joined.append(piece);
            break;
        }
        piece.remove_suffix(1);
        joined.append(piece);
        std::string_view next;
        // A continuation cannot be the last line of the file.
        if (!lines.next(next)) return "continuation line missing at end of file";
        body = trimLeft(next);
    }
    value.type = static_cast<RegType>(type);
    std::string err = parseHexBytes(joined, value.data);
    if (!err.empty()) return err;
    // A DWORD of the wrong size is one bad value, not a bad file: keep it as
    // written; the typed reads give their default for it.
    return {};
}

// ---- Writing -------------------------------------------------------------------

// Where the text goes: a string, or a count of what would have been written.
struct CountingOut {
    // Offers the same calls the append templates make on std::string (push_back, +=, append,
    // size), so unsavable measures the text with the very code that writes it, without building
    // it.
    size_t bytes = 0;
    size_t size() const { return bytes; }
    void push_back(char) { ++bytes; }
    CountingOut& operator+=(std::string_view s) {
        bytes += s.size();
        return *this;
    }
    void append(std::string_view s) { bytes += s.size(); }
};

template <class Out>
void appendQuoted(Out& out, std::string_view text) {
    // The mirror of parseQuoted: exactly its five escapes are written, every other byte goes out
    // as it is.
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
}

template <class Out>
void appendHexBytes(Out& out, const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
            // The break follows the comma, so a line ends in ",\" and the next starts with two
            // spaces: for 26 bytes it comes at i = 25.
            if (i % kHexBytesPerLine == 0) out += "\\\n  ";
        }
        // High nibble first: byte 0x0a is written "0a".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
}

template <class Out>
void appendValue(Out& out, std::string_view name, const RegValue& v) {
    // The empty name is written as '@', which parseHive reads back as the empty name.
    if (name.empty()) {
        out.push_back('@');
    } else {
        appendQuoted(out, name);
    }
    out.push_back('=');
    // Bytes are little-endian: 01 02 00 00 gives "dword:00000201". A DWORD of any other size falls
    // to the hex(type) form below, so it reads back byte for byte.
    if (v.type == RegType::Dword && v.data.size() == 4) {
        uint32_t d = static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
                     (static_cast<uint32_t>(v.data[2]) << 16) |
                     (static_cast<uint32_t>(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
    } else if (v.type == RegType::String) {
        appendQuoted(out,
                     std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
    } else if (v.type == RegType::Binary) {
        out += "hex:";
        appendHexBytes(out, v.data);
    } else {
        char buf[24];
        // The type number is written in hex, as parseData reads it.
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        out += buf;
        appendHexBytes(out, v.data);
    }
    out.push_back('\n');
}

// Every key in pre-order, each with its full path. A loop with its own stack, not
// recursion: a hand-made hive may nest as deep as it likes. Returns the deepest level
// below the root; stops early (returning it) once `out` would pass `limit` bytes.
template <class Out>
size_t appendTree(Out& out, const RegNode& root, size_t limit) {
    struct Visit {
        const RegNode* node;
        size_t depth;
    };
    std::vector<Visit> stack{{&root, 0}};
    std::vector<size_t> pathEnds;  // length of the path at each depth
    std::string path;
    size_t deepest = 0;
    // The limit is checked before each key, so a count can pass it by the text of one key;
    // unsavable then sees a size above the limit.
    while (!stack.empty() && out.size() <= limit) {
        const Visit v = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, v.depth);
        if (v.depth == 0) {
            path.assign(kRoot);
        } else {
            // Cuts the path back to the parent's length and adds this name; pre-order visits a key
            // after its parent, so the parent's entry in pathEnds is still valid.
            path.resize(pathEnds[v.depth - 1]);
            path.push_back('\\');
            path.append(v.node->name());
        }
        // Drops the entries of a deeper branch visited before, so pathEnds holds only the current
        // key's ancestors.
        pathEnds.resize(v.depth + 1);
        pathEnds[v.depth] = path.size();
        std::vector<std::string> names = v.node->valueNames();
        // The root gets a section only when it has values; every subkey gets one, so empty keys
        // survive a round trip.
        if (v.depth > 0 || !names.empty()) {
            out.push_back('[');
            out.append(path);
            out += "]\n";
            for (const std::string& n : names) appendValue(out, n, *v.node->value(n));
            out.push_back('\n');
        }
        std::vector<std::string> children = v.node->subkeyNames();
        // Pushed in reverse so they are popped, and written, in subkeyNames order.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({v.node->subkey(*it), v.depth + 1});
    }
    return deepest;
}

}  // namespace

namespace hive_detail {

// Why the tree could not be written so that it reads back; empty when it can.
std::string unsavable(const RegNode& root) {
    CountingOut count;
    // Starts with the header and the two line breaks serializeHive puts after it.
    count.bytes = kHeader.size() + 2;
    // Counting stops at the limit, so the depth may then cover only part of the tree; the size
    // check below comes first and reports that case.
    const size_t depth = appendTree(count, root, kMaxHiveBytes);
    if (count.size() > kMaxHiveBytes)
        return "it would be written as more than " + std::to_string(kMaxHiveBytes >> 20) + " MiB";
    if (depth > kMaxKeyDepth)
        return "keys nested deeper than " + std::to_string(kMaxKeyDepth) + " levels";
    return {};
}

}  // namespace hive_detail

RegResult parseHive(std::string_view text, RegNode& root) {
    root = RegNode(std::string(kRoot));
    // Every failure resets the tree, so a caller never sees a partly built one.
    auto fail = [&](int line, const std::string& what) {
        root = RegNode(std::string(kRoot));
        return failure(RegStatus::Malformed, "line " + std::to_string(line) + ": " + what);
    };
    // A UTF-16 byte order mark in either byte order is refused with its own message.
    if (text.size() >= 2 &&
        ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
        return fail(1, "UTF-16 text; the hive must be UTF-8");
    // A leading three-byte UTF-8 mark is dropped before the lines are read.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    LineReader lines(text);
    std::string_view line;
    bool sawHeader = false;
    RegNode* key = nullptr;
    while (lines.next(line)) {
        std::string_view t = trim(line);
        if (t.empty()) continue;
        // The first non-blank line must be the header exactly; a comment before it fails too,
        // since comments are only skipped once the header was seen.
        if (!sawHeader) {
            if (t != kHeader)
                return fail(lines.number(), "expected \"" + std::string(kHeader) + "\"");
            sawHeader = true;
            continue;
        }
        if (t.front() == ';') continue;
        if (t.front() == '[') {
            if (t.back() != ']') return fail(lines.number(), "key line without closing ']'");
            // The key path between the brackets, still with its root component.
            std::string_view path = t.substr(1, t.size() - 2);
            if (!path.empty() && path.front() == '-')
                return fail(lines.number(), "deletion entries are not allowed in a hive");
            size_t slash = path.find('\\');
            // The first component must be the root, compared case-folded, so
            // "[hkey_local_machine\A]" is accepted; with no backslash the whole path is the root
            // itself.
            if (!equalFolded(path.substr(0, slash), kRoot))
                return fail(lines.number(), "key outside HKEY_LOCAL_MACHINE");
            // Depth is checked before createSubkey, so an over-deep path is never built.
            // splitKeyPath drops empty components, so "A\\B" counts as two levels.
            if (slash != std::string_view::npos &&
                splitKeyPath(path.substr(slash + 1)).size() > kMaxKeyDepth)
                return fail(lines.number(), "key nested deeper than " +
                                                std::to_string(kMaxKeyDepth) + " levels");
            key =
                slash == std::string_view::npos ? &root : root.createSubkey(path.substr(slash + 1));
            if (!key) return fail(lines.number(), "invalid key name");
            continue;
        }
        // Values must follow a key line.
        if (!key) return fail(lines.number(), "value before the first key");
        std::string name;
        std::string_view rest;
        if (t.front() == '@') {
            rest = t.substr(1);
        } else if (t.front() == '"') {
            std::string err = parseQuoted(t, name, rest);
            if (!err.empty()) return fail(lines.number(), err);
        } else {
            return fail(lines.number(), "expected a key, a value or a comment");
        }
        rest = trimLeft(rest);
        if (rest.empty() || rest.front() != '=')
            return fail(lines.number(), "expected '=' after the value name");
        // Taken before parseData, which may pull continuation lines and move the counter; an error
        // then names the value's first line.
        int valueLine = lines.number();
        RegValue value;
        std::string err = parseData(rest.substr(1), lines, value);
        if (!err.empty()) return fail(valueLine, err);
        key->setValue(name, std::move(value));
    }
    // A text with no header parses only when it is empty or holds nothing but spaces and tabs,
    // giving an empty tree.
    if (!sawHeader && !trim(text).empty()) return fail(1, "missing header");
    // What could not be written back is refused now, before a change would lose it.
    if (std::string why = unsavable(root); !why.empty()) {
        root = RegNode(std::string(kRoot));
        return failure(RegStatus::Malformed, why);
    }
    return {};
}

std::string serializeHive(const RegNode& root) {
    std::string out(kHeader);
    out += "\n\n";
    // No limit here; commit checks unsavable before it writes.
    appendTree(out, root, SIZE_MAX);
    return out;
}

}  // namespace platform
