// Expressions: every row of the operator and function table over a fixture table, keys,
// errors, named calculations, a bounded parser fuzz, and evaluation without allocation;
// then the same evaluator over a real table.
//
// Longer than our usual 800 lines on purpose: its tables hold the operator and function
// table row by row, all on the one ExprTest fixture; one file keeps the rows in step.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "tests/xbase/expression_fixture.h"
#include "tests/xbase/test_util.h"
#include "xbase/expression_tables.h"
#include "xbase/memo.h"
#include "xbase/decimal_keys.h"
#include "xbase/dates.h"

// Counts allocations while a test asks for it.
namespace {
// Switch and counter shared with the replacement operator new below. They are atomics, so the
// counting stays well defined if any other thread allocates.
std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};
}  // namespace

// Replaces the global operator new for the whole test binary, so EvaluationAllocatesNothing can
// count heap requests. A zero-byte request asks malloc for 1 byte so that a distinct non-null
// pointer comes back. Failure throws bad_alloc, as the throwing form must.
void* operator new(std::size_t n) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The array form forwards to the scalar form, so each array allocation is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow form counts the same way but returns null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (countAllocations) ++allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every delete form releases with free, matching the malloc in the new forms. The sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using xbtest::reports;

// Both sides of the expression layer at once: its table and settings interfaces
// implemented by a fixture (`people`, `code`), and by an engine table (`d`, `cb`).
enum class On { fixture, table };

// Label used in SCOPED_TRACE, so a failing table-driven case shows which side it ran on.
const char* onName(On on) { return on == On::fixture ? "fixture table" : "engine table"; }

// Fixture with two targets. One is the FixtureTable people, holding three records and backed by
// the FixtureCode settings object code. The other is an engine table of three records, created in
// SetUp on cb. Fixture-side helpers keep parsed expressions in owned, and the destructor frees
// them. The engine-side helpers run and failure free whatever they parse.
class ExprTest : public xbtest::EngineTest {
protected:
    // Three records for people. Record 1 is Smith, the only one given a memo ("hello", through
    // index 0). Record 2 is jones, added with true, which the DELETED() and DEL() tests read as
    // deleted, and a blank date. Record 3 is Ab, whose logical is 'y'. The constructor ends
    // positioned on record 1.
    ExprTest()
        : people(&code, "PEOPLE",
                 {{"NAME", 'C', 10, 0},
                  {"BORN", 'D', 8, 0},
                  {"SALARY", 'N', 8, 2},
                  {"MARRIED", 'L', 1, 0},
                  {"NOTES", 'M', 10, 0},
                  {"CITY", 'C', 15, 0},
                  {"PHONE", 'C', 25, 0}}) {
        people.add({"Smith", "19800115", "1234.50", "T", "", "Berlin", "0301234"});
        people.add({"jones", "        ", "-12.25", "F", "", "Hamburg", "03012"}, true);
        people.add({"Ab", "20000229", "0", "y", "", "", ""});
        people.setMemo(0, "hello");
        people.go(1);
    }

    // Three engine records follow: Alice, Bob and Carol. Their QTY values are 12.5, 25 and 37.5,
    // all three are born 19981225, and OK is false only for Bob. EMPTY is never assigned, so it
    // stays a blank date.
    void SetUp() override {
        EngineTest::SetUp();
        const FIELD4INFO fields[] = {{"NAME", 'C', 10, 0}, {"PHONE", 'C', 25, 0}, {"QTY", 'N', 8, 2},
                                     {"BORN", 'D', 8, 0},  {"OK", 'L', 1, 0},     {"EMPTY", 'D', 8, 0},
                                     {"NOTE", 'M', 10, 0}, {nullptr, 0, 0, 0}};
        d = d4create(&cb, dir.file("x").c_str(), fields, nullptr);
        ASSERT_NE(d, nullptr);
        const char* names[] = {"Alice", "Bob", "Carol"};
        for (int i = 0; i < 3; ++i) {
            d4blank(d);
            f4assign(d4fieldByName(d, "NAME"), names[i]);
            f4assign(d4fieldByName(d, "PHONE"), i == 0 ? "0301" : "03012");
            f4assignDouble(d4fieldByName(d, "QTY"), 12.5 * (i + 1));
            f4assign(d4fieldByName(d, "BORN"), "19981225");
            f4assign(d4fieldByName(d, "OK"), i == 1 ? "F" : "T");
            // d4delete runs on the freshly blanked buffer before d4append, so Carol, the third
            // record, is stored already deleted.
            if (i == 2) d4delete(d);
            ASSERT_EQ(d4append(d), 0);
        }
        // The engine-side tests rely on starting at Alice, record 1.
        ASSERT_EQ(d4go(d, 1), 0);
    }

    // ---- the fixture table ----
    EXPR4* parse(const std::string& text) {
        EXPR4* e = expr4parse(&people, text.c_str());
        if (e != nullptr) owned.push_back(e);
        return e;
    }
    ~ExprTest() override {
        for (EXPR4* e : owned) expr4free(e);
    }

    // Evaluates and returns the result bytes; fails the test when it cannot.
    std::string bytes(const std::string& text, char type) {
        code.error = 0;
        EXPR4* e = parse(text);
        EXPECT_NE(e, nullptr) << text << " error " << code.error;
        if (e == nullptr) return {};
        EXPECT_EQ(expr4type(e), type) << text;
        char* result = nullptr;
        const int len = expr4eval(e, &result);
        EXPECT_GE(len, 0) << text;
        return len < 0 ? std::string() : std::string(result, size_t(len));
    }
    std::string text(const std::string& t) { return bytes(t, 'C'); }
    // A numeric result must be exactly the 8 bytes of a double. Any other size yields NaN, which
    // fails every equality check. Pass 'n' for a number; day() passes 'd' for a day number.
    double number(const std::string& t, char type = 'n') {
        const std::string b = bytes(t, type);
        double v = std::nan("");
        if (b.size() == 8) std::memcpy(&v, b.data(), 8);
        return v;
    }
    double day(const std::string& t) { return number(t, 'd'); }
    // Logical results are a 4-byte int. A result of any other size gives -1, which matches neither
    // expected value, 0 or 1.
    int logical(const std::string& t) {
        const std::string b = bytes(t, 'L');
        int32_t v = -1;
        if (b.size() == 4) std::memcpy(&v, b.data(), 4);
        return v;
    }
    // Expects the parse to fail, then returns the error it left and clears it, so the next case
    // starts clean.
    int error(const std::string& t) {
        code.error = 0;
        EXPR4* e = parse(t);
        EXPECT_EQ(e, nullptr) << t;
        const int err = code.error;
        code.error = 0;
        return err;
    }
    // Lists the row of each compiled token in order. Operands come before their operator, so "BORN
    // + 1" gives the field, then the constant, then the operator's row last.
    std::vector<int> rowsOf(const std::string& t) {
        EXPR4* e = parse(t);
        std::vector<int> r;
        if (e != nullptr)
            for (const EXPR4TOKEN& tok : e->tokens) r.push_back(tok.row);
        return r;
    }

    // ---- the engine table ----
    struct Result {
      int type = 0;
      std::string bytes;
      double number() const {
        double v = 0;
        if (bytes.size() == 8) std::memcpy(&v, bytes.data(), 8);
        return v;
      }
      int logical() const {
        int v = -1;
        if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
        return v;
      }
    };

    // A zero-length result leaves bytes empty. The expression is freed before returning, so each
    // call compiles afresh against the current record.
    Result run(const char* text) {
      Result r;
      EXPR4* e = expr4parse(d, text);
      EXPECT_NE(e, nullptr) << text << " error " << cb.errorCode;
      if (e == nullptr) return r;
      char* out = nullptr;
      int len = expr4eval(e, &out);
      EXPECT_GE(len, 0) << text;
      r.type = expr4type(e);
      if (len > 0) r.bytes.assign(out, static_cast<size_t>(len));
      expr4free(e);
      return r;
    }

    // The first error4set clears any code still pending. The final call returns the code the
    // failed parse raised and clears it, so the next case starts clean.
    int failure(const char* text) {
      error4set(&cb, 0);
      EXPR4* e = expr4parse(d, text);
      EXPECT_EQ(e, nullptr) << text;
      expr4free(e);
      return error4set(&cb, 0);
    }

    FixtureCode code;
    FixtureTable people;
    std::vector<EXPR4*> owned;
    DATA4* d = nullptr;
};

