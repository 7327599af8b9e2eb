// Expressions, compilation layer: text to a postfix program over the operator and
// function table (expression_eval.cpp runs it), named calculations, and replacing a
// name. Guarantees: every program fits its work buffer and value stack, which are laid
// out here; over-long constants, deep nesting and too many values are refused with an
// error, never by overflowing.
#include "xbase/expression.h"
#include "xbase/expression_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <strings.h>

#include "xbase/decimal_keys.h"
#include "xbase/text.h"
#include "xbase/dates.h"

using namespace expr4internal;

// ---------------------------------------------------------------------------------------
// Compilation

namespace {

// Entry of the operator stack. Row -1 marks where a nested expression began, so popping stops
// there. `extra` counts the operands merged into one entry of a row that takes any number of them.
struct OpEntry {
    int row;    // -1: marker
    int extra;  // further operands of a row that takes any number
};

// Reads values by recursive descent and orders operators with a priority stack. Tokens come out in
// postfix order in `tokens_`, and literal bytes collect in `constants_`. `run` then hands the same
// vectors to `Resolver`, which reads and rewrites them as a friend.
class Parser {
public:
    Parser(Expr4Table* table, const char* text) : table_(table), code_(table->code()), text_(text) {}

    EXPR4* run();

private:
    // Yields '\0' past the end, so callers can look ahead without bounds checks. For example,
    // `ch(1)` on the last character is '\0'.
    char ch(int ahead = 0) const {
        const size_t at = pos_ + size_t(ahead);
        return at < len_ ? text_[at] : '\0';
    }
    // Skips every control character as well as space (1 to 32). It is used before operators and
    // closing brackets; `skipBlanks`, which skips spaces only, is used before values and names.
    void skipControl() {
        while (ch() >= 1 && ch() <= 32) ++pos_;
    }
    void skipBlanks() {
        while (ch() == ' ') ++pos_;
    }

    // Only the first error is kept and raised; later calls return -1 without touching it. When
    // `line1` is given it becomes the first description line and the source text moves to the
    // third.
    int fail(int code, const char* line1 = nullptr, const char* line2 = nullptr) {
        if (error_ == 0) {
            error_ = code;
            if (code_->exprError()) code_->raise(code, line1 != nullptr ? line1 : text_, line2,
                                                  line1 != nullptr ? text_ : nullptr);
        }
        return -1;
    }
    // The table raised its own error (or kept quiet): just stop.
    int failSilently() {
        if (error_ == 0) error_ = -1;
        return -1;
    }

