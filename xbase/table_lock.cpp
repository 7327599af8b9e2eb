// The lock families of a table. Byte ranges: a gate byte serialises record
// locks, record n is the byte gate - n, the append byte sits just past the
// gate, and the whole-table range covers every record byte and the append byte.
#include "xbase/table.h"
#include "xbase/memo.h"
#include "xbase/block_cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Record n maps to the byte n below the gate, so record 3 is lock4gate - 3. Records grow downward
// from the gate and, for n of 1 or more, never fall on it.
int64_t recordByte(int32_t n) { return lock4gate - n; }

// Valid record numbers run from 1 to rec4max inclusive. Zero and negatives are rejected.
bool badRecord(int32_t n) { return n <= 0 || n > rec4max; }

} // namespace

// A file lock or an exclusive open covers every record. Otherwise only numbers in the held list
// count.
int d4lockTestRecord(DATA4* d, int32_t n) {
  if (d->fileLocked || d->file.exclusiveOpen) return 1;
  for (int i = 0; i < d->lockedCount; ++i)
    if (d->locks[i] == n) return 1;
  return 0;
}

int d4lockTestAppend(DATA4* d) {
  return d->fileLocked || d->appendLocked || d->file.exclusiveOpen ? 1 : 0;
}

int d4lockTestFile(DATA4* d) { return d->fileLocked || d->file.exclusiveOpen ? 1 : 0; }


// At most one record lock is held. Index locks and earlier record locks are dropped first. The
// gate is held while the record byte is taken, which serialises record locks.
int d4lockRecord(DATA4* d, int32_t n) {
  CODE4* cb = d->cb;
  if (cb->errorCode < 0 || n <= 0) return -1;
  if (n > rec4max) return error4reportEx(cb, err4parm, "Record number too large", d->file.name, nullptr);
  if (d4lockTestRecord(d, n)) return 0;
  if (d4unlockIndexes(d) < 0 || d4unlockRecords(d) < 0) return -1;
  int rc = file4lockRange(&d->file, lock4gate, 1);
  if (rc != 0) return rc;
  rc = file4lockRange(&d->file, recordByte(n), 1);
  // The gate is let go whether or not the record byte was taken.
  int rcGate = file4unlockRange(&d->file, lock4gate, 1);
  if (rc != 0) {
    // A positive status, such as a lock held elsewhere, is passed up. Any other failure becomes
    // -1.
    if (rc > 0) return rc;
    return -1;
  }
  // If the gate could not be released, the record lock is given back as well, so no byte stays
  // locked without being listed.
  if (rcGate != 0) {
    file4unlockRange(&d->file, recordByte(n), 1);
    return -1;
  }
  // The list is reset to this single record, replacing the locks dropped above.
  d->locks[0] = n;
  d->lockedCount = 1;
  return 0;
}

int d4lockAppend(DATA4* d) {
  CODE4* cb = d->cb;
  if (cb->errorCode < 0) return -1;
  if (d4lockTestAppend(d)) return 0;
  if (d4unlockRecords(d) < 0) return -1;
  int rc = file4lockRange(&d->file, lock4append, 1);
  if (rc == 0) {
    d->appendLocked = 1;
    if (!d->file.exclusiveOpen) d->heldCount = -1; // read fresh under the lock
    // Cached bytes 0 to 31 of the file are dropped so they are read again from disk under the
    // lock.
    if (!d->file.exclusiveOpen && cache4drop(&d->file, 0, 32) != 0) return -1;
  }
  return rc;
}

int d4lockFile(DATA4* d) {
  CODE4* cb = d->cb;
  if (cb->errorCode < 0) return -1;
  if (d4lockTestFile(d)) return 0;
  // Every lock is dropped before the whole-table range is taken, including memo and index locks
  // through d4unlockAll.
  if (d4unlockAll(d) < 0) return -1;
  int rc = file4lockRange(&d->file, lock4fileStart, lock4fileLen);
  if (rc == 0) {
    d->fileLocked = 1;
    if (!d->file.exclusiveOpen) d->heldCount = -1;
    file4refresh(&d->file);
  }
  return rc;
}

// Locks are taken in order: table, then memo (only when its fd is 0 or more), then indexes. Any
// failure releases all of them, including locks held before the call.
int d4lockAll(DATA4* d) {
  int rc = d4lockFile(d);
  if (rc == 0 && d->memoFile.file.fd >= 0) rc = memo4file_lock(&d->memoFile);
  if (rc == 0) rc = d4lockIndexes(d);
  if (rc != 0) d4unlockAll(d);
  return rc;
}