// Raw host-order bytes of a double, to compare with a date key built from a day number.
std::string keyBytes(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

double julian(const char* date) { return double(date4toJulian(date)); }

TEST_F(ExprTest, FieldRows) {
    EXPECT_EQ(rowsOf("NAME"), std::vector<int>{0});
    EXPECT_EQ(text("NAME"), "Smith     ");
    // UPPER(NAME) compiles to two tokens: the field, then row 57, the row expr4lookup finds for
    // "upper". A field standing alone compiles to row 0 instead.
    EXPECT_EQ(rowsOf("UPPER(NAME)"), (std::vector<int>{1, 57}));
    EXPECT_EQ(logical("MARRIED"), 1);
    EXPECT_EQ(rowsOf("BORN + 1"), (std::vector<int>{3, 8, 21}));
    EXPECT_EQ(day("BORN + 1"), double(date4toJulian("19800116")));
    EXPECT_EQ(bytes("BORN", 'D'), "19800115");
    EXPECT_EQ(rowsOf("SALARY * 2"), (std::vector<int>{5, 8, 49}));
    EXPECT_EQ(number("SALARY * 2"), 2469.0);
    // An 'N' field evaluates to its stored text " 1234.50". An arithmetic expression over it gives
    // a double.
    EXPECT_EQ(bytes("SALARY", 'N'), " 1234.50");
    // memoSize 10 pads "hello" with five zero bytes. Record 2 has no memo, so it yields ten zero
    // bytes.
    code.memoSize = 10;
    EXPECT_EQ(text("NOTES"), std::string("hello\0\0\0\0\0", 10));
    people.go(2);
    EXPECT_EQ(text("NOTES"), std::string(10, '\0'));
    EXPECT_EQ(logical("MARRIED"), 0);
    people.go(3);
    EXPECT_EQ(logical("MARRIED"), 1);  // 'y'
    // Lower-case names find the fields.
    EXPECT_EQ(text("name"), "Ab        ");
}

TEST_F(ExprTest, ConstantsAndLogicalOperators) {
    EXPECT_EQ(number("3.5"), 3.5);
    EXPECT_EQ(text("'abc'"), "abc");
    // Double quotes and square brackets also delimit text, which lets a single quote, or a double
    // quote inside brackets, appear in the value.
    EXPECT_EQ(text("\"a'b\""), "a'b");
    EXPECT_EQ(text("[x\"y]"), "x\"y");
    const struct {
        const char* expression;
        int value;
    } logicals[] = {
        {".TRUE.", 1},
        {".t.", 1},
        {".FALSE.", 0},
        {".F.", 0},
        {".NOT. MARRIED", 0},
        {".F. .OR. .F. .OR. .T.", 1},
        {".F. .OR. .F.", 0},
        {".T. .AND. .T. .AND. .F.", 0},
        {".T. .and. .T.", 1},
    };
    for (const auto& c : logicals) EXPECT_EQ(logical(c.expression), c.value) << c.expression;
    // One .AND. token with three parameters.
    EXPR4* chain = parse("MARRIED .AND. MARRIED .AND. .T.");
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->tokens.size(), 4u);
    // Row 16 is the one expr4lookup finds for ".and.".
    EXPECT_EQ(chain->tokens.back().row, 16);
    EXPECT_EQ(chain->tokens.back().paramCount, 3);
    // .NOT. applies to the whole comparison; .AND. binds tighter than .OR.
    EXPECT_EQ(logical(".NOT. 1 = 2"), 1);
    EXPECT_EQ(logical(".T. .OR. .F. .AND. .F."), 1);
    EXPECT_EQ(logical(".NOT. .T. .OR. .T."), 1);
    // DELETED() compiles first, as row 78, and the .NOT. token, row 14, follows it and applies to
    // its result.
    EXPECT_EQ(rowsOf(".NOT.DELETED()"), (std::vector<int>{78, 14}));
}

TEST_F(ExprTest, PlusAndMinus) {
    EXPECT_EQ(text("NAME + CITY"), "Smith     Berlin         ");
    // Two character fields are followed by row 17. A trimmed left operand selects row 18 instead,
    // whose join carries the name's five zero bytes to the end: SmithBerlin, then the city's 9
    // blanks, then 5 zeros, for 25 bytes.
    EXPECT_EQ(rowsOf("NAME + CITY"), (std::vector<int>{1, 1, 17}));
    EXPECT_EQ(text("TRIM(NAME) + CITY"), std::string("SmithBerlin         ") + std::string(5, '\0'));
    EXPECT_EQ(rowsOf("TRIM(NAME) + CITY").back(), 18);
    // The minus operator moves Smith's 5 trailing blanks after Berlin: the 11 letters are followed
    // by 5 + 9 = 14 blanks.
    EXPECT_EQ(text("NAME - CITY"), "SmithBerlin" + std::string(14, ' '));
    EXPECT_EQ(number("1 + 2"), 3.0);
    EXPECT_EQ(number("5 - 2 - 1"), 2.0);  // left to right
    const double born = double(date4toJulian("19800115"));
    EXPECT_EQ(day("1 + BORN"), born + 1);
    EXPECT_EQ(day("BORN + 1"), born + 1);
    EXPECT_EQ(day("BORN - 1"), born - 1);
    // 2000 is a leap year, so February runs 29 days and one day before March 1 is February 29.
    EXPECT_EQ(number("STOD('20000301') - STOD('20000201')"), 29.0);
    EXPECT_EQ(day("STOD('20000301') - 1"), double(date4toJulian("20000229")));
    // A blank date stays blank in date arithmetic, whichever side it stands on.
    people.go(2);
    EXPECT_EQ(day("BORN + 5"), 0.0);
    EXPECT_EQ(day("5 + BORN"), 0.0);
    EXPECT_EQ(day("BORN - 5"), 0.0);
}



TEST_F(ExprTest, TextFunctions) {
    EXPECT_EQ(text("CHR(65)"), "A");
    // Only the low 8 bits count: 321 = 256 + 65 and -191 + 256 = 65, both 'A'. A value out of
    // range, such as 10^20 or the infinity from 0 ^ -1, gives a zero byte.
    EXPECT_EQ(text("CHR(321)"), "A");  // low 8 bits
    EXPECT_EQ(text("CHR(-191)"), "A");
    EXPECT_EQ(text("CHR(10 ^ 20)"), std::string(1, '\0'));
    EXPECT_EQ(text("CHR(0 ^ -1)"), std::string(1, '\0'));
    EXPECT_EQ(text("DEL()"), " ");
    people.go(2);
    EXPECT_EQ(text("DEL()"), "*");
    people.go(1);
    EXPECT_EQ(text("STR(SALARY, 8, 2)"), " 1234.50");
    // Without a width, STR uses 10 characters and no decimals, so 3.14159 becomes 3
    // right-justified. A negative width also falls back to 10.
    EXPECT_EQ(text("STR(3.14159)"), "         3");
    // With 9 decimals asked for in a width of 5, the result shows three decimals, "2.500", and
    // still fills exactly 5 characters.
    EXPECT_EQ(text("STR(2.5, 5, 9)"), "2.500");
    EXPECT_EQ(text("STR(42, -3)"), "        42");
    // A value too large for the width, including infinity from VAL('1e999'), fills the width with
    // asterisks.
    EXPECT_EQ(text("STR(10 ^ 300, 10)"), "**********");
    EXPECT_EQ(text("STR(VAL('1e999'), 5)"), "*****");
    EXPECT_EQ(text("SUBSTR(NAME, 2, 3)"), "mit");
    EXPECT_EQ(text("SUBSTR(NAME, 3)"), "ith     ");
    // Starting at position 9 of a 10-wide field leaves 2 characters. A start past the end gives an
    // empty text, and start 0 acts like start 1.
    EXPECT_EQ(text("SUBSTR(NAME, 9, 5)"), "  ");
    EXPECT_EQ(text("SUBSTR(NAME, 20, 5)"), "");
    EXPECT_EQ(text("SUBSTR(NAME, 0, 2)"), "Sm");
    const std::string time = text("TIME()");
    ASSERT_EQ(time.size(), 8u);
    // Checks the HH:MM:SS shape: positions 2 and 5 are colons, all others are digits.
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(i % 3 == 2 ? time[i] == ':' : std::isdigit(static_cast<unsigned char>(time[i]))) << time;
    EXPECT_EQ(text("UPPER(NAME)"), "SMITH     ");
    EXPECT_EQ(text("UPPER('straße')"), "STRAßE");  // ASCII only
    // TRIM and LTRIM keep the operand's length and turn the removed blanks into zero bytes at the
    // end. For "  ab  ", LTRIM gives "ab" followed by two blanks and two zeros.
    EXPECT_EQ(text("TRIM(NAME)"), std::string("Smith\0\0\0\0\0", 10));
    EXPECT_EQ(text("LTRIM('  ab  ')"), std::string("ab  \0\0", 6));
    EXPECT_EQ(text("LEFT(NAME, 3)"), "Smi");
    // LEFT with more characters than the field has returns the whole 10-wide field.
    EXPECT_EQ(text("LEFT(NAME, 30)"), "Smith     ");
    // Both IIF branches are 3 characters. Branches of different length are rejected with
    // err4iifLength in CompileErrors.
    EXPECT_EQ(text("IIF(MARRIED, 'yes', 'no ')"), "yes");
    EXPECT_EQ(number("VAL('12.5')"), 12.5);
    EXPECT_EQ(number("VAL(CITY)"), 0.0);
}

