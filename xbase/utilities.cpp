// Name, copy, date and wait utilities.
#include "xbase/engine.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Start of the file part of a path.
const char* filePart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

} // namespace

// Copies at most size-1 bytes and always ends dest with a zero when size is nonzero; a null src
// gives an empty string, and the return is the length copied.
size_t u4copyBounded(char* dest, const char* src, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  while (src != nullptr && n + 1 < size && src[n] != 0) {
    dest[n] = src[n];
    ++n;
  }
  dest[n] = 0;
  return n;
}

void u4setExtension(char* name, size_t size, const char* ext, int replace) {
  if (size == 0) return;
  size_t len = std::strlen(name);
  while (len > 0 && name[len - 1] == ' ') name[--len] = 0;
  // Only the file part is searched, so a dot in a directory name is never taken for an extension.
  char* dot = std::strrchr(const_cast<char*>(filePart(name)), '.');
  if (dot != nullptr && !replace) return;
  if (ext[0] == '.') ++ext;
  size_t at = dot != nullptr ? static_cast<size_t>(dot - name) : len;
  // Needs room for the dot plus a terminator, e.g. "data" with size 10 and ".dbf" sets at to 4 and
  // gives "data.dbf".
  if (at + 1 >= size) return;
  name[at] = '.';
  u4copyBounded(name + at + 1, ext, size - at - 1);
}

// With keepExt zero, the text from the last dot of the file part onward is dropped, e.g. "a/b.dbf"
// with keepDir zero gives "b".
void u4namePart(char* result, size_t size, const char* path, int keepDir, int keepExt) {
  const char* start = keepDir ? path : filePart(path);
  size_t n = std::strlen(start);
  if (!keepExt) {
    const char* dot = std::strrchr(filePart(path), '.');
    if (dot != nullptr && dot >= start) n = static_cast<size_t>(dot - start);
  }
  if (size == 0) return;
  if (n > size - 1) n = size - 1;
  std::memcpy(result, start, n);
  result[n] = 0;
}

// Keeps the trailing slash: "a/b.dbf" gives "a/" and returns 2; a name with no slash gives an
// empty string.
size_t u4namePath(char* result, size_t size, const char* name) {
  size_t n = static_cast<size_t>(filePart(name) - name);
  if (size == 0) return 0;
  if (n > size - 1) n = size - 1;
  std::memcpy(result, name, n);
  result[n] = 0;
  return n;
}

// Returns the count of bytes after the file part's last dot, capped at size; "a/b.dbf" copies
// "dbf" and returns 3, and no terminator is written.
size_t u4nameExt(char* result, size_t size, const char* name) {
  const char* dot = std::strrchr(filePart(name), '.');
  if (dot == nullptr) return 0;
  size_t n = std::strlen(dot + 1);
  if (n > size) n = size;
  std::memcpy(result, dot + 1, n);
  return n;
}

void u4nameMake(char* result, size_t size, const char* directory, const char* name) {
  if (size == 0) return;
  result[0] = 0;
  // An absolute name ignores directory; otherwise a slash is added only if directory lacks one, so
  // "db" and "a.dbf" give "db/a.dbf".
  if (name[0] != '/' && directory != nullptr && directory[0] != 0) {
    size_t d = std::strlen(directory);
    std::snprintf(result, size, "%s%s%s", directory, directory[d - 1] == '/' ? "" : "/", name);
  } else {
    u4copyBounded(result, name, size);
  }
}

int u4nameChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '&' || c == '@' || c == '_'
             ? 1
             : 0;
}

int u4remove(const char* name) { return std::remove(name); }

int u4rename(const char* oldName, const char* newName) { return std::rename(oldName, newName); }

void u4todayYMD(unsigned char ymd[3]) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts years since 1900, stored truncated to one byte.
  ymd[0] = static_cast<unsigned char>(tm.tm_year);
  ymd[1] = static_cast<unsigned char>(tm.tm_mon + 1);
  ymd[2] = static_cast<unsigned char>(tm.tm_mday);
}

namespace {
std::atomic<void (*)()> g_waitHook{nullptr};
} // namespace

// A set hook replaces the whole sleep in u4waitSecond.
void u4waitSecondHook(void (*hook)()) { g_waitHook.store(hook); }

// Sleeps until the wall clock enters the next whole second. It only sleeps:
// nothing is taken from or dispatched on any event queue.
int64_t u4waitSecond() {
  if (auto* hook = g_waitHook.load()) {
    hook();
    return static_cast<int64_t>(std::time(nullptr));
  }
  // One clock for both readings: time() may run on a coarser clock and lag.
  timespec first{};
  clock_gettime(CLOCK_REALTIME, &first);
  const time_t start = first.tv_sec;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > start) return now.tv_sec;
    // Sleeps for the rest of the current second, e.g. 700000000 ns when tv_nsec is 300000000; the
    // outer loop rechecks the clock in case the wake comes early.
    timespec rest{0, 1000000000L - now.tv_nsec};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
}
