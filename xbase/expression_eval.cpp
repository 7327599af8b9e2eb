// Expressions, evaluation layer: the routine of every entry of the operator and function
// table, the table itself, and running a compiled program on the current record.
// Guarantees: evaluation allocates nothing and writes only inside the work buffer laid
// out at compilation; values there are read and written with memcpy.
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

// The vectors parked in retired_ by growArea are freed along with the object.
Expr4Code::~Expr4Code() = default;

// Only ever enlarges: a request no bigger than the current size returns at once. Otherwise a new
// zero-filled vector of the requested size gets the old bytes. For example, 16 bytes grown to 40
// keeps bytes 0..15 and zeroes 16..39.
void Expr4Code::growArea(std::vector<char>& area, size_t size) {
    if (area.size() >= size) return;
    std::vector<char> grown(size);
    std::copy(area.begin(), area.end(), grown.begin());
    // The old vector is parked in retired_ rather than destroyed, so a pointer still held into its
    // storage keeps pointing at allocated memory.
    retired_.push_back(std::move(area));
    area = std::move(grown);
}
Expr4Table::~Expr4Table() = default;

// ---------------------------------------------------------------------------------------
// Evaluation

// The evaluator's state lives on the caller's stack, so a named calculation simply runs its
// own state on top of the current work position.
struct Expr4State {
    char* base = nullptr;          // work buffer position 0 of the running expression
    // Start of the running expression's constant pool; constant tokens read from it at offset
    // t.first.
    const char* constants = nullptr;
    // Not used by the routines themselves; calcValue hands it unchanged to a nested calculation.
    Expr4Code* code = nullptr;
    // Number of pointers pushed; stack[sp - 1] is the top, and a finished program leaves its
    // result at stack[0].
    int sp = 0;
    // Holds pointers to values, not the values. These point into the work buffer, or into the
    // record itself for fieldPtr. There is no bounds check: stackMax is respected only because
    // compilation refuses deeper programs.
    char* stack[expr4internal::stackMax];
    int depth = 0;                 // nesting of named calculations
};