TEST_F(ExprTest, DateFunctions) {
    EXPECT_EQ(text("DTOS(BORN)"), "19800115");
    EXPECT_EQ(rowsOf("DTOS(BORN)"), (std::vector<int>{4, 58}));
    EXPECT_EQ(text("DTOS(BORN + 1)"), "19800116");
    EXPECT_EQ(text("DTOS(BORN + 10 ^ 15)"), "        ");  // no such day
    // The default picture gives MM/DD/YY. The second DTOC parameter compiles to DTOS's row 58 and
    // yields CCYYMMDD.
    EXPECT_EQ(text("DTOC(BORN)"), "01/15/80");
    EXPECT_EQ(text("DTOC(BORN + 1)"), "01/16/80");
    EXPECT_EQ(rowsOf("DTOC(BORN, 1)"), (std::vector<int>{4, 58}));
    EXPECT_EQ(text("DTOC(BORN, 1)"), "19800115");
    // code.picture governs both DTOC's output and how CTOD reads its input, so the CTOD text has
    // to follow the picture currently set.
    code.picture = "DD.MM.CCYY";
    EXPECT_EQ(text("DTOC(BORN)"), "15.01.1980");
    EXPECT_EQ(day("CTOD('25.12.1998')"), double(date4toJulian("19981225")));
    code.picture = "MM/DD/YY";
    EXPECT_EQ(day("CTOD('12/25/98')"), double(date4toJulian("19981225")));
    EXPECT_EQ(day("STOD('20000101')"), 2451545.0);
    EXPECT_EQ(day("STOD('2000')"), -1.0);  // short text: blanks after it, no such date
    char today[8];
    date4today(today);
    EXPECT_EQ(day("DATE()"), double(date4toJulian(today)));
    const struct {
        const char* expression;
        double value;
    } numbers[] = {
        {"DAY(BORN)", 15.0},
        {"DAY(BORN + 1)", 16.0},
        {"MONTH(BORN)", 1.0},
        {"MONTH(BORN + 31)", 2.0},
        {"YEAR(BORN)", 1980.0},
        {"YEAR(BORN + 366)", 1981.0},
        {"IIF(.F., 1, 2)", 2.0},
    };
    for (const auto& c : numbers) EXPECT_EQ(number(c.expression), c.value) << c.expression;
    EXPECT_EQ(day("IIF(.T., BORN, STOD('20000101'))"), double(date4toJulian("19800115")));
    EXPECT_EQ(logical("IIF(.T., .F., .T.)"), 0);
    // Record 2's blank date gives year 0 and a DTOC made of only the picture's separators.
    people.go(2);
    EXPECT_EQ(number("YEAR(BORN)"), 0.0);
    EXPECT_EQ(text("DTOC(BORN)"), "  /  /  ");
}

TEST_F(ExprTest, RecordFunctions) {
    people.go(2);
    EXPECT_EQ(logical("DELETED()"), 1);
    EXPECT_EQ(logical(".NOT.DELETED()"), 0);
    people.go(1);
    EXPECT_EQ(logical("DELETED()"), 0);
    // RECCOUNT counts all three records, including the deleted one.
    EXPECT_EQ(number("RECCOUNT()"), 3.0);
    people.go(3);
    EXPECT_EQ(number("RECNO()"), 3.0);
    EXPECT_EQ(number("PAGENO()"), 0.0);
}

TEST_F(ExprTest, OtherTableByAlias) {
    FixtureTable other(&code, "CITIES", {{"ZIP", 'C', 5, 0}});
    other.add({"10115"});
    other.go(1);
    // link makes the other table reachable by its alias CITIES. The alias matches in any case, and
    // an unknown alias fails with err4dataName.
    people.link(&other);
    EXPECT_EQ(text("NAME + CITIES->ZIP"), "Smith     10115");
    EXPECT_EQ(text("cities->zip"), "10115");
    EXPECT_EQ(error("NOWHERE->ZIP"), err4dataName);
}

TEST_F(ExprTest, KeysAsTheIndexComparesThem) {
    char* key = nullptr;
    EXPR4* phone = parse("PHONE");
    ASSERT_NE(phone, nullptr);
    ASSERT_EQ(phone->tokens.size(), 1u);
    EXPECT_EQ(phone->tokens[0].row, 0);
    // A character key takes the full field width, 25 here, with the value blank-padded.
    EXPECT_EQ(expr4keyLen(phone), 25);
    ASSERT_EQ(expr4key(phone, &key), 25);
    EXPECT_EQ(std::string(key, 25), "0301234" + std::string(18, ' '));

    // Blank date fields key after every real date, blank day numbers too.
    EXPR4* born = parse("BORN");
    ASSERT_NE(born, nullptr);
    EXPECT_EQ(expr4keyLen(born), 8);
    people.go(2);
    ASSERT_EQ(expr4key(born, &key), 8);
    EXPECT_EQ(std::string(key, 8), std::string("\x7D\xC3\x94\x25\xAD\x49\xB2\x54", 8));
    people.go(1);
    ASSERT_EQ(expr4key(born, &key), 8);
    EXPECT_EQ(std::string(key, 8), keyBytes(double(date4toJulian("19800115"))));
    // A blank text given to STOD yields its own fixed key pattern, different from the blank date
    // field's pattern checked above.
    EXPR4* blankDay = parse("STOD('        ')");
    ASSERT_NE(blankDay, nullptr);
    ASSERT_EQ(expr4key(blankDay, &key), 8);
    EXPECT_EQ(std::string(key, 8), std::string("\x9C\x75\x00\x88\x3C\xE4\x37\x7E", 8));

    // Trimmed parts: the zero fill keys as blanks.
    EXPR4* name = parse("UPPER(TRIM(NAME))+DTOS(BORN)");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(expr4keyLen(name), 18);
    ASSERT_EQ(expr4key(name, &key), 18);
    EXPECT_EQ(std::string(key, 18), "SMITH19800115     ");
    // The key buffer is terminated with a zero byte right after the 18 key bytes.
    EXPECT_EQ(key[18], '\0');

    // Numbers key in the 12-byte decimal form.
    EXPR4* salary = parse("SALARY");
    ASSERT_NE(salary, nullptr);
    // Numeric keys are 12 bytes regardless of the field width of 8, and they match c4bcdFromDouble
    // for the same value.
    EXPECT_EQ(expr4keyLen(salary), 12);
    ASSERT_EQ(expr4key(salary, &key), 12);
    char expected[12];
    c4bcdFromDouble(expected, 1234.5);
    EXPECT_EQ(std::string(key, 12), std::string(expected, 12));
    EXPECT_EQ(std::string(key, 4), std::string("\x38\x15\x12\x34", 4));  // 52+4, 5 digits, "12345"
}

TEST(C4Bcd, OrderOfNumericKeys) {
    // The values are in ascending order. Each adjacent pair must compare less one way and greater
    // the other.
    const double values[] = {-1e300, -1234.5, -1, -0.001, 0, 1e-50, 0.001, 0.1, 1, 9.99, 10, 1e20, 1e300};
    char a[12], b[12];
    for (size_t i = 0; i + 1 < sizeof values / sizeof values[0]; ++i) {
        c4bcdFromDouble(a, values[i]);
        c4bcdFromDouble(b, values[i + 1]);
        EXPECT_LT(c4bcdCmp(a, b), 0) << values[i] << " < " << values[i + 1];
        EXPECT_GT(c4bcdCmp(b, a), 0);
    }
    char zero[12], negZero[12], nan[12];
    c4bcdFromDouble(zero, 0.0);
    c4bcdFromDouble(negZero, -0.0);
    c4bcdFromDouble(nan, std::nan(""));
    // Positive zero, negative zero and NaN all produce the same key bytes.
    EXPECT_EQ(std::memcmp(zero, negZero, 12), 0);
    EXPECT_EQ(std::memcmp(zero, nan, 12), 0);
    c4bcdFromDouble(a, 1e-60);  // below the smallest exponent
    EXPECT_EQ(std::memcmp(zero, a, 12), 0);
    // 0.1 + 0.2 differs from 0.3 as a double, yet both produce the same key. Text with leading
    // blanks keys like the equal double, and text that is not a number keys as zero.
    c4bcdFromDouble(a, 0.1 + 0.2);
    c4bcdFromDouble(b, 0.3);
    EXPECT_EQ(std::memcmp(a, b, 12), 0);
    c4bcdFromText(a, "  12.50", 7);
    c4bcdFromDouble(b, 12.5);
    EXPECT_EQ(std::memcmp(a, b, 12), 0);
    c4bcdFromText(a, "********", 8);
    EXPECT_EQ(std::memcmp(a, zero, 12), 0);
}