    // The bound is `operatorStackMax`, and deep nesting or long operator chains fail with
    // `err4memory` rather than growing further.
    int pushOp(int row) {
        if (ops_.size() >= operatorStackMax) return fail(err4memory);
        ops_.push_back({row, 0});
        return 0;
    }
    // A row with negative `params` takes any number of operands: it starts at 2 and adds each
    // merged operand. In a+b+c with such a '+', the second '+' raises `extra` to 1, giving
    // `paramCount` 3.
    void emitOp(const OpEntry& op) {
        EXPR4TOKEN t;
        t.row = op.row;
        t.paramCount = (rows[op.row].params < 0 ? 2 : rows[op.row].params) + op.extra;
        tokens_.push_back(t);
    }
    // Returns the byte offset of the copied data in `constants_`, or -1 once `constantsMax` would
    // be passed.
    int addConstant(const void* data, size_t n) {
        if (constants_.size() + n > constantsMax) return fail(err4memory);
        const int at = int(constants_.size());
        constants_.insert(constants_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
        return at;
    }

    int expression(bool inParameters);
    int value(bool inParameters);
    int number();
    int name();
    int function(const char* name, int nameLen);
    int field(Expr4Table* table, const char* name);

    Expr4Table* table_;
    Expr4Code* code_;
    const char* text_;
    size_t len_ = std::strlen(text_);
    size_t pos_ = 0;
    int error_ = 0;
    int depth_ = 0;
    bool trims_ = false;
    std::vector<EXPR4TOKEN> tokens_;
    std::vector<char> constants_;
    std::vector<OpEntry> ops_;

    friend class Resolver;
};

// Alternates value and operator until a terminator ('\0', ')' or ','). The terminator is left
// unread for the caller. At that point operators are emitted down to this level's marker, and the
// marker is removed.
int Parser::expression(bool inParameters) {
    if (pushOp(-1) < 0) return -1;
    for (;;) {
        if (value(inParameters) < 0) return -1;
        skipControl();
        const char c = ch();
        if (c == '\0' || c == ')' || c == ',') {
            while (ops_.back().row != -1) {
                emitOp(ops_.back());
                ops_.pop_back();
            }
            ops_.pop_back();
            return 0;
        }
        // Only operator rows are searched; inside a parameter list an unknown operator is reported
        // as a missing comma or bracket.
        const int row = expr4lookup(text_ + pos_, -1, rFirstOperator, rLastOperator);
        if (row < 0) return fail(inParameters ? err4commaOrBracket : err4unrecognizedOperator);
        pos_ += std::strlen(rows[row].name);
        bool counted = false;
        while (ops_.back().row != -1) {
            OpEntry& top = ops_.back();
            // A repeated operator of a variable-count row joins the pending entry instead of
            // stacking a second one. So a+b+c becomes one token with three operands, not two
            // nested ones.
            if (rows[top.row].code == rows[row].code && rows[row].params < 0) {
                ++top.extra;
                counted = true;
                break;
            }
            // Only a strictly lower-priority top stops popping, so equal priorities are emitted
            // first. a op1 b op2 c thus yields a b op1 c op2 (left to right).
            if (rows[top.row].priority < rows[row].priority) break;
            emitOp(top);
            ops_.pop_back();
        }
        if (!counted && pushOp(row) < 0) return -1;
    }
}

// Reads one operand: a bracketed expression, a dotted word, quoted text, a number or a name.
int Parser::value(bool inParameters) {
    // Each level of nesting holds an operator-stack entry; bounding it bounds recursion.
    if (++depth_ > operatorStackMax) return fail(err4memory);
    // Undoes the depth count on every return path, including the failures below.
    struct Leave {
        int& d;
        ~Leave() { --d; }
    } leave{depth_};

    skipBlanks();
    const char c = ch();
    if (c == '\0') return fail(err4incomplete);
    if (c == '(') {
        ++pos_;
        // A comma inside plain brackets ends the inner expression and then fails the ')' check as
        // `err4rightBracket`.
        if (expression(false) < 0) return -1;
        skipControl();
        if (ch() != ')') return fail(err4rightBracket);
        ++pos_;
        return 0;
    }
    if (c == '.') {
        // Dotted words are looked up only among rows `rTrue`..`rNot`. A dot that matches none is
        // read as the start of a number such as .5.
        const int row = expr4lookup(text_ + pos_, -1, rTrue, rNot);
        if (row == rNot) {
            pos_ += std::strlen(rows[row].name);
            if (value(inParameters) < 0) return -1;
            // NOT is placed on the operator stack after its operand. The enclosing expression's
            // priority loop emits it like any pending operator.
            return pushOp(rNot);
        }
        // Any other dotted row in the range becomes a token without parameters.
        if (row >= 0) {
            pos_ += std::strlen(rows[row].name);
            EXPR4TOKEN t;
            t.row = row;
            tokens_.push_back(t);
            return 0;
        }
        return number();
    }
    // The first matching closing character ends the text; there is no escape. 'AB' stores the two
    // bytes A and B with length 2 and no terminator.
    if (c == '"' || c == '\'' || c == '[') {
        const char end = c == '[' ? ']' : c;
        const size_t start = pos_ + 1;
        size_t stop = start;
        while (stop < len_ && text_[stop] != end) ++stop;
        if (stop >= len_) return fail(err4unterminated);
        EXPR4TOKEN t;
        t.row = rConstText;
        t.length = int(stop - start);
        t.first = addConstant(text_ + start, stop - start);
        if (t.first < 0) return -1;
        tokens_.push_back(t);
        pos_ = stop + 1;
        return 0;
    }
    // In value position '+' and '-' are signs of a number, not operators.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') return number();
    if (isNameChar(c)) return name();
    return fail(err4unrecognizedValue);
}

// Scanning starts one past the first character, which `value` already accepted as a digit, sign or
// dot. A dot that begins an OR, AND or NOT row ends the number, so "3.OR.x" reads 3.
int Parser::number() {
    const size_t start = pos_;
    size_t p = pos_ + 1;
    for (;;) {
        const char c = p < len_ ? text_[p] : '\0';
        if (c >= '0' && c <= '9') {
            ++p;
        } else if (c == '.') {
            if (expr4lookup(text_ + p, -1, rOr, rAnd) >= 0 || expr4lookup(text_ + p, -1, rNot, rNot) >= 0) break;
            ++p;
        } else {
            break;
        }
    }
    // A letter right after the digits makes the whole word a name, read again from the same start.
    if (p < len_ && isLetter(text_[p])) return name();
    const double v = c4textToDouble(text_ + start, int(p - start));
    EXPR4TOKEN t;
    t.row = rConstNum;
    // The constant is stored as the raw bytes of a double, 8 long.
    t.length = 8;
    t.first = addConstant(&v, sizeof v);
    if (t.first < 0) return -1;
    tokens_.push_back(t);
    pos_ = p;
    return 0;
}

// Dispatches on what follows the word: '(' for a call (blanks allowed before it), "->" for a field
// of an aliased table, otherwise a field of this table.
int Parser::name() {
    const size_t start = pos_;
    while (isNameChar(ch())) ++pos_;
    const int nameLen = int(pos_ - start);
    if (nameLen == 0) return fail(err4unrecognizedValue);
    std::string word(text_ + start, size_t(nameLen));
    const size_t after = pos_;
    skipBlanks();
    if (ch() == '(') {
        ++pos_;
        return function(word.c_str(), nameLen);
    }
    // Blanks skipped while looking for '(' are given back, so the operator loop sees them.
    pos_ = after;
    Expr4Table* table = table_;
    if (ch() == '-' && ch(1) == '>') {
        pos_ += 2;
        // Aliases are cut to 10 characters, the most `findAlias` takes.
        std::string alias = word.substr(0, 10);
        table = table_->findAlias(alias.c_str());
        if (table == nullptr) return fail(err4dataName, alias.c_str());
        const size_t fieldStart = pos_;
        while (isNameChar(ch())) ++pos_;
        word.assign(text_ + fieldStart, pos_ - fieldStart);
        if (word.empty()) return fail(err4unrecognizedValue);
    }
    return field(table, word.c_str());
}

// Field names longer than 10 characters are refused. Date and numeric fields start as text rows;
// the resolver may later turn them into rows that convert the text.
int Parser::field(Expr4Table* table, const char* fieldName) {
    if (std::strlen(fieldName) > 10) return fail(err4unrecognizedValue);
    Expr4FieldInfo info;
    // `fieldInfo` has already raised its own error or kept quiet, so nothing more is raised here.
    if (table->fieldInfo(fieldName, &info) < 0) return failSilently();
    EXPR4TOKEN t;
    switch (info.type) {
    case 'C': case 'c': t.row = rFieldPtr; break;
    case 'D': case 'd': t.row = rFieldDate; break;
    case 'N': case 'n': case 'F': case 'f': t.row = rFieldNumText; break;
    case 'L': case 'l': t.row = rFieldLogical; break;
    case 'M': case 'm': t.row = rMemo; break;
    default: return fail(err4typeSub, "Unknown field type");
    }
    // A field must fit `maxLength` so its value fits the work buffer.
    if (info.length < 0 || info.length > maxLength || info.offset < 0) return fail(err4info, "Field length");
    t.field = info.field;
    t.table = table;
    t.first = info.offset;
    t.length = info.length;
    t.tie = info.length;  // numeric fields converted to doubles read this many characters
    tokens_.push_back(t);
    return 0;
}

// Built-in functions are looked up first, then named calculations. Each parameter is a full
// expression ended by ',' or ')'. `starts` keeps the token index where each parameter begins, so
// constant parameters can be read and cut off.
int Parser::function(const char* fname, int nameLen) {
    int row = expr4lookup(fname, nameLen, rFirstFunction, rowCount - 1);
    CALC4* calc = nullptr;
    if (row < 0) {
        calc = calc4lookup(code_, fname, nameLen);
        if (calc == nullptr) return fail(err4unrecognizedFunction);
        row = rCalc;
    }
    // Where each parameter's tokens start.
    std::vector<size_t> starts;
    skipBlanks();
    if (ch() == ')') {
        ++pos_;
    } else {
        for (;;) {
            starts.push_back(tokens_.size());
            if (expression(true) < 0) return -1;
            // `expression` leaves its terminator unread; it is consumed here.
            const char c = ch();
            if (c == '\0') return fail(err4rightBracket);
            ++pos_;
            if (c == ')') break;
            if (c != ',') return fail(err4commaOrBracket);
        }
    }
    int params = int(starts.size());
    // Constant parameters come off the token list.
    auto constantParam = [&](int i, double* out) -> int {
        const size_t from = starts[size_t(i)];
        const size_t to = size_t(i) + 1 < starts.size() ? starts[size_t(i) + 1] : tokens_.size();
        if (to - from != 1 || tokens_[from].row != rConstNum) return fail(err4constantParms);
        std::memcpy(out, constants_.data() + tokens_[from].first, sizeof *out);
        if (!std::isfinite(*out)) return fail(err4constantParms);
        return 0;
    };
    // Drops the tokens of parameter i and all later ones; their bytes stay in `constants_`.
    auto dropFrom = [&](int i) { tokens_.resize(starts[size_t(i)]); };
    // Clamps before converting, so no out-of-range double reaches `int`; fractions truncate, e.g.
    // 3.7 gives 3.
    auto clampInt = [](double v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : int(v); };

    EXPR4TOKEN t;
    t.row = row;
    t.calc = calc;
    if ((row == rStr && params > 3) || (row == rSubstr && (params < 2 || params > 3)) ||
        (row == rLeft && params != 2))
        return fail(err4parmCount, "Function", fname);
    // STR's length and decimals are folded into the token, leaving one parameter. Decimals are
    // capped at length-2: STR(x,5,4) gets 3 decimals, and STR(x,1,0) gives -1, raised to 0. A
    // negative length means 10.
    if (row == rStr && params >= 2) {
        double length = 10, decimals = 0;
        if (params == 3 && constantParam(2, &decimals) < 0) return -1;
        if (constantParam(1, &length) < 0) return -1;
        int len = length < 0 ? 10 : clampInt(length, 0, 255);
        int dec = clampInt(decimals, 0, 255);
        if (dec + 1 >= len) dec = len - 2;
        if (dec < 0) dec = 0;
        dropFrom(1);
        params = 1;
        t.length = len;
        t.first = dec;
    } else if (row == rStr) {
        t.length = 10;
        t.first = 0;
    } else if (row == rSubstr && params >= 2) {
        double start = 1, length = -1;
        if (params == 3 && constantParam(2, &length) < 0) return -1;
        if (constantParam(1, &start) < 0) return -1;
        t.first = clampInt(start - 1, 0, maxLength);
        // Without a length the rest of the text.
        t.length = params == 3 ? clampInt(length, 0, maxLength) : -1;
        dropFrom(1);
        params = 1;
    } else if (row == rLeft && params == 2) {
        double length = 0;
        if (constantParam(1, &length) < 0) return -1;
        t.first = 0;
        t.length = clampInt(length, 0, maxLength);
        dropFrom(1);
        params = 1;
    } else if (row == rDtoc && params == 2) {
        dropFrom(1);
        params = 1;
        t.row = row = rDtos;
    }
    // After folding, a row with a fixed count must get exactly that many parameters; negative
    // counts accept any.
    const int want = rows[row].params;
    if (want >= 0 && params != want) return fail(err4parmCount, "Function", fname);
    if (row == rTrim || row == rLtrim) trims_ = true;
    // These functions read record state, so they keep the table the text was compiled against.
    if (row == rDel || row == rDeleted || row == rReccount || row == rRecno) t.table = table_;
    t.paramCount = params;
    tokens_.push_back(t);
    return 0;
}

// Types, lengths and work-buffer positions.
class Resolver {
public:
    Resolver(Parser& p) : p_(p) {}
    int run(int* workLen, char* type, int* len);

private:
    // One value on the simulated evaluation stack: its type letter, length, work-buffer position
    // and the index of the token that produced it.
    struct Entry {
        char type;
        int length;
        int pos;
        int token;
    };
    bool matches(int row, int n) const;
    int resultLength(EXPR4TOKEN& t, int row, int n);
    Parser& p_;
    std::vector<Entry> stack_;
};

// Checks the top n stack entries against the row's type letters; a variable-count row uses its
// first letter for all of them.
bool Resolver::matches(int row, int n) const {
    const Row& r = rows[row];
    for (int i = 0; i < n; ++i) {
        const char want = r.types[r.params < 0 ? 0 : i];
        const Entry& e = stack_[stack_.size() - size_t(n) + size_t(i)];
        const int producer = p_.tokens_[size_t(e.token)].row;
        if (e.type == want) continue;
        // Dates and numbers stored as text can be read as day numbers and doubles, when
        // they come straight from a field.
        if (want == 'd' && e.type == 'D' && producer == rFieldDate) continue;
        if (want == 'n' && e.type == 'N' && producer == rFieldNumText) continue;
        return false;
    }
    return true;
}

// Replays the postfix tokens on a simulated stack. Each token gets its final row (the first of its
// code whose types match), rewritten producers, a result position and a length. Example:
// 'ABC'+'DE' places the texts at 0 and 3; the concatenation's result starts at 0 with length 5 and
// the next free position is 5.
int Resolver::run(int* workLen, char* type, int* len) {
    int nextFree = 0;
    int highest = 0;
    bool trimmedBefore = false;
    std::vector<EXPR4TOKEN>& tokens = p_.tokens_;
    for (size_t ti = 0; ti < tokens.size(); ++ti) {
        EXPR4TOKEN& t = tokens[ti];
        int row = t.row;
        const int n = t.paramCount;
        if (rows[row].params >= 1 && n != rows[row].params) return p_.fail(err4parmCount);
        if (n > int(stack_.size())) return p_.fail(err4result);
        if (n > 0) {
            while (!matches(row, n)) {
                // Rows sharing a code are consecutive. Reaching a different code means no variant
                // accepts these types.
                if (rows[row + 1].code != rows[row].code) return p_.fail(err4typeSub);
                ++row;
            }
        }
        t.row = row;
        const size_t base = stack_.size() - size_t(n);
        // Parameters read as day numbers or doubles turn into converting field tokens.
        for (int i = 0; i < n; ++i) {
            Entry& e = stack_[base + size_t(i)];
            const char want = rows[row].types[rows[row].params < 0 ? 0 : i];
            EXPR4TOKEN& producer = tokens[size_t(e.token)];
            // `matches` admits 'D' for 'd' and 'N' for 'n' only from `rFieldDate` and
            // `rFieldNumText` producers, so only field tokens are rewritten here.
            if (want == 'd' && e.type == 'D') {
                producer.row = rFieldDay;
                producer.length = 8;
                e.type = 'd';
                e.length = 8;
            } else if (want == 'n' && e.type == 'N') {
                producer.row = rFieldNum;
                producer.length = 8;
                e.type = 'n';
                e.length = 8;
            }
        }
        // Routines that work on their parameters in place need them in the work buffer.
        if (row == rConcat || row == rMinus || row == rSubstr || row == rUpper || row == rTrim || row == rLtrim ||
            row == rLeft) {
            for (int i = 0; i < n; ++i) {
                EXPR4TOKEN& producer = tokens[size_t(stack_[base + size_t(i)].token)];
                // These routines write into their parameters. A field read in place would write
                // into the record buffer, so it is copied into the work buffer instead.
                if (producer.row == rFieldPtr) producer.row = rFieldCopy;
            }
        }
        // Once a memo, TRIM, LTRIM or calculation token has come earlier in the list,
        // concatenations use the `rConcatTrim` row.
        if (row == rConcat && trimmedBefore) t.row = row = rConcatTrim;

        int tokenCount = 1;
        // Counts this token plus its parameters' sub-expressions, so the sub-expression ending
        // here spans `tokenCount` tokens back.
        for (int i = 0; i < n; ++i) tokenCount += tokens[size_t(stack_[base + size_t(i)].token)].tokenCount;
        t.tokenCount = tokenCount;

        // A result overwrites its first parameter's position, and the parameters were laid out
        // consecutively from there. A token without parameters takes the next free position.
        const int pos = n > 0 ? stack_[base].pos : nextFree;
        t.resultPos = pos;
        const int length = resultLength(t, row, n);
        if (length < 0) return -1;
        char resultType = rows[row].result;
        if (row == rCalc) resultType = t.calc->expr->type;
        stack_.resize(base);
        if (stack_.size() >= stackMax) return p_.fail(err4overflow);
        stack_.push_back({resultType, length, pos, int(ti)});
        t.length = length;

        int reserve = length;
        // 'N' and 'D' results get at least 8 bytes, and a calculation at least its own work
        // length. A 5-byte numeric field at position 0 thus leaves the next free position at 8.
        if (resultType == 'N' || resultType == 'D') reserve = std::max(reserve, 8);
        if (row == rCalc) reserve = std::max(reserve, t.calc->expr->workLen);
        nextFree = pos + reserve;
        if (nextFree > maxLength) return p_.fail(err4overflow);
        highest = std::max(highest, nextFree);

        if (row == rMemo || row == rTrim || row == rLtrim || row == rCalc) trimmedBefore = true;
    }
    // A complete expression leaves exactly one value.
    if (stack_.size() != 1) return p_.fail(err4result);
    // Routines are bound only after all row rewrites, so each matches its final row.
    for (EXPR4TOKEN& t : tokens) t.routine = rows[t.row].routine;
    *workLen = highest + 1;
    *type = stack_[0].type;
    *len = stack_[0].length;
    return 0;
}

// Returns the result length for a row, -1 after a failure. For some rows it also sets `first` and
// `tie`, which the routines read.
int Resolver::resultLength(EXPR4TOKEN& t, int row, int n) {
    const size_t base = stack_.size() - size_t(n);
    auto param = [&](int i) -> Entry& { return stack_[base + size_t(i)]; };
    switch (row) {
    case rFieldPtr: case rFieldCopy: case rFieldDate: case rFieldNumText:
        return t.length;
    case rFieldDay: case rFieldNum:
        return 8;
    case rFieldLogical:
        return 4;
    case rMemo:
        return std::clamp(p_.code_->exprMemoSize(), 0, maxLength);
    case rConstText:
        return t.length;
    case 17: case 18: case 22:
        // `first` records where the second operand starts; the result spans both operands.
        t.first = param(0).length;
        return param(0).length + param(1).length;
    case rChr: case rDel:
        return 1;
    case rTime: case rDtos: case rDtosDay:
        return 8;
    case rDtoc: case rDtocDay: case rCtod: {
        // The picture, cut to 19 characters, is stored terminated among the constants. DTOC's
        // result is as long as the picture; CTOD yields an 8-byte day number and keeps the input
        // length in `tie`.
        const char* picture = p_.code_->dateFormat();
        char pic[20] = {};
        std::strncpy(pic, picture != nullptr ? picture : "", sizeof pic - 1);
        t.first = p_.addConstant(pic, std::strlen(pic) + 1);
        if (t.first < 0) return -1;
        if (row == rCtod) {
            t.tie = param(0).length;
            return 8;
        }
        return int(std::strlen(pic));
    }
    case rStod: case rVal:
        t.tie = param(0).length;
        return 8;
    case rContains:
        t.first = param(0).length;
        t.tie = param(1).length;
        return 4;
    case rSubstr: case rLeft: {
        // Start and length are clamped to the text. For a 5-character text, start offset 1 with
        // length 10 gives 4, and start offset 7 gives `first` 5 and length 0.
        const int textLen = param(0).length;
        const int start = std::clamp(t.first, 0, textLen);
        t.first = start;
        const int rest = textLen - start;
        return t.length < 0 ? rest : std::min(t.length, rest);
    }
    case rUpper: case rTrim: case rLtrim:
        return param(0).length;
    case rIif: case 66: case 67: case 68:
        // Both branches must have the same length, because the result has one fixed position and
        // length.
        if (param(1).length != param(2).length) return p_.fail(err4iifLength);
        return param(1).length;
    case rStr:
        return t.length;
    case rCalc:
        return t.calc->expr->len;
    case rEqC: case rNeC1: case rNeC2: case rGeC: case rLeC: case rGtC: case rLtC:
        // Texts are compared over the shorter length. For '>', `tie` is 1 when the left text is
        // longer, so "ABC" > "AB" gets `first` 2 and `tie` 1; '<' works the other way round.
        t.first = std::min(param(0).length, param(1).length);
        if (row == rGtC) t.tie = param(0).length > param(1).length;
        if (row == rLtC) t.tie = param(0).length < param(1).length;
        return 4;
    default:
        break;
    }
    // Other rows take their length from the result type; text rows keep the token's length.
    switch (rows[row].result) {
    case 'L': return 4;
    case 'n': case 'd': return 8;
    default: return t.length;
    }
}

// Parses the text, resolves types and layout, then moves the token and constant vectors into a new
// `EXPR4`. It also grows the engine's shared work and key areas to fit this program.
EXPR4* Parser::run() {
    tokens_.reserve(16);
    constants_.reserve(constantsMax);
    ops_.reserve(operatorStackMax);
    if (expression(false) < 0) return nullptr;
    if (!ops_.empty()) {
        fail(err4incomplete);
        return nullptr;
    }
    int workLen = 0;
    char type = 0;
    int length = 0;
    Resolver resolver(*this);
    if (resolver.run(&workLen, &type, &length) < 0) return nullptr;
    EXPR4* e = new (std::nothrow) EXPR4;
    if (e == nullptr) return nullptr;
    e->tokens = std::move(tokens_);
    e->constants = std::move(constants_);
    e->source = text_;
    e->len = length;
    e->type = type;
    e->data = table_;
    e->code = code_;
    e->workLen = workLen;
    e->trims = trims_;
    // Key length is 8 for dates, `c4bcdLen` for numbers and the result length for text; the key
    // area gets one more byte.
    const int keyLen = (type == 'D' || type == 'd') ? 8 : (type == 'N' || type == 'n') ? c4bcdLen : length;
    code_->growArea(code_->work, size_t(workLen));
    code_->growArea(code_->key, size_t(std::max(keyLen, length) + 1));
    // Each use counts as a reference, so a deleted calculation stays alive until its last caller
    // is freed.
    for (EXPR4TOKEN& t : e->tokens)
        if (t.calc != nullptr) ++t.calc->refs;
    return e;
}

void freeCalc(CALC4* calc) {
    // Releases the calculation's program, then the calculation itself.
    expr4free(calc->expr);
    delete calc;
}

}  // namespace

// Vector growth during compilation can throw; the throw becomes an `err4memory` raise and a null
// result.
EXPR4* expr4parse(Expr4Table* table, const char* text) {
    if (table == nullptr || table->code() == nullptr || text == nullptr) return nullptr;
    if (table->code()->errorCode() < 0) return nullptr;
    try {
        Parser parser(table, text);
        return parser.run();
    } catch (const std::bad_alloc&) {
        table->code()->raise(err4memory, text, nullptr, nullptr);
        return nullptr;
    }
}

int expr4len(const EXPR4* e) { return e != nullptr ? e->len : -1; }
char expr4type(const EXPR4* e) { return e != nullptr ? e->type : 0; }
const char* expr4source(const EXPR4* e) { return e != nullptr ? e->source.c_str() : ""; }

// Drops this program's references; a calculation goes only when its last reference is gone and it
// is no longer listed.
void expr4free(EXPR4* e) {
    if (e == nullptr) return;
    for (EXPR4TOKEN& t : e->tokens)
        if (t.calc != nullptr && --t.calc->refs == 0 && !t.calc->listed) freeCalc(t.calc);
    delete e;
}

// Matches whole words only, ignoring case: with name AMT, "AMT+AMTX" changes only the first word.
// The result is recompiled against the same table, and the old program is freed only after that
// succeeds. An empty name counts as not found.
int expr4replaceName(EXPR4** exprPtr, const char* name, const char* replacement) {
    if (exprPtr == nullptr || *exprPtr == nullptr || name == nullptr || replacement == nullptr) return -1;
    EXPR4* e = *exprPtr;
    const std::string& src = e->source;
    const size_t nameLen = std::strlen(name);
    if (nameLen == 0) return 1;
    std::string result;
    bool replaced = false;
    for (size_t i = 0; i < src.size();) {
        const bool startsWord = i == 0 || !isNameChar(src[i - 1]);
        if (startsWord && i + nameLen <= src.size() && strncasecmp(src.c_str() + i, name, nameLen) == 0 &&
            (i + nameLen == src.size() || !isNameChar(src[i + nameLen]))) {
            result += replacement;
            i += nameLen;
            replaced = true;
        } else {
            result += src[i++];
        }
    }
    if (!replaced) return 1;
    EXPR4* fresh = expr4parse(e->data, result.c_str());
    if (fresh == nullptr) return -1;
    expr4free(e);
    *exprPtr = fresh;
    return 0;
}

// The calculation takes over `expr`, which `freeCalc` releases. The name is cut to 19 characters
// and uppercased, matching `calc4lookup`.
CALC4* calc4create(Expr4Code* code, EXPR4* expr, const char* name) {
    if (code == nullptr || expr == nullptr || name == nullptr || code->errorCode() < 0) return nullptr;
    CALC4* calc = new (std::nothrow) CALC4;
    if (calc == nullptr) {
        code->raise(err4memory, "calc4create()", nullptr, nullptr);
        return nullptr;
    }
    std::strncpy(calc->name, name, sizeof calc->name - 1);
    c4upper(calc->name);
    // A numeric text result is used as a number.
    if (expr->type == 'N' && !expr->tokens.empty() && expr->tokens.back().row == rFieldNumText) {
        EXPR4TOKEN& t = expr->tokens.back();
        t.row = rFieldNum;
        t.routine = rows[rFieldNum].routine;
        t.length = 8;
        expr->type = 'n';
        expr->len = 8;
        // The work length and shared area grow so the 8 bytes at the result position fit.
        expr->workLen = std::max(expr->workLen, t.resultPos + 8 + 1);
        code->growArea(code->work, size_t(expr->workLen));
    }
    calc->expr = expr;
    code->calcs.push_back(calc);
    return calc;
}

// Compares at most 19 characters (or `length`, if smaller), uppercased, and returns the first
// match in creation order.
CALC4* calc4lookup(Expr4Code* code, const char* name, int length) {
    if (code == nullptr || name == nullptr) return nullptr;
    char wanted[20];
    int n = 0;
    while (n < 19 && (length < 0 || n < length) && name[n] != '\0') {
        wanted[n] = name[n];
        ++n;
    }
    wanted[n] = '\0';
    c4upper(wanted);
    for (CALC4* c : code->calcs)
        if (std::strcmp(c->name, wanted) == 0) return c;
    return nullptr;
}

// Unlisting happens at once; freeing waits for the last compiled expression that calls it (see
// `expr4free`).
void calc4delete(Expr4Code* code, CALC4* calc) {
    if (code == nullptr || calc == nullptr) return;
    auto it = std::find(code->calcs.begin(), code->calcs.end(), calc);
    if (it == code->calcs.end()) return;
    code->calcs.erase(it);
    calc->listed = false;
    // Expressions compiled against it keep running it until they are freed.
    if (calc->refs == 0) freeCalc(calc);
}

void calc4delete(CALC4* calc) {
    if (calc != nullptr && calc->expr != nullptr) calc4delete(calc->expr->code, calc);
}

// Each call erases the last element, so the loop ends once the list is empty.
void calc4deleteAll(Expr4Code* code) {
    if (code == nullptr) return;
    while (!code->calcs.empty()) calc4delete(code, code->calcs.back());
}
