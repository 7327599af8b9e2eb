// Expressions and field strings over real tables.
#include <cstring>
#include <string>

#include "tests/xbase/test_util.h"
#include "xbase/expression_tables.h"
#include "xbase/memo.h"
#include "xbase/string_classes.h"

namespace {

// Fixture that creates real tables through the engine record cb and fills every field of a record,
// including a memo, so expressions compiled against a table read actual record data.
class Expr4DataTest : public xbtest::EngineTest {
protected:
    // The field list ends with a null-name entry. Setting exclusive on cb stays in effect for
    // every later create or open made through this fixture. A failed create is recorded as a
    // non-fatal failure and returns null, so each caller still checks the pointer with ASSERT_NE.
    DATA4* create(const char* name) {
        static const FIELD4INFO fields[] = {{"NAME", 'C', 10, 0}, {"BORN", 'D', 8, 0},  {"REJECT", 'N', 11, 0},
                                            {"PRIVMSG", 'L', 1, 0}, {"NOTES", 'M', 10, 0}, {nullptr, 0, 0, 0}};
        cb.exclusive = 1;
        DATA4* d = d4create(&cb, dir.file(name).c_str(), fields, nullptr);
        EXPECT_NE(d, nullptr);
        return d;
    }
    // d4blank clears the record buffer first, so no value from the previous append carries over
    // into the new record. Every value goes in as text: dates as CCYYMMDD, or blanks for an empty
    // date, and the logical as one character. The memo is assigned before d4append, and a failing
    // ASSERT on either step returns early from this void helper.
    void append(DATA4* d, const char* name, const char* born, const char* reject, const char* flag,
                const char* notes) {
        d4blank(d);
        f4assign(d4fieldByName(d, "NAME"), name);
        f4assign(d4fieldByName(d, "BORN"), born);
        f4assign(d4fieldByName(d, "REJECT"), reject);
        f4assign(d4fieldByName(d, "PRIVMSG"), flag);
        ASSERT_EQ(f4memoAssign(d4fieldByName(d, "NOTES"), notes), 0);
        ASSERT_EQ(d4append(d), 0);
    }
    // Builds the string from the returned length rather than from a terminator, so zero bytes
    // inside the result, such as memo fill, are kept. A negative length becomes the marker
    // "<fail>", which no expected value in these tests matches.
    std::string eval(EXPR4* e) {
        char* r = nullptr;
        const int len = expr4eval(e, &r);
        return len < 0 ? "<fail>" : std::string(r, size_t(len));
    }
};

TEST_F(Expr4DataTest, KeysFiltersAndMemosOverATable) {
    DATA4* d = create("calls.dbf");
    ASSERT_NE(d, nullptr);
    append(d, "Smith", "19800115", "4294967295", "T", "first note");
    append(d, "jones", "        ", "1", "F", "");
    // exprMemoSize fixes the memo result at 8 bytes. "first note" is cut to "first no", and an
    // empty memo gives 8 zero bytes.
    cb.exprMemoSize = 8;
    EXPR4* key = expr4parseData(d, "UPPER(TRIM(NAME))+DTOS(BORN)");
    EXPR4* memo = expr4parseData(d, "NOTES");
    EXPR4* filter = expr4parseData(d, ".NOT.DELETED() .AND. PRIVMSG");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(memo, nullptr);
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(d4go(d, 1), 0);
    char* k = nullptr;
    // Worked key: TRIM leaves Smith's fill as zeros, and the key turns that fill into blanks after
    // DTOS. SMITH (5) plus 19800115 (8) plus 5 blanks makes 18 bytes. Record 2 has a blank date,
    // so its key is JONES followed by 13 blanks.
    ASSERT_EQ(expr4key(key, &k), 18);
    EXPECT_EQ(std::string(k, 18), "SMITH19800115     ");
    EXPECT_EQ(eval(memo), "first no");
    EXPECT_EQ(expr4true(filter), 1);
    ASSERT_EQ(d4go(d, 2), 0);
    ASSERT_EQ(expr4key(key, &k), 18);
    EXPECT_EQ(std::string(k, 18), "JONES             ");
    EXPECT_EQ(eval(memo), std::string(8, '\0'));
    EXPECT_EQ(expr4true(filter), 0);
    // d4delete marks record 2, which is current. Back on record 1, the filter is true again, so
    // the mark applied only to record 2.
    d4delete(d);
    ASSERT_EQ(d4go(d, 1), 0);
    EXPECT_EQ(expr4true(filter), 1);
    // Unknown names raise the table's own error.
    EXPECT_EQ(expr4parseData(d, "NOSUCH"), nullptr);
    EXPECT_EQ(cb.errorCode, err4fieldName);
    // With fieldNameError cleared, an unknown name still fails to compile, but no error code is
    // left on cb.
    cb.errorCode = 0;
    cb.fieldNameError = 0;
    EXPECT_EQ(expr4parseData(d, "NOSUCH"), nullptr);
    EXPECT_EQ(cb.errorCode, 0);
    expr4free(key);
    expr4free(memo);
    expr4free(filter);
}

TEST_F(Expr4DataTest, OtherTablesByAlias) {
    DATA4* a = create("first.dbf");
    DATA4* b = create("second.dbf");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    append(a, "Alpha", "20000101", "0", "F", "");
    append(b, "Beta", "20000102", "0", "F", "");
    ASSERT_EQ(d4go(a, 1), 0);
    ASSERT_EQ(d4go(b, 1), 0);
    // The upper-case alias SECOND finds the table created from second.dbf. Both NAME fields are 10
    // wide, so the result is 20 bytes with each name blank-padded.
    EXPR4* e = expr4parseData(a, "NAME + SECOND->NAME");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(eval(e), "Alpha     Beta      ");
    expr4free(e);
    // No open table is named THIRD, so compilation fails with err4dataName.
    EXPECT_EQ(expr4parseData(a, "THIRD->NAME"), nullptr);
    EXPECT_EQ(cb.errorCode, err4dataName);
}

// A result stays where expr4eval put it until the next evaluation, whatever is compiled
// in between; and releasing the engine record releases what its expressions used.
TEST_F(Expr4DataTest, ResultOutlivesALaterCompileAndReleaseFreesTheWorkAreas) {
    DATA4* d = create("stable.dbf");
    ASSERT_NE(d, nullptr);
    append(d, "Smith", "19800115", "7", "t", "");
    ASSERT_EQ(d4go(d, 1), 0);
    // Before any compile, the shared work and key buffers on cb have no capacity, so the growth
    // checked below comes from these parses.
    EXPECT_EQ(expr4code(&cb)->work.capacity(), 0u) << "nothing compiled yet";
    EXPECT_EQ(expr4code(&cb)->key.capacity(), 0u);
    EXPR4* a = expr4parse(d, "NAME");
    ASSERT_NE(a, nullptr);
    char* r = nullptr;
    ASSERT_EQ(expr4eval(a, &r), 10);
    std::string longer = "NAME";
    // The expression is NAME joined 41 times, so its result is 41 × 10 = 410 bytes. The work
    // buffer must grow for it, yet r, taken from the first evaluation, must still read Smith until
    // the next evaluation.
    for (int i = 0; i < 40; ++i) longer += "+NAME";
    EXPR4* b = expr4parse(d, longer.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(r, 10), "Smith     ");
    ASSERT_EQ(expr4eval(b, &r), 410);
    EXPECT_EQ(std::string(r, 10), "Smith     ");
    // After evaluating b, the work area holds at least the 410-byte result.
    EXPECT_GE(expr4code(&cb)->work.size(), 410u);
    expr4free(a);
    expr4free(b);
    d4close(d);
    // Released and set up again: the work areas start empty instead of kept from before.
    code4release(&cb);
    code4init(&cb);
    EXPECT_EQ(expr4code(&cb)->work.capacity(), 0u);
    EXPECT_EQ(expr4code(&cb)->key.capacity(), 0u);
}

// The program reads the phone-book record through these views.
TEST_F(Expr4DataTest, FieldViewsOfTheRecord) {
    DATA4* d = create("book.dbf");
    ASSERT_NE(d, nullptr);
    append(d, "Smith", "19800115", "4294967295", "t", "");
    ASSERT_EQ(d4go(d, 1), 0);
    Field4 name(d, "NAME");
    Field4 reject(d, "REJECT");
    Field4 flag(d, "PRIVMSG");
    char buf[4];
    // With room for 4 bytes, copyTo copies 3 characters and terminates them, returning the count
    // copied.
    EXPECT_EQ(name.copyTo(buf, 4), 3u);
    EXPECT_STREQ(buf, "Smi");
    EXPECT_EQ(reject.asLong(), -1);  // bit 31 survives
    EXPECT_EQ(flag.firstChar(), 't');
    EXPECT_EQ(flag.isTrue(), 1);
    // Right after d4go, d4changed with -1 reports the record unchanged.
    EXPECT_EQ(d4changed(d, -1), 0);
    EXPECT_EQ(name.trim(), -1);  // fixed length
    // Even though trim returned -1, it wrote zero bytes over the name's trailing blanks in the
    // record buffer, and the record now reports changed.
    EXPECT_EQ(std::memcmp(f4ptr(d4fieldByName(d, "NAME")), "Smith\0\0\0\0\0", 10), 0);
    EXPECT_EQ(d4changed(d, -1), 1);
    EXPECT_EQ(name.len(), 10u);
    // assign pads the 10-wide character field with blanks. assignLong right-justifies 42 in the
    // 11-wide numeric field.
    EXPECT_EQ(name.assign("Brown"), 0);
    EXPECT_EQ(std::string(f4ptr(d4fieldByName(d, "NAME")), 10), "Brown     ");
    EXPECT_EQ(reject.assignLong(42), 0);
    EXPECT_EQ(std::string(f4ptr(d4fieldByName(d, "REJECT")), 11), "         42");
    // A view built on null answers with length 0 and a zero character instead of reading a field.
    Field4 none(nullptr);
    EXPECT_EQ(none.len(), 0u);
    EXPECT_EQ(none.firstChar(), '\0');
}

}  // namespace