TEST_F(ExprTest, TrueDoubleAndAccessors) {
    EXPR4* e = parse("MARRIED");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(expr4true(e), 1);
    EXPR4* n = parse("NAME");
    ASSERT_NE(n, nullptr);
    // A non-logical expression makes expr4true return -1 and raise err4result on code.
    EXPECT_EQ(expr4true(n), -1);
    EXPECT_EQ(code.error, err4result);
    code.error = 0;
    EXPECT_EQ(expr4double(parse("SALARY")), 1234.5);
    EXPECT_EQ(expr4double(parse("SALARY * 2")), 2469.0);
    // expr4double converts a character result by its numeric value, gives a date as its day
    // number, and gives a logical as 0.0.
    EXPECT_EQ(expr4double(parse("'12.5'")), 12.5);
    EXPECT_EQ(expr4double(parse("BORN")), double(date4toJulian("19800115")));
    EXPECT_EQ(expr4double(parse("MARRIED")), 0.0);
    double v = 1;
    EXPECT_EQ(expr4doubleOut(parse("0 - 5"), &v), 0);  // a negative value is no failure
    EXPECT_EQ(v, -5.0);
    EXPR4* s = parse("UPPER(NAME)");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(expr4len(s), 10);
    EXPECT_EQ(expr4type(s), 'C');
    EXPECT_STREQ(expr4source(s), "UPPER(NAME)");
    EXPECT_STREQ(expr4source(nullptr), "");
    expr4free(nullptr);
    // A pending error stops every entry point.
    code.error = -70;
    char* r = nullptr;
    EXPECT_EQ(expr4eval(s, &r), -1);
    EXPECT_EQ(expr4parse(&people, "NAME"), nullptr);
    EXPECT_EQ(code.raised.back(), err4result);  // nothing new raised
    code.error = 0;
    // The sub-expression ending at a token runs alone.
    EXPR4* sum = parse("SALARY * 2 + 1");
    ASSERT_NE(sum, nullptr);
    // Tokens of "SALARY * 2 + 1" are SALARY, 2, *, 1, +. The part ending at token 2, the *,
    // evaluates 1234.5 × 2 = 2469.
    ASSERT_EQ(expr4evalPart(sum, 2, &r), 0);
    double part;
    std::memcpy(&part, r, 8);
    EXPECT_EQ(part, 2469.0);
}

TEST_F(ExprTest, LookupIgnoresCase) {
    // Arguments are the text, its length, a start row and an end row. With length -1 the operator
    // rows from 15 to 51 are matched against the start of the text, so "<>x" finds "<>" and "<x"
    // finds "<".
    EXPECT_EQ(expr4lookup("upper", 5, 52, 84), 57);
    EXPECT_EQ(expr4lookup("UPPERX", 6, 52, 84), -1);
    EXPECT_EQ(expr4lookup("<>x", -1, 15, 51), 31);
    EXPECT_EQ(expr4lookup("<x", -1, 15, 51), 44);
    EXPECT_EQ(expr4lookup("**2", -1, 15, 51), 48);
    EXPECT_EQ(expr4lookup(">=", -1, 15, 51), 35);
    EXPECT_EQ(expr4lookup(".and.", -1, 15, 51), 16);
    // An end row past the table's 85 rows still finds STR. Row 84, the last one, is PAGENO.
    EXPECT_EQ(expr4lookup("STR", 3, 52, 1000), 54);  // stops at the end row
    EXPECT_EQ(expr4rowCount(), 85);
    EXPECT_STREQ(expr4rowName(84), "PAGENO");
}


TEST_F(ExprTest, StrParameterRules) {
    EXPR4* e = parse("STR(SALARY, 5, 9)");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tokens.back().first, 3);
    // The width parameter sets the result length. Without it the length is 10, and a width of
    // 1000000000 is held to 255.
    EXPECT_EQ(expr4len(e), 5);
    EXPR4* one = parse("STR(SALARY)");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(expr4len(one), 10);
    EXPECT_EQ(one->tokens.back().first, 0);
    EXPR4* huge = parse("STR(SALARY, 1000000000)");
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(expr4len(huge), 255);
}





TEST_F(ExprTest, FieldsAndConstants) {
  Result r = run("NAME");
  EXPECT_EQ(r.type, 'C');
  EXPECT_EQ(r.bytes, "Alice     ");
  EXPECT_EQ(run("OK").logical(), 1);
  EXPECT_EQ(run("BORN").bytes, "19981225");
  EXPECT_EQ(run("BORN").type, 'D');
  EXPECT_EQ(run("QTY").bytes, "   12.50");
  EXPECT_EQ(run("QTY").type, 'N');
  EXPECT_EQ(run("1.5").number(), 1.5);
  EXPECT_EQ(run("'abc'").bytes, "abc");
  EXPECT_EQ(run("[a'b]").bytes, "a'b");
  EXPECT_EQ(run("\"q\"").bytes, "q");
  EXPECT_EQ(run(".TRUE.").logical(), 1);
  EXPECT_EQ(run(".t.").logical(), 1);
  EXPECT_EQ(run(".FALSE.").logical(), 0);
  EXPECT_EQ(run(".F.").logical(), 0);
  // X is the engine table's own alias, since the fixture creates it from the file x.
  EXPECT_EQ(run("x->name").bytes, "Alice     ") << "alias of the table itself";
  // exprMemoSize 6 makes every memo result 6 bytes: an empty memo gives six zeros, and "memo text"
  // is cut to "memo t".
  cb.exprMemoSize = 6;
  EXPECT_EQ(run("NOTE").bytes, std::string(6, '\0')) << "an empty memo";
  ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTE"), "memo text"), 0);
  ASSERT_EQ(d4go(d, 2), 0);
  ASSERT_EQ(d4go(d, 1), 0);
  EXPECT_EQ(run("NOTE").bytes, "memo t") << "cut to the memo length setting";
  EXPECT_EQ(run("NOTE+'!'").bytes, std::string("memo t!", 7));
  ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTE"), "ab"), 0);
  // "ab" in a 6-byte memo result carries 4 zero bytes of fill. The join moves them after the '!',
  // giving "ab!" then four zeros, 7 bytes in all.
  EXPECT_EQ(run("NOTE+'!'").bytes, std::string("ab!\0\0\0\0", 7)) << "fill moves to the end";
}

