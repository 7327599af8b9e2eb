// Files, sequential layer: buffered writing and reading from a start offset on.
// Guarantees: the buffer is a multiple of 1,024 bytes and each filling ends on a
// 1,024-byte boundary of the file; a sequential transfer sees what the block
// cache holds (its blocks step aside or are written out first).
#include "xbase/engine.h"
#include "xbase/block_cache.h"
#include "xbase/file_layer.h"
#include "xbase/file_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace file4internal;

// maskBuffer rounds the size down to a multiple of 1,024. A null buffer, or one under 1,024 bytes,
// leaves the writer unbuffered.
int file4seqWriteInit(FILE4SEQWRITE* w, FILE4* f, int64_t start, char* buf, size_t size) {
  // Sequential transfers go straight to the file and cached blocks step
  // aside, unless the file holds its writes in the cache.
  if (cached(f) && !f->writeBehindOn) cache4flushFile(f, 1);
  std::memset(w, 0, sizeof(*w));
  w->file = f;
  w->pos = start;
  int32_t total = buf != nullptr ? maskBuffer(size) : 0;
  if (total > 0) {
    w->buffer = buf;
    w->size = total;
    // The first fill is shortened so that it ends on a 1,024-byte boundary. For example, start
    // 1,500 with a 4,096-byte buffer gives fillCap 4,096 - 476 = 3,620, which ends at 5,120.
    w->fillCap = total - static_cast<int32_t>(start % 1024);
    w->room = w->fillCap;
  }
  return 0;
}

// Writes the filled part at pos. Later fills use the whole buffer, because pos is then aligned.
int file4seqFlush(FILE4SEQWRITE* w) {
  if (w->buffer == nullptr) return 0;
  FILE4* f = w->file;
  int32_t used = w->fillCap - w->room;
  if (used > 0) {
    if (f->cb->errorCode < 0) return -1;
    if (f->readOnlyOpen)
      return error4reportEx(f->cb, err4parm, "Attempt to write to a read-only file",
                            nameOf(f), nullptr);
    // A cached or cache-only file goes through file4writeAt, which keeps the cache consistent and
    // makes the file real. Otherwise the bytes are written directly and the view is told.
    if (cached(f) || !f->reallyOpen) {
      if (file4writeAt(f, w->pos, w->buffer, static_cast<size_t>(used)) != 0) return -1;
    } else if (!writeAll(f->fd, w->pos, w->buffer, static_cast<size_t>(used))) {
      return error4reportEx(f->cb, err4write, nameOf(f), nullptr, nullptr);
    } else {
      file4viewNoteWrite(f, w->pos + used);
    }
  }
  w->pos += used;
  w->fillCap = w->room = w->size;
  return 0;
}

int file4seqWrite(FILE4SEQWRITE* w, const void* data, size_t count) {
  FILE4* f = w->file;
  if (f->cb->errorCode < 0) return -1;
  // Without a buffer, each call is passed straight to file4writeAt.
  if (w->buffer == nullptr) {
    if (file4writeAt(f, w->pos, data, count) < 0) return -1;
    w->pos += static_cast<int64_t>(count);
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    // A full buffer is written before more is copied. The last partial buffer reaches the file
    // only through file4seqFlush.
    if (w->room == 0 && file4seqFlush(w) < 0) return -1;
    size_t n = count < static_cast<size_t>(w->room) ? count : static_cast<size_t>(w->room);
    std::memcpy(w->buffer + (w->fillCap - w->room), p, n);
    w->room -= static_cast<int32_t>(n);
    p += n;
    count -= n;
  }
  return 0;
}

int file4seqWriteRepeat(FILE4SEQWRITE* w, size_t count, char value) {
  char fill[512];
  // The bytes are sent in 512-byte chunks, so any count needs only this small stack buffer.
  std::memset(fill, value, sizeof(fill));
  while (count > 0) {
    size_t n = count < sizeof(fill) ? count : sizeof(fill);
    if (file4seqWrite(w, fill, n) < 0) return -1;
    count -= n;
  }
  return 0;
}

int file4seqReadInit(FILE4SEQREAD* r, FILE4* f, int64_t start, char* buf, size_t size) {
  // Held blocks are written without being discarded, so the direct reads below see them.
  if (cached(f) && f->reallyOpen) cache4flushFile(f, 0); // the reader must see what the cache holds
  std::memset(r, 0, sizeof(*r));
  r->file = f;
  r->pos = start;
  int32_t total = buf != nullptr ? maskBuffer(size) : 0;
  if (total > 0) {
    r->buffer = buf;
    r->size = total;
    // room stays 0, so the first call fills the buffer, and that first fill ends on a 1,024-byte
    // boundary, as in the writer.
    r->nextRead = total - static_cast<int32_t>(start % 1024);
  }
  return 0;
}

size_t file4seqRead(FILE4SEQREAD* r, void* buf, size_t count) {
  FILE4* f = r->file;
  if (f->cb->errorCode < 0) return 0;
  // Unbuffered readers and cache-only files read through file4read, which consults the cache.
  if (r->buffer == nullptr || !f->reallyOpen) {
    size_t n = file4read(f, r->pos, buf, count);
    r->pos += static_cast<int64_t>(n);
    return n;
  }
  char* out = static_cast<char*>(buf);
  size_t delivered = 0;
  while (delivered < count) {
    if (r->room == 0) {
      ssize_t got = readUpTo(f->fd, r->pos, r->buffer, static_cast<size_t>(r->nextRead));
      if (got < 0) {
        error4reportEx(f->cb, err4read, "File Name:", nameOf(f), nullptr);
        return delivered;
      }
      r->pos += got;
      r->lastRead = r->room = static_cast<int32_t>(got);
      r->nextRead = r->size;
      // A zero-byte read at end of file stops the loop, and fewer bytes than asked are returned.
      if (got == 0) break;
    }
    size_t n = count - delivered;
    if (n > static_cast<size_t>(r->room)) n = static_cast<size_t>(r->room);
    // The offset lastRead - room also works after a short fill.
    std::memcpy(out + delivered, r->buffer + (r->lastRead - r->room), n);
    r->room -= static_cast<int32_t>(n);
    delivered += n;
  }
  return delivered;
}

int file4seqReadAll(FILE4SEQREAD* r, void* buf, size_t count) {
  size_t n = file4seqRead(r, buf, count);
  if (n != count) {
    // When an error is already pending, -1 is returned without a second report.
    if (r->file->cb->errorCode < 0) return -1;
    return error4reportEx(r->file->cb, err4read, "File Name:", nameOf(r->file), nullptr);
  }
  return 0;
}
