// Files, whole-file layer: temporary files, replacing one file by another,
// copies through a buffer of `copyBufferSize`, and byte-range locks.
// Guarantees: a temporary file is created O_EXCL in the temp-directory setting
// and never follows a link; a replacement either leaves the target with the
// source's bytes or reports the failure; locks never wait on their own.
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

namespace {

// An open-file-description lock over [offset, offset + length); F_OFD_* wants
// every other field zero, l_pid included.
struct flock RangeLock(short type, int64_t offset, int64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  return fl;
}

}  // namespace

int file4temp(FILE4* f, CODE4* cb, char* nameBuf, size_t nameBufSize, int removeOnClose) {
  if (f == nullptr || cb == nullptr) return -1;
  std::memset(f, 0, sizeof(*f));
  f->fd = -1;
  f->cb = cb;
  if (cb->errorCode < 0) return -1;
  if (removeOnClose && nameBuf == nullptr && code4cacheRunning(cb) && !cb->forceReal) {
    // Lives in the cache until a block of it has to be written back.
    f->temporary = 1;
    f->exclusiveOpen = 1;
    f->len = -1;
    int saved = cb->writeBehind;
    cb->writeBehind = 1;
    int rc = file4setCache(f, 1, 3);
    cb->writeBehind = saved;
    f->writeBehindOn = 1;
    return rc;
  }
  char path[u4pathMax];
  int fd = createTempFile(cb, path, sizeof(path));
  if (fd < 0) return fd;
  int saved = cb->exclusive;
  cb->exclusive = 1;
  int rc = finishOpen(f, cb, path, 1, fd);
  cb->exclusive = saved;
  if (rc != 0) {
    ::unlink(path);
    return -1;
  }
  f->readOnlyOpen = 0;
  f->temporary = static_cast<uint8_t>(removeOnClose != 0);
  if (nameBuf != nullptr && nameBufSize > 0) u4copyBounded(nameBuf, path, nameBufSize);
  if (code4cacheRunning(cb)) {
    int savedWb = cb->writeBehind;
    cb->writeBehind = 1;
    rc = file4setCache(f, 1, 3);
    cb->writeBehind = savedWb;
  }
  return rc;
}

int file4replace(FILE4* target, FILE4* source) {
  CODE4* cb = target->cb;
  if (target->readOnlyOpen || source->readOnlyOpen)
    return error4reportEx(cb, err4parm, "Attempt to replace to a read-only file", nullptr,
                          nullptr);
  if (cb->errorCode < 0) return -1;
  // Whatever the source holds in the cache goes to its file first.
  if (!source->reallyOpen && file4makeReal(source) != 0) return -1;
  if (cached(source) && cache4flushFile(source, 1) != 0)
    return error4reportEx(cb, err4write, nameOf(source), nullptr, nullptr);
  if (target->exclusiveOpen && target->name != nullptr && source->name != nullptr) {
    // Durable source first, then one atomic rename over the target.
    if (fsync(source->fd) != 0) {
      error4reportEx(cb, err4flush, nameOf(source), nullptr, nullptr);
      return -1;
    }
    // The exclusive open's lock is taken before the name changes hands: once renamed,
    // another program could otherwise open the new file first and keep this one on the
    // old, deleted one.
    if (shareLock(source->fd, true) != 0) {
      error4reportEx(cb, err4lock, nameOf(target), nullptr, nullptr);
      return -1;
    }
    if (std::rename(source->name, target->name) == 0) {
      cache4forget(target); // the old contents
      file4viewClose(target);
      ::close(target->fd);
      target->fd = source->fd;
      target->len = -1;
      target->cacheLen = std::max<int64_t>(u4filelength(target->fd), 0);
      source->fd = -1;
      source->temporary = 0;
      file4close(source);
      return 0;
    }
    if (errno != EXDEV) {
      error4reportEx(cb, err4rename, nameOf(source), nameOf(target), nullptr);
      return -1;
    }
  }
  // Shared target (or another file system): copy the contents over it, with
  // the cache's memory free for the copy buffer.
  if (file4lenSet(target, 0) < 0) return -1;
  const bool cacheWasRunning = code4cacheRunning(cb) != 0;
  int rc = cacheWasRunning && code4cacheSuspend(cb) != 0 ? -1 : file4copy(target, source);
  if (rc == 0 && file4flush(target) < 0) rc = -1;
  source->temporary = 1;
  file4close(source);
  if (cacheWasRunning) cache4restart(cb);
  return rc;
}

char* file4copyBuffer(CODE4* cb, size_t* size) {
  // The setting is tried at its own size whatever it is (below 100 bytes as 100, so a
  // copy always moves something), then 2,048 bytes less while that leaves 2,048.
  for (int64_t want = std::max<int64_t>(cb->copyBufferSize, 100);; want -= 2048) {
    if (auto* buf = static_cast<char*>(u4allocRetry(cb, static_cast<size_t>(want)))) {
      *size = static_cast<size_t>(want);
      return buf;
    }
    if (want - 2048 < 2048) break;
  }
  *size = 100;
  return static_cast<char*>(u4allocOrError(cb, *size));
}

int file4copy(FILE4* to, FILE4* from) {
  CODE4* cb = to->cb;
  size_t size = 0;
  char* buf = file4copyBuffer(cb, &size);
  if (buf == nullptr) return -1;
  int rc = 0;
  for (int64_t pos = 0;;) {
    const size_t n = file4read(from, pos, buf, size);
    if (cb->errorCode < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    if (file4writeAt(to, pos, buf, n) < 0) {
      rc = -1;
      break;
    }
    pos += static_cast<int64_t>(n);
  }
  u4globalFree(buf);
  return rc;
}

int file4lockRange(FILE4* f, int64_t offset, int64_t length) {
  if (f->readOnlyOpen || f->exclusiveOpen) return 0;
  CODE4* cb = f->cb;
  if (cb->errorCode < 0) return -1;
  int tries = cb->lockAttempts == 0 ? 1 : cb->lockAttempts;
  for (;;) {
    struct flock fl = RangeLock(F_WRLCK, offset, length);
    if (fcntl(f->fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN)
      return error4reportEx(cb, err4lock, nameOf(f), nullptr, nullptr);
    if (tries == 1) return status4locked;
    u4waitSecond();
    if (tries > 1) --tries;
  }
}

int file4lockTestOther(FILE4* f, int64_t offset, int64_t length) {
  if (f->exclusiveOpen) return 0;
  struct flock fl = RangeLock(F_WRLCK, offset, length);
  if (fcntl(f->fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int file4unlockRange(FILE4* f, int64_t offset, int64_t length) {
  if (f->readOnlyOpen || f->exclusiveOpen) return 0;
  if (f->writeBehindOn && file4writeBehind(f, 0) != 0) return -1;
  struct flock fl = RangeLock(F_UNLCK, offset, length);
  if (fcntl(f->fd, F_OFD_SETLK, &fl) != 0)
    return error4reportEx(f->cb, err4unlock, nameOf(f), nullptr, nullptr);
  return 0;
}