TEST_F(ExprTest, LogicalOperators) {
  EXPECT_EQ(run(".NOT. OK").logical(), 0);
  EXPECT_EQ(run(".NOT. NAME = 'Bob'").logical(), 1) << ".NOT. covers the comparison";
  EXPECT_EQ(run(".T. .OR. .F.").logical(), 1);
  EXPECT_EQ(run(".F. .or. .F.").logical(), 0);
  EXPECT_EQ(run(".T. .AND. .F.").logical(), 0);
  // On Alice, OK is true and QTY is 12.5, so all three operands hold and they share one .AND.
  // token, row 16.
  EXPECT_EQ(run("OK .AND. .T. .AND. QTY > 1").logical(), 1);
  EXPR4* e = expr4parse(d, "OK .AND. .T. .AND. QTY > 1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tokens.back().row, 16);
  EXPECT_EQ(e->tokens.back().paramCount, 3) << "one .AND. with three parameters";
  expr4free(e);
  EXPECT_EQ(run(".T. .OR. .F. .AND. .F.").logical(), 1) << ".AND. binds tighter";
}



TEST_F(ExprTest, Functions) {
  EXPECT_EQ(run("CHR(65)").bytes, "A");
  EXPECT_EQ(run("CHR(321)").bytes, "A") << "low 8 bits";
  EXPECT_EQ(run("CHR(0^-1)").bytes, std::string(1, '\0')) << "infinity is no code";
  EXPECT_EQ(run("DEL()").bytes, " ");
  EXPECT_EQ(run("STR(QTY,8,1)").bytes, "    12.5");
  EXPECT_EQ(run("STR(QTY)").bytes, "        12") << "a binary tie rounds to even";
  EXPECT_EQ(run("STR(1.5,5,9)").bytes, "1.500");
  EXPECT_EQ(run("STR(QTY,5,9)").bytes, "*****") << "12.500 does not fit 5 characters";
  EXPR4* e = expr4parse(d, "STR(QTY,5,9)");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tokens.back().first, 3);
  expr4free(e);
  // 10^300 × 10^300 overflows to infinity, which prints as asterisks in any width.
  EXPECT_EQ(run("STR(10^300*10^300,6)").bytes, "******");
  EXPECT_EQ(run("STR(10^300,12)").bytes, "************");
  EXPECT_EQ(run("SUBSTR(NAME,2,3)").bytes, "lic");
  EXPECT_EQ(run("SUBSTR(NAME,2)").bytes, "lice     ") << "two parameters: the rest";
  EXPECT_EQ(run("SUBSTR(NAME,40,3)").bytes, "");
  Result t = run("TIME()");
  ASSERT_EQ(t.bytes.size(), 8u);
  EXPECT_EQ(t.bytes[2], ':');
  EXPECT_EQ(t.bytes[5], ':');
  EXPECT_EQ(run("UPPER(NAME)").bytes, "ALICE     ");
  EXPECT_EQ(run("DTOS(BORN)").bytes, "19981225");
  EXPECT_EQ(run("DTOS(BORN+1)").bytes, "19981226");
  EXPECT_EQ(run("DTOC(BORN)").bytes, "12/25/98");
  // Adding 7 days to December 25, 1998 crosses into January 1, 1999, so DAY, MONTH and YEAR below
  // all change.
  EXPECT_EQ(run("DTOC(BORN+7)").bytes, "01/01/99");
  e = expr4parse(d, "DTOC(BORN,1)");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tokens.back().row, 58) << "DTOC with two parameters is DTOS";
  expr4free(e);
  EXPECT_EQ(run("TRIM(NAME)").bytes, std::string("Alice\0\0\0\0\0", 10));
  EXPECT_EQ(run("LTRIM('  ab')").bytes, std::string("ab\0\0", 4));
  EXPECT_EQ(run("LEFT(NAME,3)").bytes, "Ali");
  EXPECT_EQ(run("IIF(OK,'a','b')").bytes, "a");
  EXPECT_EQ(run("IIF(.F.,1,2)").number(), 2);
  // Both IIF branches are dates. The result is BORN + 1, read back as its day number.
  EXPECT_EQ(run("IIF(OK,BORN+1,BORN)").number(), julian("19981226"));
  EXPECT_EQ(run("IIF(OK,.F.,.T.)").logical(), 0);
  EXPECT_EQ(run("STOD('20000101')").number(), 2451545);
  EXPECT_EQ(run("CTOD('12/25/98')").number(), julian("19981225"));
  char today[9] = {0};
  date4today(today);
  EXPECT_EQ(run("DATE()").number(), julian(today));
  EXPECT_EQ(run("DAY(BORN)").number(), 25);
  EXPECT_EQ(run("DAY(BORN+7)").number(), 1);
  EXPECT_EQ(run("MONTH(BORN)").number(), 12);
  EXPECT_EQ(run("MONTH(BORN+7)").number(), 1);
  EXPECT_EQ(run("YEAR(BORN)").number(), 1998);
  EXPECT_EQ(run("YEAR(BORN+7)").number(), 1999);
  EXPECT_EQ(run("DELETED()").logical(), 0);
  EXPECT_EQ(run("RECCOUNT()").number(), 3);
  EXPECT_EQ(run("RECNO()").number(), 1);
  EXPECT_EQ(run("VAL('12.5')").number(), 12.5);
  // VAL of a text beyond the double range returns infinity.
  EXPECT_EQ(run("VAL('1e999')").number(), HUGE_VAL);
  EXPECT_EQ(run("PAGENO()").number(), 0);
  EXPECT_EQ(run("upper(name)").bytes, "ALICE     ") << "names in any case";
}


TEST_F(ExprTest, KeysAndFilters) {
  EXPR4* e = expr4parse(d, "PHONE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tokens.size(), 1u);
  EXPECT_EQ(e->tokens[0].row, 0);
  char* key;
  ASSERT_EQ(expr4key(e, &key), 25);
  // Alice's PHONE "0301" fills the 25-byte key, padded with 21 blanks.
  EXPECT_EQ(std::string(key, 25), "0301" + std::string(21, ' '));
  EXPECT_EQ(expr4keyLen(e), 25);
  expr4free(e);

  e = expr4parse(d, ".NOT.DELETED()");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->tokens.size(), 2u);
  EXPECT_EQ(e->tokens[0].row, 78);
  EXPECT_EQ(e->tokens[1].row, 14);
  EXPECT_EQ(expr4true(e), 1);
  // Record 3 is Carol, stored deleted in SetUp, so the filter turns false there.
  ASSERT_EQ(d4go(d, 3), 0);
  EXPECT_EQ(expr4true(e), 0) << "a deleted record fails the filter";
  expr4free(e);

  e = expr4parse(d, "EMPTY");
  ASSERT_NE(e, nullptr);
  // A blank engine date field keys to the same 8-byte pattern as the fixture's blank BORN.
  ASSERT_EQ(expr4key(e, &key), 8);
  EXPECT_EQ(std::string(key, 8), "\x7D\xC3\x94\x25\xAD\x49\xB2\x54");
  expr4free(e);
  e = expr4parse(d, "STOD('        ')");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(expr4key(e, &key), 8);
  EXPECT_EQ(std::string(key, 8), std::string("\x9C\x75\x00\x88\x3C\xE4\x37\x7E", 8));
  expr4free(e);
  e = expr4parse(d, "TRIM(NAME)");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(expr4key(e, &key), 10);
  // The table is still on Carol from d4go(d, 3). Her trimmed name's zero fill comes back as blanks
  // in the key.
  EXPECT_EQ(std::string(key, 10), "Carol     ") << "trimmed keys are blank-padded again";
  expr4free(e);

  e = expr4parse(d, "QTY");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(expr4keyLen(e), 12);
  ASSERT_EQ(expr4key(e, &key), 12);
  // 37.5: two digits before the point, three digits 3 7 5.
  EXPECT_EQ(std::string(key, 12), std::string("\x36\x0D\x37\x50\0\0\0\0\0\0\0\0", 12));
  // expr4doubleOut returns 0 for success and writes the value through the pointer, whatever its
  // sign.
  EXPECT_EQ(expr4double(e), 37.5);
  double v = 0;
  EXPECT_EQ(expr4doubleOut(e, &v), 0);
  expr4free(e);
  e = expr4parse(d, "0-QTY");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(expr4key(e, &key), 12);
  EXPECT_EQ(static_cast<unsigned char>(key[1]), 0x8Du) << "sign bit set";
  EXPECT_EQ(expr4doubleOut(e, &v), 0) << "a negative value is no failure";
  EXPECT_EQ(v, -37.5);
  expr4free(e);

  e = expr4parse(d, "NAME");
  // NAME is not logical, so expr4true fails, sets err4result on cb and reports the message text.
  // error4set then clears the code for the rest of the test.
  EXPECT_EQ(expr4true(e), -1);
  EXPECT_EQ(cb.errorCode, err4result);
  EXPECT_NE(reports().back().text.find("Expecting logical result."), std::string::npos);
  error4set(&cb, 0);
  expr4free(e);
}

TEST(NumericKey, DigitsExponentAndLimits) {
  char k[12];
  c4bcdFromText(k, "  0.001", 7);
  EXPECT_EQ(std::string(k, 3), "\x32\x05\x10") << "52 - 2 zeros, one digit";
  c4bcdFromText(k, "   0", 4);
  EXPECT_EQ(static_cast<unsigned char>(k[1]), 1u) << "zero has no digits";
  c4bcdFromText(k, "****", 4);
  EXPECT_EQ(static_cast<unsigned char>(k[1]), 1u) << "garbage keys as zero";
  char a[12], b[12];
  c4bcdFromDouble(a, 0.1 + 0.2);
  c4bcdFromText(b, "0.3", 3);
  EXPECT_EQ(std::string(a, 12), std::string(b, 12));
  c4bcdFromDouble(a, 1e-60);
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 1u) << "tiny values key as zero";
  c4bcdFromDouble(a, std::nan(""));
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 1u);
  c4bcdFromDouble(a, -0.0);
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 1u);
  c4bcdFromDouble(a, 1e300);
  // 1e300 lies beyond the key range and is held to the largest first byte, 255.
  EXPECT_EQ(static_cast<unsigned char>(a[0]), 255u) << "clamped to the largest key";
  c4bcdFromText(a, "99999999999999999999999", 23);
  // 23 nines round up to a 1 followed by 23 zeros, so the first byte grows to 52 + 24.
  EXPECT_EQ(static_cast<unsigned char>(a[0]), 52u + 24) << "rounding carries into a new digit";
  EXPECT_EQ(static_cast<unsigned char>(a[1]), (1u << 2) | 1u);
}