namespace {

// Going through memcpy lets a value sit at any byte offset of the work buffer or the constants,
// whatever its alignment.
double getDouble(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putDouble(char* p, double v) { std::memcpy(p, &v, sizeof v); }

int32_t getInt(const char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putInt(char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// Each token writes at the fixed offset resultPos chosen at compilation. That offset is relative
// to s.base, so a nested calculation with its own base writes inside its own slot.
char* out(Expr4State& s, const EXPR4TOKEN& t) { return s.base + t.resultPos; }
// Unchecked. It relies on each row's parameter count matching what earlier tokens pushed.
char* pop(Expr4State& s) { return s.stack[--s.sp]; }
void push(Expr4State& s, char* p) { s.stack[s.sp++] = p; }
// Read through the table on every call, so a routine always sees the record currently loaded.
const char* record(const EXPR4TOKEN& t) { return *t.table->recordBuffer(); }

// A day number as a long, or 0 when it cannot name a day.
long dayOf(double v) {
    // The negated test also rejects NaN. -1 passes through unchanged; any other value outside the
    // day range gives 0. For example, 1e20 and NaN both give 0.
    if (!(v >= double(date4firstDay) && v <= double(date4lastDay))) return v == -1.0 ? -1 : 0;
    return long(v);
}

// No copy is made: the pushed pointer aims into the live record, so the value changes with the
// record. Rows 0, 4 and 6 (C, D and N fields) use this.
void fieldPtr(Expr4State& s, const EXPR4TOKEN& t) { push(s, const_cast<char*>(record(t)) + t.first); }

// Copies t.length bytes of the field into this token's slot, so later operators may rewrite them
// in place.
void fieldCopy(Expr4State& s, const EXPR4TOKEN& t) {
    std::memcpy(out(s, t), record(t) + t.first, size_t(t.length));
    push(s, out(s, t));
}

// Only 'T', 't', 'Y' and 'y' give 1. A blank or any other byte gives 0, stored as a 4-byte int.
void fieldLogical(Expr4State& s, const EXPR4TOKEN& t) {
    const char c = record(t)[t.first];
    putInt(out(s, t), c == 'T' || c == 't' || c == 'Y' || c == 'y');
    push(s, out(s, t));
}

// The 8-character date text becomes a day number stored as a double, the 'd' form used by date
// arithmetic.
void fieldDateDay(Expr4State& s, const EXPR4TOKEN& t) {
    putDouble(out(s, t), double(date4toJulian(record(t) + t.first)));
    push(s, out(s, t));
}

void fieldNumber(Expr4State& s, const EXPR4TOKEN& t) {
    // The token's own length became 8; the field's text length stays in `tie`.
    putDouble(out(s, t), c4textToDouble(record(t) + t.first, t.tie));
    push(s, out(s, t));
}

// A failed fetch, or null data, counts as an empty memo. At most t.length bytes are copied and the
// rest is zero-filled, so the result is always exactly t.length. For example, with length 10 and a
// 4-byte memo: 4 bytes, then 6 zeros.
void fieldMemo(Expr4State& s, const EXPR4TOKEN& t) {
    const char* data = nullptr;
    unsigned len = 0;
    if (t.table->memoContents(t.field, &data, &len) < 0 || data == nullptr) len = 0;
    const unsigned n = std::min(len, unsigned(t.length));
    if (n > 0) std::memcpy(out(s, t), data, n);
    std::memset(out(s, t) + n, 0, size_t(t.length) - n);
    push(s, out(s, t));
}

// Copies the 8 bytes of a double from the constant pool at offset t.first.
void constNumber(Expr4State& s, const EXPR4TOKEN& t) {
    std::memcpy(out(s, t), s.constants + t.first, sizeof(double));
    push(s, out(s, t));
}

// An empty constant writes nothing but still pushes its slot, so the stack count stays right.
void constText(Expr4State& s, const EXPR4TOKEN& t) {
    if (t.length > 0) std::memcpy(out(s, t), s.constants + t.first, size_t(t.length));
    push(s, out(s, t));
}

void logTrue(Expr4State& s, const EXPR4TOKEN& t) {
    putInt(out(s, t), 1);
    push(s, out(s, t));
}

void logFalse(Expr4State& s, const EXPR4TOKEN& t) {
    putInt(out(s, t), 0);
    push(s, out(s, t));
}

// Any nonzero int counts as true, so NOT 5 gives 0.
void logNot(Expr4State& s, const EXPR4TOKEN& t) {
    const int32_t v = getInt(pop(s));
    putInt(out(s, t), v == 0);
    push(s, out(s, t));
}

// Pops all t.paramCount operands, since each was already evaluated; there is no short-circuit. For
// example, operands 0, 0, 5 give 1.
void logOr(Expr4State& s, const EXPR4TOKEN& t) {
    int32_t any = 0;
    for (int i = 0; i < t.paramCount; ++i)
        if (getInt(pop(s)) != 0) any = 1;
    putInt(out(s, t), any);
    push(s, out(s, t));
}

// Pops every operand even after finding a zero, so the stack stays balanced.
void logAnd(Expr4State& s, const EXPR4TOKEN& t) {
    int32_t all = 1;
    for (int i = 0; i < t.paramCount; ++i)
        if (getInt(pop(s)) == 0) all = 0;
    putInt(out(s, t), all);
    push(s, out(s, t));
}

// Puts the second operand right behind the first. It normally lies there already; only a
// named calculation, which reserves room for its own work, leaves a gap.
char* adjoin(Expr4State& s, const EXPR4TOKEN& t) {
    const char* second = pop(s);
    pop(s);
    char* p = out(s, t);
    if (second != p + t.first) std::memmove(p + t.first, second, size_t(t.length - t.first));
    return p;
}

void concat(Expr4State& s, const EXPR4TOKEN& t) { push(s, adjoin(s, t)); }

// Moves the second operand behind the first one's content and the fill to the end.
void concatMovingFill(Expr4State& s, const EXPR4TOKEN& t, char fill) {
    char* p = adjoin(s, t);
    const int firstLen = t.first;
    const int secondLen = t.length - firstLen;
    int content = firstLen;
    while (content > 0 && p[content - 1] == fill) --content;
    if (content < firstLen) {
        std::memmove(p + content, p + firstLen, size_t(secondLen));
        std::memset(p + content + secondLen, fill, size_t(firstLen - content));
    }
    push(s, p);
}

// The NUL fill pairs with trim, which turns trailing blanks into NULs.
void concatTrimmed(Expr4State& s, const EXPR4TOKEN& t) { concatMovingFill(s, t, '\0'); }
void concatBlanks(Expr4State& s, const EXPR4TOKEN& t) { concatMovingFill(s, t, ' '); }

template <typename Op>
void arith(Expr4State& s, const EXPR4TOKEN& t, Op op) {
    const double b = getDouble(pop(s));
    const double a = getDouble(pop(s));
    putDouble(out(s, t), op(a, b));
    push(s, out(s, t));
}

void addN(Expr4State& s, const EXPR4TOKEN& t) { arith(s, t, [](double a, double b) { return a + b; }); }
// A blank date stays blank whatever is added to it.
void addNd(Expr4State& s, const EXPR4TOKEN& t) {
    // b is the date here because row 20 takes number then date; day 0 is the blank date.
    arith(s, t, [](double a, double b) { return b == 0 ? 0.0 : a + b; });
}
void addDn(Expr4State& s, const EXPR4TOKEN& t) {
    arith(s, t, [](double a, double b) { return a == 0 ? 0.0 : a + b; });
}
void subN(Expr4State& s, const EXPR4TOKEN& t) { arith(s, t, [](double a, double b) { return a - b; }); }
// No number of days lies between a date and a blank one.
void subDd(Expr4State& s, const EXPR4TOKEN& t) {
    arith(s, t, [](double a, double b) { return a == 0 || b == 0 ? 0.0 : a - b; });
}
void subDn(Expr4State& s, const EXPR4TOKEN& t) {
    arith(s, t, [](double a, double b) { return a == 0 ? 0.0 : a - b; });
}
// std::pow follows the C library: a negative base with a fractional exponent gives NaN.
void power(Expr4State& s, const EXPR4TOKEN& t) { arith(s, t, [](double a, double b) { return std::pow(a, b); }); }
void multiply(Expr4State& s, const EXPR4TOKEN& t) { arith(s, t, [](double a, double b) { return a * b; }); }
// Dividing by zero gives 0 rather than an infinity or NaN.
void divide(Expr4State& s, const EXPR4TOKEN& t) {
    arith(s, t, [](double a, double b) { return b == 0 ? 0.0 : a / b; });
}

// Bytewise unsigned comparison over t.first bytes, the length fixed at compilation. A length of 0
// makes any two texts equal.
int compareText(Expr4State& s, const EXPR4TOKEN& t) {
    const char* b = pop(s);
    const char* a = pop(s);
    return t.first > 0 ? std::memcmp(a, b, size_t(t.first)) : 0;
}

void putBool(Expr4State& s, const EXPR4TOKEN& t, bool v) {
    putInt(out(s, t), v ? 1 : 0);
    push(s, out(s, t));
}

void eqC(Expr4State& s, const EXPR4TOKEN& t) { putBool(s, t, compareText(s, t) == 0); }
void neC(Expr4State& s, const EXPR4TOKEN& t) { putBool(s, t, compareText(s, t) != 0); }
void geC(Expr4State& s, const EXPR4TOKEN& t) { putBool(s, t, compareText(s, t) >= 0); }
void leC(Expr4State& s, const EXPR4TOKEN& t) { putBool(s, t, compareText(s, t) <= 0); }
// When t.tie is set at compilation, equal texts also count as greater.
void gtC(Expr4State& s, const EXPR4TOKEN& t) {
    const int c = compareText(s, t);
    putBool(s, t, c > 0 || (c == 0 && t.tie));
}
// As in gtC, a set t.tie lets equal texts count as less.
void ltC(Expr4State& s, const EXPR4TOKEN& t) {
    const int c = compareText(s, t);
    putBool(s, t, c < 0 || (c == 0 && t.tie));
}

// Numbers and dates compare equal only when their 8 bytes are.
void eqBytes(Expr4State& s, const EXPR4TOKEN& t) {
    const char* b = pop(s);
    const char* a = pop(s);
    putBool(s, t, std::memcmp(a, b, 8) == 0);
}
void neBytes(Expr4State& s, const EXPR4TOKEN& t) {
    const char* b = pop(s);
    const char* a = pop(s);
    putBool(s, t, std::memcmp(a, b, 8) != 0);
}
// Both operands are normalised to true or false first, so 2 and 1 compare equal.
void eqL(Expr4State& s, const EXPR4TOKEN& t) {
    const int32_t b = getInt(pop(s));
    const int32_t a = getInt(pop(s));
    putBool(s, t, (a != 0) == (b != 0));
}
void neL(Expr4State& s, const EXPR4TOKEN& t) {
    const int32_t b = getInt(pop(s));
    const int32_t a = getInt(pop(s));
    putBool(s, t, (a != 0) != (b != 0));
}

template <typename Op>
void compareN(Expr4State& s, const EXPR4TOKEN& t, Op op) {
    const double b = getDouble(pop(s));
    const double a = getDouble(pop(s));
    putBool(s, t, op(a, b));
}
void geN(Expr4State& s, const EXPR4TOKEN& t) { compareN(s, t, [](double a, double b) { return a >= b; }); }
void leN(Expr4State& s, const EXPR4TOKEN& t) { compareN(s, t, [](double a, double b) { return a <= b; }); }
void gtN(Expr4State& s, const EXPR4TOKEN& t) { compareN(s, t, [](double a, double b) { return a > b; }); }
void ltN(Expr4State& s, const EXPR4TOKEN& t) { compareN(s, t, [](double a, double b) { return a < b; }); }

// The left operand of $ (the needle) was pushed first, so it is popped second. An empty needle is
// always found. A needle longer than the text is never found. For example, "BC" in "ABCD" fails at
// i = 0 and matches at i = 1.
void contains(Expr4State& s, const EXPR4TOKEN& t) {
    const char* hay = pop(s);
    const char* needle = pop(s);
    // Lengths of both operands: the second starts where the token says.
    const int needleLen = t.first;
    const int hayLen = t.tie;
    bool found = false;
    for (int i = 0; !found && i + needleLen <= hayLen; ++i)
        found = needleLen == 0 || std::memcmp(hay + i, needle, size_t(needleLen)) == 0;
    putBool(s, t, found);
}

// For example, -1 truncates to -1, fmod gives -1, and adding 256 makes 255. 300 gives 44.
void chr(Expr4State& s, const EXPR4TOKEN& t) {
    const double v = getDouble(pop(s));
    // Only the low 8 bits of the integer part count; NaN and infinities give 0.
    int code = 0;
    if (std::isfinite(v)) {
        double m = std::fmod(std::trunc(v), 256.0);
        if (m < 0) m += 256.0;
        code = int(m);
    }
    out(s, t)[0] = char(code);
    push(s, out(s, t));
}

// Copies the record's first byte, the same byte deleted() tests for '*'.
void del(Expr4State& s, const EXPR4TOKEN& t) {
    out(s, t)[0] = record(t)[0];
    push(s, out(s, t));
}

// The text is written by c4doubleToText into exactly t.length bytes, with t.first passed along;
// both were fixed at compilation.
void str(Expr4State& s, const EXPR4TOKEN& t) {
    const double v = getDouble(pop(s));
    c4doubleToText(v, out(s, t), t.length, t.first);
    push(s, out(s, t));
}

// The operand's bytes from offset t.first onward move to the result position. With t.first 0,
// nothing is copied and the bytes already at the result position are pushed.
void substr(Expr4State& s, const EXPR4TOKEN& t) {
    char* p = pop(s);
    if (t.first > 0 && t.length > 0) std::memmove(out(s, t), p + t.first, size_t(t.length));
    push(s, out(s, t));
}

void timeNow(Expr4State& s, const EXPR4TOKEN& t) {
    date4timeNow(out(s, t));
    push(s, out(s, t));
}

// Uppercases in place at the result position. The operand's pointer is dropped, so its text must
// already lie there.
void upper(Expr4State& s, const EXPR4TOKEN& t) {
    pop(s);
    c4upperN(out(s, t), t.length);
    push(s, out(s, t));
}

// memmove because the operand may overlap the result slot.
void dtosD(Expr4State& s, const EXPR4TOKEN& t) {
    const char* p = pop(s);
    std::memmove(out(s, t), p, 8);
    push(s, out(s, t));
}

// The day number is first checked by dayOf, so an unusable value is formatted as day 0.
void dtosd(Expr4State& s, const EXPR4TOKEN& t) {
    const double v = getDouble(pop(s));
    date4fromJulian(out(s, t), dayOf(v));
    push(s, out(s, t));
}

// The picture comes from the constant pool at t.first. The local buffer allows date4maxPicture
// characters plus a terminator, and t.length bytes of it are copied out.
void formatInto(Expr4State& s, const EXPR4TOKEN& t, const char* date) {
    char text[date4maxPicture + 1];
    date4format(date, text, s.constants + t.first);
    std::memcpy(out(s, t), text, size_t(t.length));
    push(s, out(s, t));
}

void dtocD(Expr4State& s, const EXPR4TOKEN& t) {
    char date[8];
    std::memcpy(date, pop(s), 8);
    formatInto(s, t, date);
}

void dtocd(Expr4State& s, const EXPR4TOKEN& t) {
    char date[8];
    date4fromJulian(date, dayOf(getDouble(pop(s))));
    formatInto(s, t, date);
}

// Trailing blanks and NULs all become NULs; the length stays t.length. For example, "AB  " becomes
// "AB" followed by two NULs.
void trim(Expr4State& s, const EXPR4TOKEN& t) {
    pop(s);
    char* p = out(s, t);
    for (int i = t.length; i > 0 && (p[i - 1] == ' ' || p[i - 1] == '\0'); --i) p[i - 1] = '\0';
    push(s, p);
}

// Leading blanks and NULs are shifted out and the tail is zero-filled. For example, "  AB" gives
// lead 2, then "AB" and two NULs.
void ltrim(Expr4State& s, const EXPR4TOKEN& t) {
    pop(s);
    char* p = out(s, t);
    int lead = 0;
    while (lead < t.length && (p[lead] == ' ' || p[lead] == '\0')) ++lead;
    if (lead > 0) {
        std::memmove(p, p + lead, size_t(t.length - lead));
        std::memset(p + t.length - lead, 0, size_t(lead));
    }
    push(s, p);
}

// Only the length changes: the token's smaller t.length covers the leading bytes already at the
// result position.
void left(Expr4State& s, const EXPR4TOKEN& t) {
    pop(s);
    push(s, out(s, t));
}

// Both branches were evaluated before this runs. The condition was pushed first, so it is popped
// last. t.length bytes of the chosen branch are copied.
void iif(Expr4State& s, const EXPR4TOKEN& t) {
    const char* no = pop(s);
    const char* yes = pop(s);
    const int32_t cond = getInt(pop(s));
    std::memmove(out(s, t), cond != 0 ? yes : no, size_t(t.length));
    push(s, out(s, t));
}

// Copies a text parameter (not terminated) into a terminated buffer of at most `cap` - 1.
void terminated(char* buf, int cap, const char* p, int len) {
    const int n = std::min(len, cap - 1);
    std::memcpy(buf, p, size_t(n));
    buf[n] = '\0';
}

void stod(Expr4State& s, const EXPR4TOKEN& t) {
    const char* p = pop(s);
    char date[8];
    std::memset(date, ' ', 8);
    std::memcpy(date, p, size_t(std::min(t.tie, 8)));
    putDouble(out(s, t), double(date4toJulian(date)));
    push(s, out(s, t));
}

// Text longer than date4maxPicture characters is cut. The picture comes from the constant pool at
// t.first.
void ctod(Expr4State& s, const EXPR4TOKEN& t) {
    const char* p = pop(s);
    char text[date4maxPicture + 1];
    terminated(text, sizeof text, p, t.tie);
    char date[8];
    date4parse(date, text, s.constants + t.first);
    putDouble(out(s, t), double(date4toJulian(date)));
    push(s, out(s, t));
}

void today(Expr4State& s, const EXPR4TOKEN& t) {
    char date[8];
    date4today(date);
    putDouble(out(s, t), double(date4toJulian(date)));
    push(s, out(s, t));
}

// The D form reads 8 date characters. The d form (datePartd) first turns the day number back into
// text through dayOf.
template <int (*Part)(const char*)>
void datePartD(Expr4State& s, const EXPR4TOKEN& t) {
    char date[8];
    std::memcpy(date, pop(s), 8);
    putDouble(out(s, t), double(Part(date)));
    push(s, out(s, t));
}

template <int (*Part)(const char*)>
void datePartd(Expr4State& s, const EXPR4TOKEN& t) {
    char date[8];
    date4fromJulian(date, dayOf(getDouble(pop(s))));
    putDouble(out(s, t), double(Part(date)));
    push(s, out(s, t));
}

void deleted(Expr4State& s, const EXPR4TOKEN& t) { putBool(s, t, record(t)[0] == '*'); }

// The count is returned as a double so it behaves as an 'n' value.
void reccount(Expr4State& s, const EXPR4TOKEN& t) {
    putDouble(out(s, t), double(t.table->recCount()));
    push(s, out(s, t));
}

void recno(Expr4State& s, const EXPR4TOKEN& t) {
    putDouble(out(s, t), double(t.table->recNo()));
    push(s, out(s, t));
}

// t.tie holds the operand's text length; the text need not be terminated.
void val(Expr4State& s, const EXPR4TOKEN& t) {
    const char* p = pop(s);
    putDouble(out(s, t), c4textToDouble(p, t.tie));
    push(s, out(s, t));
}

// The range from..to is inclusive. Tokens are in postfix order: each routine pops its operands and
// pushes one result.
void runTokens(Expr4State& s, const EXPR4* e, int from, int to) {
    for (int i = from; i <= to; ++i) e->tokens[size_t(i)].routine(s, e->tokens[size_t(i)]);
}

// The nested program runs with its own state, based at this token's slot, so its result positions
// are offsets inside that slot.
void calcValue(Expr4State& s, const EXPR4TOKEN& t) {
    const EXPR4* e = t.calc->expr;
    char* p = out(s, t);
    // A nesting depth of calcDepthMax (for example, a calculation that reaches itself), or a
    // missing or empty expression, yields t.length zero bytes instead of running.
    if (s.depth >= calcDepthMax || e == nullptr || e->tokens.empty()) {
        std::memset(p, 0, size_t(t.length));
        push(s, p);
        return;
    }
    Expr4State inner;
    inner.base = p;
    inner.constants = e->constants.data();
    inner.code = s.code;
    inner.depth = s.depth + 1;
    runTokens(inner, e, 0, int(e->tokens.size()) - 1);
    // The inner program leaves its single result at stack[0]; it is moved into place only when it
    // lies elsewhere.
    const char* result = inner.stack[0];
    if (result != p) std::memmove(p, result, size_t(t.length));
    push(s, p);
}

// Report totals and page numbers belong to report output, which this engine lacks.
void zeroNumber(Expr4State& s, const EXPR4TOKEN& t) {
    putDouble(out(s, t), 0.0);
    push(s, out(s, t));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The operator and function table

namespace expr4internal {

// clang-format off
const Row rows[] = {
    /*  0 */ {fieldPtr, nullptr, 0, 0, 'C', 0, {}},
    /*  1 */ {fieldCopy, nullptr, 1, 0, 'C', 0, {}},
    /*  2 */ {fieldLogical, nullptr, 2, 0, 'L', 0, {}},
    /*  3 */ {fieldDateDay, nullptr, 3, 0, 'd', 0, {}},
    /*  4 */ {fieldPtr, nullptr, 4, 0, 'D', 0, {}},
    /*  5 */ {fieldNumber, nullptr, 5, 0, 'n', 0, {}},
    /*  6 */ {fieldPtr, nullptr, 6, 0, 'N', 0, {}},
    /*  7 */ {fieldMemo, nullptr, 7, 0, 'C', 0, {}},
    /*  8 */ {constNumber, nullptr, 8, 0, 'n', 0, {}},
    /*  9 */ {constText, nullptr, 9, 0, 'C', 0, {}},
    /* 10 */ {logTrue, ".TRUE.", 14, 0, 'L', 0, {}},
    /* 11 */ {logTrue, ".T.", 14, 0, 'L', 0, {}},
    /* 12 */ {logFalse, ".FALSE.", 16, 0, 'L', 0, {}},
    /* 13 */ {logFalse, ".F.", 16, 0, 'L', 0, {}},
    /* 14 */ {logNot, ".NOT.", 18, 5, 'L', 1, {'L'}},
    /* 15 */ {logOr, ".OR.", 20, 3, 'L', -1, {'L'}},
    /* 16 */ {logAnd, ".AND.", 22, 4, 'L', -1, {'L'}},
    /* 17 */ {concat, "+", 25, 7, 'C', 2, {'C', 'C'}},
    /* 18 */ {concatTrimmed, nullptr, 25, 7, 'C', 2, {'C', 'C'}},
    /* 19 */ {addN, nullptr, 25, 7, 'n', 2, {'n', 'n'}},
    /* 20 */ {addNd, nullptr, 25, 7, 'd', 2, {'n', 'd'}},
    /* 21 */ {addDn, nullptr, 25, 7, 'd', 2, {'d', 'n'}},
    /* 22 */ {concatBlanks, "-", 30, 7, 'C', 2, {'C', 'C'}},
    /* 23 */ {subN, nullptr, 30, 7, 'n', 2, {'n', 'n'}},
    /* 24 */ {subDd, nullptr, 30, 7, 'n', 2, {'d', 'd'}},
    /* 25 */ {subDn, nullptr, 30, 7, 'd', 2, {'d', 'n'}},
    /* 26 */ {eqC, "=", 40, 6, 'L', 2, {'C', 'C'}},
    /* 27 */ {eqL, nullptr, 40, 6, 'L', 2, {'L', 'L'}},
    /* 28 */ {eqBytes, nullptr, 40, 6, 'L', 2, {'n', 'n'}},
    /* 29 */ {eqBytes, nullptr, 40, 6, 'L', 2, {'d', 'd'}},
    /* 30 */ {neC, "#", 50, 6, 'L', 2, {'C', 'C'}},
    /* 31 */ {neC, "<>", 50, 6, 'L', 2, {'C', 'C'}},
    /* 32 */ {neBytes, nullptr, 50, 6, 'L', 2, {'n', 'n'}},
    /* 33 */ {neBytes, nullptr, 50, 6, 'L', 2, {'d', 'd'}},
    /* 34 */ {neL, nullptr, 50, 6, 'L', 2, {'L', 'L'}},
    /* 35 */ {geC, ">=", 60, 6, 'L', 2, {'C', 'C'}},
    /* 36 */ {geN, nullptr, 60, 6, 'L', 2, {'n', 'n'}},
    /* 37 */ {geN, nullptr, 60, 6, 'L', 2, {'d', 'd'}},
    /* 38 */ {leC, "<=", 70, 6, 'L', 2, {'C', 'C'}},
    /* 39 */ {leN, nullptr, 70, 6, 'L', 2, {'n', 'n'}},
    /* 40 */ {leN, nullptr, 70, 6, 'L', 2, {'d', 'd'}},
    /* 41 */ {gtC, ">", 80, 6, 'L', 2, {'C', 'C'}},
    /* 42 */ {gtN, nullptr, 80, 6, 'L', 2, {'n', 'n'}},
    /* 43 */ {gtN, nullptr, 80, 6, 'L', 2, {'d', 'd'}},
    /* 44 */ {ltC, "<", 90, 6, 'L', 2, {'C', 'C'}},
    /* 45 */ {ltN, nullptr, 90, 6, 'L', 2, {'n', 'n'}},
    /* 46 */ {ltN, nullptr, 90, 6, 'L', 2, {'d', 'd'}},
    /* 47 */ {power, "^", 100, 9, 'n', 2, {'n', 'n'}},
    /* 48 */ {power, "**", 100, 9, 'n', 2, {'n', 'n'}},
    /* 49 */ {multiply, "*", 102, 8, 'n', 2, {'n', 'n'}},
    /* 50 */ {divide, "/", 105, 8, 'n', 2, {'n', 'n'}},
    /* 51 */ {contains, "$", 110, 6, 'L', 2, {'C', 'C'}},
    /* 52 */ {chr, "CHR", 120, 0, 'C', 1, {'n'}},
    /* 53 */ {del, "DEL", 130, 0, 'C', 0, {}},
    /* 54 */ {str, "STR", 140, 0, 'C', 1, {'n'}},
    /* 55 */ {substr, "SUBSTR", 150, 0, 'C', 1, {'C'}},
    /* 56 */ {timeNow, "TIME", 160, 0, 'C', 0, {}},
    /* 57 */ {upper, "UPPER", 170, 0, 'C', 1, {'C'}},
    /* 58 */ {dtosD, "DTOS", 180, 0, 'C', 1, {'D'}},
    /* 59 */ {dtosd, nullptr, 180, 0, 'C', 1, {'d'}},
    /* 60 */ {dtocD, "DTOC", 200, 0, 'C', 1, {'D'}},
    /* 61 */ {dtocd, nullptr, 200, 0, 'C', 1, {'d'}},
    /* 62 */ {trim, "TRIM", 220, 0, 'C', 1, {'C'}},
    /* 63 */ {ltrim, "LTRIM", 230, 0, 'C', 1, {'C'}},
    /* 64 */ {left, "LEFT", 240, 0, 'C', 1, {'C'}},
    /* 65 */ {iif, "IIF", 250, 0, 'C', 3, {'L', 'C', 'C'}},
    /* 66 */ {iif, nullptr, 250, 0, 'n', 3, {'L', 'n', 'n'}},
    /* 67 */ {iif, nullptr, 250, 0, 'd', 3, {'L', 'd', 'd'}},
    /* 68 */ {iif, nullptr, 250, 0, 'L', 3, {'L', 'L', 'L'}},
    /* 69 */ {stod, "STOD", 260, 0, 'd', 1, {'C'}},
    /* 70 */ {ctod, "CTOD", 270, 0, 'd', 1, {'C'}},
    /* 71 */ {today, "DATE", 280, 0, 'd', 0, {}},
    /* 72 */ {datePartD<date4day>, "DAY", 290, 0, 'n', 1, {'D'}},
    /* 73 */ {datePartd<date4day>, nullptr, 290, 0, 'n', 1, {'d'}},
    /* 74 */ {datePartD<date4month>, "MONTH", 310, 0, 'n', 1, {'D'}},
    /* 75 */ {datePartd<date4month>, nullptr, 310, 0, 'n', 1, {'d'}},
    /* 76 */ {datePartD<date4year>, "YEAR", 340, 0, 'n', 1, {'D'}},
    /* 77 */ {datePartd<date4year>, nullptr, 340, 0, 'n', 1, {'d'}},
    /* 78 */ {deleted, "DELETED", 350, 0, 'L', 0, {}},
    /* 79 */ {reccount, "RECCOUNT", 360, 0, 'n', 0, {}},
    /* 80 */ {recno, "RECNO", 370, 0, 'n', 0, {}},
    /* 81 */ {val, "VAL", 380, 0, 'n', 1, {'C'}},
    /* 82 */ {calcValue, nullptr, 390, 0, 0, 0, {}},
    /* 83 */ {zeroNumber, nullptr, 400, 0, 'n', 0, {}},
    /* 84 */ {zeroNumber, "PAGENO", 410, 0, 'n', 0, {}},
    /* end */ {nullptr, nullptr, -1, 0, 0, 0, {}},
};
// clang-format on

const int rowCount = int(sizeof rows / sizeof rows[0]) - 1;

}  // namespace expr4internal

// The count leaves out the end entry of code -1.
int expr4rowCount() { return rowCount; }

// Gives nullptr both for an out-of-range row and for rows without a name, which can only be chosen
// internally.
const char* expr4rowName(int row) { return row >= 0 && row < rowCount ? rows[row].name : nullptr; }

// At most 8 characters are copied and uppercased. A row matches when its name is a prefix of that
// text, and its length must equal length unless length is negative. The first match in row order
// wins, so "<=" finds row 38 before "<" at row 44. For "substr(x", "STR" fails at the second
// character and "SUBSTR" matches at row 55.
int expr4lookup(const char* text, int length, int first, int last) {
    if (text == nullptr) return -1;
    char name[9];
    int n = 0;
    while (n < 8 && text[n] != '\0') {
        name[n] = text[n];
        ++n;
    }
    name[n] = '\0';
    c4upperN(name, n);
    // The scan stops at last, at rowCount, or at the end entry, whichever comes first.
    for (int r = std::max(first, 0); r <= last && r < rowCount && rows[r].code != -1; ++r) {
        const char* rowName = rows[r].name;
        if (rowName == nullptr || rowName[0] != name[0]) continue;
        const int rowLen = int(std::strlen(rowName));
        if (length >= 0 && rowLen != length) continue;
        if (rowLen <= n && std::memcmp(rowName, name, size_t(rowLen)) == 0) return r;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------
// Running a program

int expr4evalPart(EXPR4* e, int index, char** result) {
    // Returns -1, the code's stored error, err4parm or err4memory, and 0 on success.
    if (e == nullptr || e->code == nullptr) return -1;
    if (e->code->errorCode() < 0) return e->code->errorCode();
    if (index < 0 || index >= int(e->tokens.size())) return err4parm;
    // A work buffer shorter than the compiled layout is refused, not written past.
    if (e->code->work.size() < size_t(e->workLen)) return err4memory;
    e->code->releaseRetired();
    Expr4State s;
    s.base = e->code->work.data();
    s.constants = e->constants.data();
    s.code = e->code;
    // A token's subprogram is the tokenCount tokens ending at it. For example, index 6 with
    // tokenCount 3 runs tokens 4 to 6.
    const int from = index - e->tokens[size_t(index)].tokenCount + 1;
    runTokens(s, e, from, index);
    if (result != nullptr) *result = s.stack[0];
    return 0;
}

// Any failure becomes -1. On success it returns e->len, the result's length.
int expr4eval(EXPR4* e, char** result) {
    char* r = nullptr;
    if (e == nullptr || expr4evalPart(e, int(e->tokens.size()) - 1, &r) != 0) return -1;
    if (result != nullptr) *result = r;
    return e->len;
}

// Dates give 8-byte keys and numbers c4bcdLen bytes; other types use the result length.
int expr4keyLen(const EXPR4* e) {
    if (e == nullptr) return -1;
    switch (e->type) {
    case 'D': case 'd': return 8;
    case 'N': case 'n': return c4bcdLen;
    default: return e->len;
    }
}

// The key is built in e->code->key, so the next conversion through the same code object overwrites
// it. On success, *value points at the key and the key length is returned.
int expr4keyConvert(EXPR4* e, char** value, int length, char type) {
    if (e == nullptr || e->code == nullptr || value == nullptr || *value == nullptr || length < 0) return -1;
    std::vector<char>& key = e->code->key;
    const int keyLen = (type == 'D' || type == 'd') ? 8 : (type == 'N' || type == 'n') ? c4bcdLen : length;
    if (key.size() < size_t(keyLen) + 1) return -1;  // sized when the expression was compiled
    char* k = key.data();
    switch (type) {
    case 'D': {
        char date[8];
        std::memset(date, ' ', 8);
        std::memcpy(date, *value, size_t(std::min(length, 8)));
        const long day = date4toJulian(date);
        // A blank date (day 0) becomes 1e100, a value above any day number, instead of 0.
        putDouble(k, day == 0 ? 1e100 : double(day));
        break;
    }
    case 'd': {
        const double v = getDouble(*value);
        // A blank 'd' value of 0 becomes 1e300.
        putDouble(k, v == 0 ? 1e300 : v);
        break;
    }
    case 'N':
        c4bcdFromText(k, *value, length);
        break;
    case 'n':
        c4bcdFromDouble(k, getDouble(*value));
        break;
    case 'C':
        std::memmove(k, *value, size_t(length));
        // For trimming expressions, trailing NULs left by trim or concatTrimmed turn back into
        // blanks.
        if (e->trims)
            for (int i = length; i > 0 && k[i - 1] == '\0'; --i) k[i - 1] = ' ';
        break;
    default:
        std::memmove(k, *value, size_t(length));
        break;
    }
    // This terminator is why the buffer must hold keyLen + 1 bytes.
    k[keyLen] = '\0';
    *value = k;
    return keyLen;
}

// The key is the evaluated result run through expr4keyConvert with the expression's own type.
int expr4key(EXPR4* e, char** key) {
    char* value = nullptr;
    const int len = expr4eval(e, &value);
    if (len < 0) return -1;
    const int keyLen = expr4keyConvert(e, &value, len, e->type);
    if (keyLen >= 0 && key != nullptr) *key = value;
    return keyLen;
}

// Returns -1 if evaluation fails or the result is not logical; in the second case err4result is
// raised through the code object.
int expr4true(EXPR4* e) {
    char* value = nullptr;
    if (expr4eval(e, &value) < 0) return -1;
    if (e->type != 'L') {
        e->code->raise(err4result, "expr4true()", "Expecting logical result.", nullptr);
        return -1;
    }
    return getInt(value) != 0 ? 1 : 0;
}

// A failure returns 0.0, which looks the same as a real zero; expr4doubleOut tells them apart.
// Logical and unknown types also give 0.
double expr4double(EXPR4* e) {
    char* value = nullptr;
    const int len = expr4eval(e, &value);
    if (len < 0) return 0.0;
    switch (e->type) {
    case 'C': case 'N': return c4textToDouble(value, len);
    case 'D': {
        char date[8];
        std::memset(date, ' ', 8);
        std::memcpy(date, value, size_t(std::min(len, 8)));
        return double(date4toJulian(date));
    }
    case 'n': case 'd': return getDouble(value);
    default: return 0.0;
    }
}

// The expression runs once here to detect failure, then again inside expr4double to get the
// number.
int expr4doubleOut(EXPR4* e, double* result) {
    if (e == nullptr || result == nullptr || e->code == nullptr || e->code->errorCode() < 0) return -1;
    char* value = nullptr;
    if (expr4eval(e, &value) < 0) return -1;
    *result = expr4double(e);
    return 0;
}
