// Index files, lock layer: the index lock, read locks against another program's
// rebuild, and version checks. Guarantees: blocks held from before another
// program's change are dropped before they are used again; a wait lasts no longer
// than the lock attempts allow.
#include "xbase/index.h"
#include "xbase/text.h"
#include "xbase/block_cache.h"
#include "xbase/expression.h"
#include "xbase/expression_tables.h"
#include "xbase/sort.h"
#include "xbase/byte_fields.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <climits>
#include <string>
#include <unordered_set>
#include <strings.h>
#include <cstring>
#include <vector>

using namespace xbase_bytes;
#include "xbase/index_layer.h"

using namespace index4internal;

namespace {

void (*g_lockWaitHook)() = nullptr;
constexpr int kNeedsLock = 2;

// Reads the header and tag counters again. Without the lock, a header whose
// layout differs is a rebuild in progress elsewhere (kNeedsLock); under the
// lock it is another file.
int versionCheckCore(INDEX4* ix, bool underLock) {
  // The header and every tag's counters, past the block cache: they say
  // whether the cached blocks are still what the file holds. Only those bytes
  // are read (every seek pays for this); a change landing between the reads
  // shows in one of them, and what it leaves half seen is sought again.
  const auto readAt = [ix](int64_t pos, unsigned char* to, size_t n) {
    return file4readDirect(&ix->file, pos, to, n) == static_cast<int64_t>(n);
  };
  unsigned char head[48];
  if (!readAt(0, head, sizeof head)) return error4reportEx(ix->cb, err4read, "File Name:", ix->file.name, nullptr);
  bool changed = std::memcmp(head, ix->header, 48) != 0;
  if (changed) {
    uint32_t units = get16(head + 20);
    if (units != static_cast<uint32_t>(ix->units) || get16(head + 28) != get16(ix->header + 28)) {
      if (!underLock) return kNeedsLock;
      return notIndex(ix->cb, ix->file.name, "Changed by another program");
    }
    std::memcpy(ix->header, head, 48);
    ix->eof = static_cast<int32_t>(std::min<uint32_t>(get32(head + 32), INT32_MAX));
    ix->freeList = static_cast<int32_t>(std::min<uint32_t>(get32(head + 36), INT32_MAX));
  }
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t)) {
    unsigned char c = 0, h = 0;
    if (!readAt(t->headerOffset + 20, &c, 1) || (t->hasFilter && !readAt(t->headerOffset + 246, &h, 1)))
      return error4reportEx(ix->cb, err4read, "File Name:", ix->file.name, nullptr);
    if (changed || c != t->counter || (t->hasFilter && h != t->hasKeysWritten)) {
      t->counter = c;
      if (t->hasFilter) t->hasKeys = t->hasKeysWritten = h;
      dropBlocks(t);
      t->root = -1;
      changed = true;
    }
  }
  if (changed && cache4flushFile(&ix->file, 1) != 0)
    return error4reportEx(ix->cb, err4write, ix->file.name, nullptr, nullptr);
  return changed ? 1 : 0;
}

} // namespace

void i4setLockWaitHook(void (*hook)()) { g_lockWaitHook = hook; }

int i4lockWait(INDEX4* ix) {
  CODE4* cb = ix->cb;
  if (cb->errorCode < 0) return -1;
  const int attempts = cb->lockAttempts;
  const auto limit = std::chrono::seconds(attempts <= 0 ? 1 : attempts);
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int rc;
    if (ix->file.readOnlyOpen) {
      // A read-only file takes no lock: wait only until nobody holds one.
      rc = file4lockTestOther(&ix->file, lock4gate, 1);
      if (rc < 0) return error4reportEx(cb, err4lock, ix->file.name, nullptr, nullptr);
      rc = rc == 1 ? status4locked : 0;
    } else {
      cb->lockAttempts = 1;
      rc = file4lockRange(&ix->file, lock4gate, 1);
      cb->lockAttempts = attempts;
    }
    if (rc != status4locked) return rc;
    if (attempts >= 0 && std::chrono::steady_clock::now() - start >= limit) return status4locked;
    if (g_lockWaitHook != nullptr) g_lockWaitHook();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

int i4readLock(INDEX4* ix) {
  if (ix->locked || i4lockTest(ix)) return 0;
  int rc = i4lockWait(ix);
  if (rc != 0) return rc;
  rc = versionCheckCore(ix, true);
  if (rc < 0) {
    file4unlockRange(&ix->file, lock4gate, 1);
    return -1;
  }
  ix->locked = 1;
  ix->readLocked = 1;
  return 0;
}

void i4readUnlock(INDEX4* ix) {
  if (!ix->readLocked) return;
  ix->readLocked = 0;
  ix->locked = 0;
  // Reading changed nothing, so nothing is flushed.
  if (!ix->data->file.exclusiveOpen) file4unlockRange(&ix->file, lock4gate, 1);
}

int i4writerActive(INDEX4* ix) {
  if (ix->locked || i4lockTest(ix)) return 0;
  return file4lockTestOther(&ix->file, lock4gate, 1);
}

namespace {

int checkVersion(INDEX4* ix) {
  int rc = versionCheckCore(ix, false);
  if (rc != kNeedsLock) return rc;
  // Another program is rebuilding the file: its lock ends with the rebuild.
  rc = i4readLock(ix);
  if (rc != 0) return rc < 0 ? -1 : rc;
  i4readUnlock(ix);
  return 1;
}

} // namespace

int i4versionCheck(INDEX4* ix, int keepPosition) {
  // Nobody else writes a file this program holds locked or exclusively.
  if (i4lockTest(ix)) return 0;
  TAG4* t = keepPosition && ix->data != nullptr ? ix->data->tagSelected : nullptr;
  if (t != nullptr && (t->index != ix || t->depth == 0)) t = nullptr;
  std::vector<unsigned char> key; // empty: after the last key
  int32_t rec = 0;
  if (t != nullptr && !t4eof(t)) {
    const char* k = t4key(t);
    key.assign(k, k + t->keyLen);
    rec = t4recordNumber(t);
  }
  const int rc = checkVersion(ix);
  if (rc != 1 || t == nullptr || t->depth > 0) return rc;
  const int placed = key.empty() ? t4goEof(t) : t4go(t, key.data(), rec);
  return placed < 0 ? -1 : 1;
}

int i4lock(INDEX4* ix) {
  if (ix->cb->errorCode < 0) return -1;
  if (i4lockTest(ix)) return 0;
  int rc = file4lockRange(&ix->file, lock4gate, 1);
  if (rc != 0) return rc;
  if (versionCheckCore(ix, true) < 0) {
    file4unlockRange(&ix->file, lock4gate, 1);
    return -1;
  }
  ix->locked = 1;
  return 0;
}

int i4unlock(INDEX4* ix) {
  if (!ix->locked) return 0;
  int rc = i4flush(ix);
  if (file4unlockRange(&ix->file, lock4gate, 1) != 0) rc = -1;
  ix->locked = 0;
  return rc;
}