TEST_F(ExprTest, Comparisons) {
    // Texts compare over the shorter length; > and < decide ties by length.
    struct Case {
        On on;
        const char* text;
        int want;
    } const cases[] = {
        {On::fixture, "'AB' = 'ABC'", 1},
        {On::fixture, "'AB' < 'ABC'", 1},
        {On::fixture, "'AB' >= 'ABC'", 1},
        {On::fixture, "'AB' > 'ABC'", 0},
        {On::fixture, "'ABC' > 'AB'", 1},
        {On::fixture, "'ABC' <= 'AB'", 1},
        {On::fixture, "'ABC' < 'AB'", 0},
        {On::fixture, "'AB' # 'AC'", 1},
        {On::fixture, "'AB' <> 'AB'", 0},
        {On::fixture, "'\xC4' > 'Z'", 1}, // bytes compare unsigned
        {On::fixture, "MARRIED = .T.", 1},
        {On::fixture, "MARRIED # .F.", 1},
        {On::fixture, "1 = 1.0", 1},
        {On::fixture, "1 # 2", 1},
        {On::fixture, "2 >= 2", 1},
        {On::fixture, "2 <= 1", 0},
        {On::fixture, "2 > 1", 1},
        {On::fixture, "2 < 1", 0},
        {On::fixture, "SALARY > 1000", 1},
        {On::fixture, "BORN = STOD('19800115')", 1},
        {On::fixture, "BORN # STOD('19800115')", 0},
        {On::fixture, "BORN >= STOD('19800115')", 1},
        {On::fixture, "BORN <= STOD('19800114')", 0},
        {On::fixture, "BORN > STOD('19800114')", 1},
        {On::fixture, "BORN < STOD('19800114')", 0},
        {On::fixture, "'mit' $ NAME", 1},
        {On::fixture, "NAME $ 'mit'", 0},
        {On::fixture, "'' $ 'x'", 1},
        {On::table, "NAME='Alice'", 1},
        {On::table, "OK=.T.", 1},
        {On::table, "QTY=12.5", 1},
        {On::table, "BORN=STOD('19981225')", 1},
        {On::table, "NAME#'Bob'", 1},
        {On::table, "NAME<>'Alice'", 0},
        {On::table, "QTY#12.5", 0},
        {On::table, "BORN<>BORN", 0},
        {On::table, "OK#.F.", 1},
        {On::table, "NAME>='Alice'", 1},
        {On::table, "QTY>=12.5", 1},
        {On::table, "BORN>=BORN+1", 0},
        {On::table, "NAME<='B'", 1},
        {On::table, "QTY<=1", 0},
        {On::table, "BORN<=BORN", 1},
        {On::table, "'ABC'>'AB'", 1},
        {On::table, "'AB'>'AB'", 0},
        {On::table, "QTY>12", 1},
        {On::table, "BORN+1>BORN", 1},
        {On::table, "QTY<12", 0},
        {On::table, "BORN<BORN+1", 1},
        // Equal prefixes: only the strict comparisons look at the lengths.
        {On::table, "'AB'<'ABC'", 1},
        {On::table, "'AB'>='ABC'", 1},
        {On::table, "'AB'='ABC'", 1},
        {On::table, "'li'$NAME", 1},
        {On::table, "'Alice     x'$NAME", 0},
    };
    // SCOPED_TRACE tags every failure with the side and the text. Each engine-side case must also
    // come back as type 'L'.
    for (const Case& r : cases) {
        SCOPED_TRACE(testing::Message() << onName(r.on) << ": " << r.text);
        if (r.on == On::fixture) {
            EXPECT_EQ(logical(r.text), r.want);
        } else {
            const Result got = run(r.text);
            EXPECT_EQ(got.type, 'L');
            EXPECT_EQ(got.logical(), r.want);
        }
    }
}

TEST_F(ExprTest, Arithmetic) {
    // The engine table stands on Alice: QTY 12.50, born 1998-12-25, EMPTY a blank date.
    const double inf = HUGE_VAL;
    // Each case gives the side, the text, the type letter ('n' number, 'd' day number) and the
    // value. Precedence makes "1 + 2 * 3 ^ 2" equal 1 + 2 × 9 = 19. Dividing by zero gives 0, and
    // 0 ^ -1 gives infinity.
    struct Case {
        On on;
        const char* text;
        char type;
        double want;
    } const cases[] = {
        {On::fixture, "2 ^ 10", 'n', 1024.0},
        {On::fixture, "2 ** 3", 'n', 8.0},
        {On::fixture, "3 * 4", 'n', 12.0},
        {On::fixture, "7 / 2", 'n', 3.5},
        {On::fixture, "7 / 0", 'n', 0.0},
        {On::fixture, "1 + 2 * 3 ^ 2", 'n', 19.0},
        {On::fixture, "(1 + 2) * 3", 'n', 9.0},
        {On::fixture, "0 ^ -1", 'n', inf},
        {On::table, "QTY+1", 'n', 13.5},
        {On::table, "BORN+1", 'd', julian("19981226")},
        {On::table, "1+BORN", 'd', julian("19981226")},
        {On::table, "EMPTY+1", 'd', 0}, // a blank date stays blank
        {On::table, "1+EMPTY", 'd', 0},
        {On::table, "QTY-2", 'n', 10.5},
        {On::table, "BORN-STOD('19981220')", 'n', 5},
        {On::table, "BORN-5", 'd', julian("19981220")},
        {On::table, "2^10", 'n', 1024},
        {On::table, "2**3", 'n', 8},
        {On::table, "QTY*2", 'n', 25},
        {On::table, "QTY/4", 'n', 3.125},
        {On::table, "1/0", 'n', 0}, // division by zero gives 0
        {On::table, "2+3*4", 'n', 14},
        {On::table, "(2+3)*4", 'n', 20},
        {On::table, "2*3^2", 'n', 18},
    };
    for (const Case& r : cases) {
        SCOPED_TRACE(testing::Message() << onName(r.on) << ": " << r.text);
        if (r.on == On::fixture) {
            EXPECT_EQ(number(r.text, r.type), r.want);
        } else {
            const Result got = run(r.text);
            EXPECT_EQ(got.type, r.type);
            EXPECT_EQ(got.number(), r.want);
        }
    }
    // Texts: + joins, - moves the first operand's trailing blanks to the end.
    struct TextCase {
        const char* text;
        std::string want;
    } const texts[] = {
        {"NAME+PHONE", "Alice     0301" + std::string(21, ' ')},
        {"TRIM(NAME)+'x'", std::string("Alicex\0\0\0\0\0", 11)},
        {"NAME-'x'", "Alicex     "},
    };
    // NAME-'x' moves Alice's 5 trailing blanks after the x, which gives "Alicex" followed by 5
    // blanks.
    for (const TextCase& r : texts) EXPECT_EQ(run(r.text).bytes, r.want) << r.text;
}

TEST_F(ExprTest, NamedCalculations) {
    {
        SCOPED_TRACE(onName(On::fixture));
        EXPR4* base = expr4parse(&people, "SALARY");
        ASSERT_NE(base, nullptr);
        // Calculation names are stored so that lookup ignores case. Lookup compares only the given
        // length, so "PAYX" with length 3 finds PAY, while "PA" with length 2 finds nothing.
        CALC4* calc = calc4create(&code, base, "pay");
        ASSERT_NE(calc, nullptr);
        EXPECT_EQ(expr4type(base), 'n');  // numeric text switched to a number
        EXPECT_EQ(calc4lookup(&code, "PAY", 3), calc);
        EXPECT_EQ(calc4lookup(&code, "PAYX", 3), calc);
        EXPECT_EQ(calc4lookup(&code, "PA", 2), nullptr);
        EXPECT_EQ(number("PAY() * 2"), 2469.0);
        EXPR4* label = expr4parse(&people, "UPPER(TRIM(NAME))");
        ASSERT_NE(label, nullptr);
        ASSERT_NE(calc4create(&code, label, "LABEL"), nullptr);
        // LABEL() gives "SMITH" followed by 5 zero bytes. Joined with CITY, the fill moves to the
        // end: SMITH, then Berlin plus 9 blanks, then 5 zeros, for 25 bytes.
        EXPECT_EQ(text("LABEL() + CITY"), std::string("SMITHBerlin") + std::string(9, ' ') + std::string(5, '\0'));
        EXPECT_EQ(text("CITY + LABEL()"), std::string("Berlin         SMITH") + std::string(5, '\0'));
        // A calculation deleted while an expression still calls it keeps working for that one.
        EXPR4* user = parse("PAY() + 1");
        ASSERT_NE(user, nullptr);
        // After the deletion the name is gone from lookup, but user, compiled earlier, still
        // evaluates it: 1234.5 + 1 = 1235.5. A new compile of PAY() fails with
        // err4unrecognizedFunction.
        calc4delete(&code, calc);
        EXPECT_EQ(calc4lookup(&code, "PAY", 3), nullptr);
        char* r = nullptr;
        ASSERT_EQ(expr4eval(user, &r), 8);
        double v;
        std::memcpy(&v, r, 8);
        EXPECT_EQ(v, 1235.5);
        EXPECT_EQ(error("PAY()"), err4unrecognizedFunction);
    }
    {
        SCOPED_TRACE(onName(On::table));
        EXPR4* twice = expr4parse(d, "QTY*2");
        ASSERT_NE(twice, nullptr);
        CALC4* calc = calc4create(&cb, twice, "twice");
        ASSERT_NE(calc, nullptr);
        // A length of -1 makes lookup take the whole name.
        EXPECT_EQ(calc4lookup(&cb, "TWICE", -1), calc);
        EXPECT_EQ(run("TWICE()+1").number(), 26);
        EXPR4* qty = expr4parse(d, "QTY");
        CALC4* asNumber = calc4create(&cb, qty, "Q");
        ASSERT_NE(asNumber, nullptr);
        EXPECT_EQ(qty->type, 'n') << "a numeric field text becomes a number";
        // Q() is 12.5 and TWICE() is 25, so their product is 312.5.
        EXPECT_EQ(run("Q()*TWICE()").number(), 12.5 * 25);

        EXPR4* user = expr4parse(d, "TWICE()");
        ASSERT_NE(user, nullptr);
        calc4delete(calc);
        EXPECT_EQ(calc4lookup(&cb, "TWICE", -1), nullptr);
        char* out;
        ASSERT_EQ(expr4eval(user, &out), 8) << "a deleted calculation lives while it is used";
        double v;
        std::memcpy(&v, out, 8);
        EXPECT_EQ(v, 25);
        expr4free(user);
        EXPECT_EQ(failure("TWICE()"), err4unrecognizedFunction);
        // Removes Q and any other calculation still registered on cb, so none outlives this test.
        calc4deleteAll(&cb);
    }
}

