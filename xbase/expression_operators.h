// What the two expression layers share: compilation (expression.cpp) and evaluation
// (expression_eval.cpp) both read the operator and function table; not for use elsewhere.
#pragma once

#include <cstdint>

#include "xbase/expression.h"

namespace expr4internal {

// Values a program holds at once; compilation refuses deeper programs.
inline constexpr int stackMax = 20;
inline constexpr int constantsMax = 512;
inline constexpr int operatorStackMax = 32;
inline constexpr int maxLength = 1 << 24;  // a result longer than this is refused as overflow
inline constexpr int calcDepthMax = 8;

// One entry of the operator and function table: what compiles to it and what runs it.
struct Row {
    Expr4Routine routine;
    const char* name;
    int16_t code;
    int8_t priority;
    char result;
    int8_t params;  // -1: any number, all of the first type
    char types[3];
};

// The table, ended by an entry of code -1, and its length without that end.
extern const Row rows[];
extern const int rowCount;

enum RowNo {
    rFieldPtr = 0, rFieldCopy = 1, rFieldLogical = 2, rFieldDay = 3, rFieldDate = 4, rFieldNum = 5,
    rFieldNumText = 6, rMemo = 7, rConstNum = 8, rConstText = 9, rTrue = 10, rNot = 14, rOr = 15,
    rAnd = 16, rConcat = 17, rConcatTrim = 18, rMinus = 22, rEqC = 26, rNeC1 = 30, rNeC2 = 31,
    rGeC = 35, rLeC = 38, rGtC = 41, rLtC = 44, rContains = 51, rFirstOperator = 15, rLastOperator = 51,
    rFirstFunction = 52, rChr = 52, rDel = 53, rStr = 54, rSubstr = 55, rTime = 56, rUpper = 57,
    rDtos = 58, rDtosDay = 59, rDtoc = 60, rDtocDay = 61, rTrim = 62, rLtrim = 63, rLeft = 64, rIif = 65,
    rStod = 69, rCtod = 70, rVal = 81, rDeleted = 78, rReccount = 79, rRecno = 80, rCalc = 82,
    rCalcTotal = 83,
};

inline bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '&' || c == '@' ||
           c == '_';
}

inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace expr4internal
