/*
 * Converts between numbers and fixed-width record text. Integers and doubles are right-aligned
 * into exactly `width` bytes with no terminator, and a '*' run fills the field when the value
 * cannot be shown. The text readers scan a bounded prefix and stop at the first character that
 * does not belong. Overflowing integers saturate, and text that is not a number gives zero.
 */
#include "xbase/numbers.h"
#include "xbase/dates.h"

#include <charconv>
#include <cmath>
#include <cstring>

void c4longToText(int64_t value, char* buffer, int length) {
  const bool keepZeros = length < 0;
  const int width = keepZeros ? -length : length;
  if (width <= 0) return;
  const bool negative = value < 0;
  // Taking the magnitude in unsigned arithmetic also covers INT64_MIN, whose signed negation would
  // overflow.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[24];
  int n = 0;
  // The do-while gives zero its single '0'. Digits are collected least significant first.
  do {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  const int needed = n + (negative ? 1 : 0);
  // Zero padding leaves no place for a sign, so a negative value is refused there. Example: -42
  // with length 4 gives " -42", with length -4 gives "****".
  if (needed > width || (negative && keepZeros)) {
    std::memset(buffer, '*', static_cast<size_t>(width));
    return;
  }
  std::memset(buffer, keepZeros ? '0' : ' ', static_cast<size_t>(width));
  for (int i = 0; i < n; ++i) buffer[width - 1 - i] = digits[i];
  if (negative) buffer[width - 1 - n] = '-';
}

void c4doubleToText(double value, char* buffer, int length, int decimals) {
  if (length <= 0) return;
  // Decimals are clamped so the point and at least one more byte fit: with length 1, decimals
  // becomes 0.
  if (decimals > 15) decimals = 15;
  if (decimals > length - 1) decimals = length - 1;
  if (decimals < 0) decimals = 0;
  std::memset(buffer, '0', static_cast<size_t>(length));
  if (!std::isfinite(value)) {
    std::memset(buffer, '*', static_cast<size_t>(length));
    return;
  }
  // 400 bytes hold the largest finite double in fixed notation (309 integer digits) with its sign,
  // point and 15 decimals.
  char text[400];
  auto res = std::to_chars(text, text + sizeof(text) - 1, value, std::chars_format::fixed,
                           decimals);
  if (res.ec != std::errc()) {
    std::memset(buffer, '*', static_cast<size_t>(length));
    return;
  }
  *res.ptr = 0;
  char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  char* point = std::strchr(p, '.');
  int intLen = point != nullptr ? static_cast<int>(point - p) : static_cast<int>(std::strlen(p));
  // A value that rounds to zero carries no sign.
  if (negative && std::strspn(p, "0.") == std::strlen(p)) negative = false;
  // Example: -3.14159 with length 8 and decimals 2 gives text "-3.14" and intWidth 5. The buffer
  // becomes "   -3.14", with the sign just left of the digits.
  const int intWidth = decimals > 0 ? length - decimals - 1 : length;
  if (intLen + (negative ? 1 : 0) > intWidth) {
    std::memset(buffer, '*', static_cast<size_t>(length));
    return;
  }
  std::memset(buffer, ' ', static_cast<size_t>(intWidth - intLen));
  std::memcpy(buffer + intWidth - intLen, p, static_cast<size_t>(intLen));
  if (negative) buffer[intWidth - intLen - 1] = '-';
  if (decimals > 0) {
    buffer[intWidth] = '.';
    std::memcpy(buffer + intWidth + 1, point + 1, static_cast<size_t>(decimals));
  }
}

int64_t c4textToInt(const char* text, int n) {
  if (text == nullptr || n <= 0) return 0;
  // Digits after saturation are never used, so longer text is not scanned.
  if (n > 127) n = 127;
  int i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  bool saturated = false;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // The test is done before multiplying: value*10+digit stays at or below INT64_MAX exactly when
    // value <= (INT64_MAX-digit)/10. Trailing non-digits end the scan silently.
    if (value > (INT64_MAX - digit) / 10) {
      saturated = true;
      break;
    }
    value = value * 10 + digit;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -value : value;
}

double c4textToDouble(const char* text, int n) {
  if (text == nullptr || n <= 0) return 0.0;
  if (n > 49) n = 49;
  int i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // from_chars takes a sign of its own; a second sign is not a number.
  if (i < n && text[i] == '-') return 0.0;
  double value = 0.0;
  // Only a numeric prefix is taken; anything after it is ignored.
  auto res = std::from_chars(text + i, text + n, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the exponent's sign.
    const char* e = static_cast<const char*>(std::memchr(text + i, 'e', static_cast<size_t>(n - i)));
    if (e == nullptr) e = static_cast<const char*>(std::memchr(text + i, 'E', static_cast<size_t>(n - i)));
    // from_chars leaves value untouched on out_of_range. Example: "1e-400" becomes 0.0 and "1e400"
    // becomes HUGE_VAL.
    value = (e != nullptr && e + 1 < text + n && e[1] == '-') ? 0.0 : HUGE_VAL;
  } else if (res.ec != std::errc()) {
    // Text with no number at all, such as blanks, reads as 0.0.
    value = 0.0;
  }
  return negative ? -value : value;
}