TEST_F(ExprTest, ReplaceName) {
    {
        SCOPED_TRACE(onName(On::fixture));
        EXPR4* e = expr4parse(&people, "NAME + CITY + NAMEX");
        // NAMEX is not taken as NAME followed by more text, so the whole text fails to compile.
        // code.error is cleared afterwards.
        ASSERT_EQ(e, nullptr);  // NAMEX is no field
        code.error = 0;
        e = expr4parse(&people, "UPPER(NAME) + CITY");
        ASSERT_NE(e, nullptr);
        // PHONE does not occur in the expression, so nothing is replaced and the call returns 1.
        // The next call matches "name" in any case, recompiles the text, and returns 0. The new
        // length is 25 + 15 = 40.
        EXPECT_EQ(expr4replaceName(&e, "PHONE", "CITY"), 1);
        EXPECT_EQ(expr4replaceName(&e, "name", "PHONE"), 0);
        EXPECT_STREQ(expr4source(e), "UPPER(PHONE) + CITY");
        EXPECT_EQ(expr4len(e), 40);
        // The replacement NOPE does not compile, so the call returns -1 and e keeps its old
        // source.
        EXPECT_EQ(expr4replaceName(&e, "CITY", "NOPE"), -1);  // kept as it was
        EXPECT_STREQ(expr4source(e), "UPPER(PHONE) + CITY");
        code.error = 0;
        expr4free(e);
    }
    {
        SCOPED_TRACE(onName(On::table));
        EXPR4* e = expr4parse(d, "NAME+NAMES+NAME");
        EXPECT_EQ(e, nullptr);
        error4set(&cb, 0);
        e = expr4parse(d, "name+PHONE");
        ASSERT_NE(e, nullptr);
        // QTYX is absent from the text, so the call returns 1. A name can also be replaced by a
        // whole expression, here UPPER(NAME), which gives 10 + 25 = 35 bytes.
        EXPECT_EQ(expr4replaceName(&e, "QTYX", "x"), 1);
        EXPECT_EQ(expr4replaceName(&e, "NAME", "UPPER(NAME)"), 0);
        EXPECT_STREQ(expr4source(e), "UPPER(NAME)+PHONE");
        char* out;
        ASSERT_EQ(expr4eval(e, &out), 35);
        EXPECT_EQ(std::string(out, 5), "ALICE");
        expr4free(e);
        EXPECT_STREQ(expr4source(nullptr), "");
    }
}

// Every compilation error, each with its code and nothing compiled.
TEST_F(ExprTest, CompileErrors) {
    struct Case {
        On on;
        std::string text;
        int code;
    } const cases[] = {
        {On::fixture, "UPPER(NAME CITY)", err4commaOrBracket},
        {On::fixture, "NAME +", err4incomplete},
        {On::fixture, "", err4incomplete},
        {On::fixture, "X->NAME", err4dataName},
        {On::fixture, "IIF(MARRIED, 'a', 'bc')", err4iifLength},
        {On::fixture, "STR(SALARY, 1 + 1)", err4constantParms},
        {On::fixture, "SUBSTR(NAME, SALARY, 2)", err4constantParms},
        {On::fixture, "UPPER(NAME, CITY)", err4parmCount},
        {On::fixture, "SUBSTR(NAME)", err4parmCount},
        {On::fixture, "DELETED(1)", err4parmCount},
        {On::fixture, "(NAME", err4rightBracket},
        {On::fixture, "UPPER(NAME", err4rightBracket},
        {On::fixture, "NAME + 1", err4typeSub},
        {On::fixture, "DTOS(NAME)", err4typeSub},
        {On::fixture, "NOSUCH(1)", err4unrecognizedFunction},
        {On::fixture, "NAME ? CITY", err4unrecognizedOperator},
        {On::fixture, "-SALARY", err4unrecognizedValue},
        {On::fixture, "ABCDEFGHIJK", err4unrecognizedValue}, // 11 characters
        {On::fixture, "?", err4unrecognizedValue},
        {On::fixture, "'abc", err4unterminated},
        {On::fixture, "[abc", err4unterminated},
        {On::fixture, "NOSUCHFLD", -210}, // the table's own error
        {On::table, "'abc", err4unterminated},
        {On::table, "-NAME", err4unrecognizedValue},
        {On::table, "NAMEISTOOLONG", err4unrecognizedValue},
        {On::table, "NOSUCH", err4fieldName},
        {On::table, "NAME ! 'x'", err4unrecognizedOperator},
        {On::table, "UPPER(NAME", err4rightBracket},
        {On::table, "(NAME", err4rightBracket},
        {On::table, "NOPE(1)", err4unrecognizedFunction},
        {On::table, "UPPER(NAME,NAME)", err4parmCount},
        {On::table, "STR(QTY,NAME)", err4constantParms},
        {On::table, "IIF(OK,'a','bb')", err4iifLength},
        {On::table, "NAME+1", err4typeSub},
        {On::table, "Y->NAME", err4dataName},
        {On::table, "", err4incomplete}, // a value missing at the end
        {On::table, "1e300", err4fieldName}, // no exponents: read as a name
    };
    // Each side reports its error its own way: error() reads code.error on the fixture, and
    // failure() reads cb on the engine.
    for (const Case& r : cases) {
        SCOPED_TRACE(testing::Message() << onName(r.on) << ": " << r.text.substr(0, 40));
        EXPECT_EQ(r.on == On::fixture ? error(r.text) : failure(r.text.c_str()), r.code);
    }
    // Twenty-one values chained with .AND. exceed what compilation holds at once and fail with
    // err4overflow. A 600-character constant fails with err4memory.
    std::string chain21 = ".T.";
    for (int i = 0; i < 20; ++i) chain21 += " .AND. .T.";
    EXPECT_EQ(error(chain21), err4overflow);
    EXPECT_EQ(error("'" + std::string(600, 'x') + "'"), err4memory);
    // Twenty values at once fit, twenty-one do not.
    std::string twenty = ".T.";
    for (int i = 0; i < 19; ++i) twenty += " .AND. .T.";
    EXPECT_NE(parse(twenty), nullptr);
    // Deep nesting ends in an error, not a deep recursion.
    EXPECT_EQ(error(std::string(5000, '(') + "1" + std::string(5000, ')')), err4memory);
    EXPECT_EQ(error(std::string(5000, ' ') + [] {
                  std::string s;
                  for (int i = 0; i < 2000; ++i) s += ".NOT.";
                  return s;
              }() + ".T."),
              err4memory);
    // With the switch off nothing is raised and compilation still fails.
    code.exprErrorOn = false;
    const size_t before = code.raised.size();
    EXPECT_EQ(expr4parse(&people, "NAME +"), nullptr);
    EXPECT_EQ(code.raised.size(), before);
    EXPECT_EQ(code.error, 0);
    // The engine side keeps the same limit of 21 values, and 100000 nested .NOT. fail with
    // err4memory rather than recursing.
    std::string deep = ".T.";
    for (int i = 0; i < 20; ++i) deep += " .AND. .T.";
    EXPECT_EQ(failure(deep.c_str()), err4overflow) << "21 values";
    std::string nots;
    for (int i = 0; i < 100000; ++i) nots += ".NOT.";
    EXPECT_EQ(failure((nots + "OK").c_str()), err4memory) << "bounded, not a deep recursion";
    // A wide expression is still accepted: NAME plus 2000 UPPER calls over six names each gives 10
    // + 2000 × 60 bytes.
    std::string longSum = "NAME";
    for (int i = 0; i < 2000; ++i) longSum += "+UPPER(NAME+NAME+NAME+NAME+NAME+NAME)";
    EXPR4* wide = expr4parse(d, longSum.c_str());
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(expr4len(wide), 10 + 2000 * 60);
    expr4free(wide);
    std::string big = "'" + std::string(600, 'x') + "'";
    EXPECT_EQ(failure(big.c_str()), err4memory);
    size_t boxes = reports().size();
    // With exprError 0, the failed parse leaves no error code, so failure() returns 0, which is
    // what err4memory - err4memory works out to. The report count also stays the same.
    cb.exprError = 0;
    EXPECT_EQ(failure("'abc"), err4memory - err4memory) << "no error raised when switched off";
    EXPECT_EQ(reports().size(), boxes);
    cb.exprError = 1;
    // A pending read error on cb makes even a valid text fail to compile. It is cleared
    // afterwards.
    error4set(&cb, err4read);
    EXPECT_EQ(expr4parse(d, "NAME"), nullptr);
    error4set(&cb, 0);
}

