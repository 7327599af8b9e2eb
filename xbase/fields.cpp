// Field lookup, readers and assigners over the record buffer.
#include "xbase/dates.h"
#include "xbase/text.h"
#include "xbase/numbers.h"
#include "xbase/table.h"

#include <cmath>
#include <cstring>

int d4fieldCount(DATA4* d) { return d->fieldCount; }

// Field numbers are 1-based, so n = 1 gives fields[0]; 0, negatives and anything past fieldCount
// give nullptr.
FIELD4* d4fieldByNumber(DATA4* d, int n) {
  if (n < 1 || n > d->fieldCount) return nullptr;
  return &d->fields[n - 1];
}

// The name is cut at its trailing blanks and passed through c4upper, then compared exactly with
// each stored name; the first match gives its 1-based number.
int d4fieldNumber(DATA4* d, const char* name) {
  CODE4* cb = d->cb;
  if (name != nullptr) {
    char want[256];
    u4copyBounded(want, name, sizeof(want));
    size_t n = std::strlen(want);
    while (n > 0 && want[n - 1] == ' ') want[--n] = 0;
    c4upper(want);
    for (int i = 0; i < d->fieldCount; ++i)
      if (std::strcmp(d->fields[i].name, want) == 0) return i + 1;
  }
  // A null or unmatched name raises err4fieldName only when fieldNameError is set; -1 comes back
  // either way.
  if (cb->fieldNameError)
    error4reportEx(cb, err4fieldName, name != nullptr ? name : "", nullptr, nullptr);
  return -1;
}

FIELD4* d4fieldByName(DATA4* d, const char* name) {
  // An unknown name gives -1, which d4fieldByNumber turns into nullptr.
  return d4fieldByNumber(d, d4fieldNumber(d, name));
}

const char* f4name(FIELD4* f) { return f->name; }
// 'F' fields report as 'N'.
int f4type(FIELD4* f) { return f->type == 'F' ? 'N' : f->type; }
int f4len(FIELD4* f) { return f->len; }
int f4decimals(FIELD4* f) { return f->dec; }
DATA4* f4data(FIELD4* f) { return f->data; }
// The field's bytes sit at its offset in the table's current record buffer and are not
// NUL-terminated.
char* f4ptr(FIELD4* f) { return f->data->record + f->offset; }

int64_t f4long(FIELD4* f) {
  if (f->type == 'D') return date4toJulian(f4ptr(f));
  return c4textToInt(f4ptr(f), f->len);
}

double f4double(FIELD4* f) {
  if (f->type == 'D') return date4toJulian(f4ptr(f));
  return c4textToDouble(f4ptr(f), f->len);
}

int f4doubleOut(FIELD4* f, double* out) {
  *out = f4double(f);
  return 0;
}

// At most size - 1 bytes are copied and the copy is always terminated: len 10 into size 8 copies
// 7. Size 0 writes nothing.
size_t f4copyTo(FIELD4* f, char* buf, size_t size) {
  if (size == 0) return 0;
  size_t n = static_cast<size_t>(f->len);
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, f4ptr(f), n);
  buf[n] = 0;
  return n;
}

// The text lives in the CODE4's shared fieldBuffer, so the next f4str call on any field of that
// CODE4 overwrites it. The result is nullptr when the buffer cannot grow.
const char* f4str(FIELD4* f) {
  CODE4* cb = f->data->cb;
  size_t need = static_cast<size_t>(f->len) + 1;
  if (u4allocAgain(cb, &cb->fieldBuffer, &cb->fieldBufferLen, need) != 0) return nullptr;
  std::memcpy(cb->fieldBuffer, f4ptr(f), need - 1);
  cb->fieldBuffer[need - 1] = 0;
  return cb->fieldBuffer;
}

// Every assigner takes its pointer here, so the record is marked changed before any byte is
// written.
char* f4assignPtr(FIELD4* f) {
  f->data->recChanged = 1;
  return f4ptr(f);
}

void f4blank(FIELD4* f) { std::memset(f4assignPtr(f), ' ', static_cast<size_t>(f->len)); }

void f4assignN(FIELD4* f, const char* bytes, size_t n) {
  char* p = f4assignPtr(f);
  size_t len = static_cast<size_t>(f->len);
  // Longer input is cut to the field length and shorter input is padded with spaces: "AB" into
  // length 4 gives "AB  ".
  if (n > len) n = len;
  std::memcpy(p, bytes, n);
  std::memset(p + n, ' ', len - n);
}

void f4assign(FIELD4* f, const char* text) { f4assignN(f, text, std::strlen(text)); }

void f4assignLong(FIELD4* f, int64_t value) {
  // Nothing is assigned while a negative errorCode is pending.
  if (f->data->cb->errorCode < 0) return;
  if (f->type == 'D') {
    // Values outside int32 reach date4fromJulian as day -1.
    int32_t day = value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int32_t>(value);
    date4fromJulian(f4assignPtr(f), day);
    return;
  }
  // A field with decimals is formatted through the double path, so its decimal places are written.
  if (f->dec > 0) {
    f4assignDouble(f, static_cast<double>(value));
    return;
  }
  c4longToText(value, f4assignPtr(f), f->len);
}

void f4assignDouble(FIELD4* f, double value) {
  if (f->data->cb->errorCode < 0) return;
  if (f->type == 'D') {
    // NaN, infinities and out-of-range values become -1, and the cast truncates fractions toward
    // zero.
    int32_t day = std::isfinite(value) && value >= INT32_MIN && value <= INT32_MAX
                      ? static_cast<int32_t>(value)
                      : -1;
    date4fromJulian(f4assignPtr(f), day);
    return;
  }
  c4doubleToText(value, f4assignPtr(f), f->len, f->dec);
}