int d4lockGroup(DATA4* d, const int32_t* recs, int count) {
  CODE4* cb = d->cb;
  if (cb->errorCode < 0) return -1;
  if (recs == nullptr || count <= 0)
    return error4reportEx(cb, err4parm, "Record lock group", d->file.name, nullptr);
  for (int i = 0; i < count; ++i)
    if (badRecord(recs[i]))
      return error4reportEx(cb, err4parm, "Record lock group", d->file.name, nullptr);
  // A file lock already covers every record, so nothing more is taken.
  if (d4lockTestFile(d)) return 0;
  if (d4unlockAll(d) < 0) return -1;

  // A number given twice would conflict with its own lock (with endless
  // attempts, forever): each record is locked once.
  std::vector<int32_t> wanted(recs, recs + count);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  int n = static_cast<int>(wanted.size());
  // The list grows only when the distinct count exceeds lockCapacity. lockSlot is never passed to
  // u4globalFree.
  if (n > d->lockCapacity) {
    auto* grown = static_cast<int32_t*>(u4allocOrError(cb, sizeof(int32_t) * static_cast<size_t>(n)));
    if (grown == nullptr) return err4memory;
    if (d->locks != &d->lockSlot) u4globalFree(d->locks);
    d->locks = grown;
    d->lockCapacity = n;
  }

  // Every round tries each lock once; the setting itself is set aside and comes
  // back exactly as it was, however many rounds were needed.
  const int attempts = cb->lockAttempts;
  // A value of -1 retries forever. With 3, failed rounds wait and count down 3, 2, 1, 0, so a
  // fourth failure returns status4locked. With 0, there is one round and no wait.
  int attemptsLeft = attempts;
  cb->lockAttempts = 1;
  int rc = 0;
  for (;;) {
    rc = file4lockRange(&d->file, lock4gate, 1);
    if (rc == 0) {
      int taken = 0;
      for (; taken < n; ++taken) {
        rc = file4lockRange(&d->file, recordByte(wanted[static_cast<size_t>(taken)]), 1);
        if (rc != 0) break;
        // lockedCount follows each lock as it is taken, so d4unlockRecords can release a partial
        // round.
        d->locks[taken] = wanted[static_cast<size_t>(taken)];
        d->lockedCount = taken + 1;
      }
      if (rc == 0) {
        cb->lockAttempts = attempts;
        if (file4unlockRange(&d->file, lock4gate, 1) != 0) return -1;
        return 0;
      }
      // The pending error is cleared so the releases below can run, and is then restored.
      int pending = cb->errorCode;
      cb->errorCode = 0;
      d4unlockRecords(d);
      file4unlockRange(&d->file, lock4gate, 1);
      if (pending != 0) cb->errorCode = pending;
    }
    if (rc == status4locked && (attemptsLeft == -1 || attemptsLeft > 0)) {
      u4waitSecond();
      if (attemptsLeft > 0) --attemptsLeft;
      continue;
    }
    break;
  }
  cb->lockAttempts = attempts;
  return rc;
}


int d4unlockFile(DATA4* d) {
  if (!d->fileLocked) return 0;
  if (file4unlockRange(&d->file, lock4fileStart, lock4fileLen) != 0) return -1;
  // Dropping the lock marks the saved old record as stale, with oldNumber set to -1.
  d->oldNumber = -1;
  d->oldValid = 0;
  d->fileLocked = 0;
  if (!d->file.exclusiveOpen) d->heldCount = -1;
  return 0;
}

int d4unlockAppend(DATA4* d) {
  if (!d->appendLocked) return 0;
  if (file4unlockRange(&d->file, lock4append, 1) != 0) return -1;
  d->appendLocked = 0;
  if (!d->file.exclusiveOpen) d->heldCount = -1;
  return 0;
}

// Locks are released from the last one backward. On a failure, lockedCount still counts those not
// yet released.
int d4unlockRecords(DATA4* d) {
  d->oldNumber = -1;
  d->oldValid = 0;
  while (d->lockedCount > 0) {
    if (file4unlockRange(&d->file, recordByte(d->locks[d->lockedCount - 1]), 1) != 0) return -1;
    --d->lockedCount;
  }
  return 0;
}

// Each family is released even when an earlier one fails.
int d4unlockData(DATA4* d) {
  int rc = 0;
  if (d4unlockFile(d) < 0) rc = -1;
  if (d4unlockAppend(d) < 0) rc = -1;
  if (d4unlockRecords(d) < 0) rc = -1;
  return rc;
}

int d4unlockAll(DATA4* d) {
  CODE4* cb = d->cb;
  // Tags are flushed before any lock is released.
  int rc = d4flushTags(d) < 0 ? -1 : 0;
  if (d4unlockData(d) < 0) rc = -1;
  if (d->memoFile.file.fd >= 0 && memo4file_unlock(&d->memoFile) < 0) rc = -1;
  if (d4unlockIndexes(d) < 0) rc = -1;
  // A pending error in cb makes the result -1 even when every release succeeded.
  return cb->errorCode < 0 ? -1 : rc;
}

// Every table in dataList is unlocked. One failure does not stop the rest.
int code4unlockAll(CODE4* cb) {
  int rc = 0;
  for (LINK4* l = l4first(&cb->dataList); l != nullptr; l = l4next(&cb->dataList, l))
    if (d4unlockAll(reinterpret_cast<DATA4*>(l)) < 0) rc = -1;
  return rc;
}