TEST_F(ExprTest, EvaluationAllocatesNothing) {
    // Neither the engine's allocator nor the heap is asked while records are evaluated.
    struct Case {
        On on;
        std::vector<const char*> texts;
    } const cases[] = {
        {On::fixture,
         {"UPPER(TRIM(NAME))+DTOS(BORN)", "STR(SALARY * 2, 12, 3)", "DTOC(BORN + 30)",
          "IIF(MARRIED, CITY, NAME + '     ')", "LTRIM(SUBSTR(CITY, 2, 4)) - NAME",
          ".NOT.DELETED() .AND. 'mi' $ NAME", "NOTES", "VAL(STR(SALARY)) / 3", "CTOD('12/25/98') - BORN",
          "SALARY", "BORN"}},
        {On::table,
         {"UPPER(TRIM(NAME))+DTOS(BORN)+STR(QTY*2,9,2)+DTOC(BORN+1)",
          ".NOT.DELETED() .AND. QTY > 1 .AND. 'li'$NAME"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(onName(c.on));
        std::vector<EXPR4*> exprs;
        for (const char* t : c.texts) {
            exprs.push_back(c.on == On::fixture ? parse(t) : expr4parse(d, t));
            ASSERT_NE(exprs.back(), nullptr) << t;
        }
        for (int rec = 1; rec <= 3; ++rec) {
            if (c.on == On::fixture) {
                people.go(rec);
            } else {
                ASSERT_EQ(d4go(d, rec), 0);
            }
            char* r = nullptr;
            long failed = 0;
            // The counters are reset and switched on only around the evaluation calls. Allocations
            // the test itself makes outside that window, such as vectors and strings, are never
            // counted.
            const uint64_t engineBefore = u4allocCount();
            allocations = 0;
            countAllocations = true;
            for (EXPR4* e : exprs) {
                // Each comparison adds 1 when a call fails. expr4true is called only for logical
                // results, since other types make it fail.
                failed += expr4eval(e, &r) < 0;
                failed += expr4key(e, &r) < 0;
                if (expr4type(e) == 'L') failed += expr4true(e) < 0;
            }
            countAllocations = false;
            EXPECT_EQ(failed, 0) << "record " << rec;
            EXPECT_EQ(allocations.load(), 0) << "record " << rec;
            EXPECT_EQ(u4allocCount(), engineBefore) << "record " << rec;
        }
        // Fixture-side expressions belong to owned and are freed by the destructor. Only the
        // engine-side ones are freed here.
        if (c.on == On::table)
            for (EXPR4* e : exprs) expr4free(e);
    }
}

// Random texts from expression fragments: every compilation ends in a program or an error,
// and every program runs on each record, under the sanitizers.
TEST_F(ExprTest, BoundedParserFuzz) {
    struct Case {
        On on;
        std::vector<const char*> fragments;
        unsigned seed;
        int rounds;
        int maxFragments;
        bool scrambleEveryFifth;  // one byte of every fifth text replaced at random
        long minCompiled;         // the fuzz reaches the evaluator, not only the errors
    } const cases[] = {
        {On::fixture,
         {"NAME", "BORN", "SALARY", "MARRIED", "NOTES", "CITY", "PHONE", "PEOPLE->NAME",
          "(", ")", ",", "+", "-", "*", "/", "^", "**", "=", "#", "<>", "<", ">", "<=",
          ">=", "$", ".AND.", ".OR.", ".NOT.", ".T.", ".F.", "'ab'", "\"x", "[q]", "1",
          "0", "-1", "1e308", "10^400", "2^-2000", "3.", ".5", "CHR(", "DEL(", "STR(", "SUBSTR(", "TIME(",
          "UPPER(", "DTOS(", "DTOC(", "TRIM(", "LTRIM(", "LEFT(", "IIF(", "STOD(", "CTOD(",
          "DATE(", "DAY(", "MONTH(", "YEAR(", "DELETED(", "RECCOUNT(", "RECNO(", "VAL(",
          "PAGENO(", " ", "->", "\x01", "\xff", "'", "]"},
         20261208, 30000, 14, false, 500},
        {On::table,
         {"NAME", "QTY", "BORN", "OK", "EMPTY", "PHONE", "(", ")", ",", "+", "-", "*",
          "/", "^", "=", "<", ">", "<=", ">=", "<>", "#", "$", ".AND.", ".OR.",
          ".NOT.", ".T.", ".F.", "'ab'", "\"", "[x]", "1", "0", "-1", "1.5", "9e9",
          "UPPER(", "TRIM(", "LTRIM(", "SUBSTR(", "STR(", "IIF(", "DTOS(", "DTOC(",
          "CTOD(", "STOD(", "VAL(", "CHR(", "LEFT(", "DAY(", "MONTH(", "YEAR(",
          "RECNO()", "RECCOUNT()", "DELETED()", "DEL()", "DATE()", "TIME()", " ",
          "->", "X->", "'", "..", "**"},
         12345, 20000, 12, true, 100},
    };
    // Error reporting is switched off on both sides, so thousands of failing compiles raise
    // nothing. Errors are also cleared before each round, so none is pending at the next compile.
    code.exprErrorOn = false;
    cb.exprError = 0;
    cb.fieldNameError = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(onName(c.on));
        // A fixed seed makes every run build the same texts.
        std::mt19937 rng(c.seed);
        std::uniform_int_distribution<size_t> pick(0, c.fragments.size() - 1);
        std::uniform_int_distribution<int> count(1, c.maxFragments);
        long compiled = 0;
        for (int round = 0; round < c.rounds; ++round) {
            std::string t;
            for (int k = count(rng); k > 0; --k) t += c.fragments[pick(rng)];
            // Every fragment has at least one character and count starts at 1, so t is never empty
            // and the modulo is well defined. Rounds 0, 5, 10 and so on each get one byte
            // replaced.
            if (c.scrambleEveryFifth && round % 5 == 0) t[rng() % t.size()] = static_cast<char>(rng() % 256);
            code.error = 0;
            error4set(&cb, 0);
            EXPR4* e = c.on == On::fixture ? expr4parse(&people, t.c_str()) : expr4parse(d, t.c_str());
            if (e == nullptr) continue;
            ++compiled;
            for (int rec = 1; rec <= 3; ++rec) {
                if (c.on == On::fixture) {
                    people.go(rec);
                } else {
                    ASSERT_EQ(d4go(d, rec), 0) << t;
                }
                char* r = nullptr;
                // Every compiled program must evaluate, and produce a key, on each of the three
                // records without failing.
                ASSERT_GE(expr4eval(e, &r), 0) << t;
                if (expr4type(e) == 'L') {
                    ASSERT_GE(expr4true(e), 0) << t;
                }
                ASSERT_GE(expr4key(e, &r), 0) << t;
                (void)expr4double(e);
            }
            expr4free(e);
        }
        // Requiring more than minCompiled successful compiles shows that the fuzz reached
        // evaluation and did not only exercise the error paths.
        EXPECT_GT(compiled, c.minCompiled);
    }
}

}  // namespace
