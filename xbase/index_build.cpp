// Index files, build layer: building every tag from the table (sort, then the tree
// level by level), and verifying a tree against the table. Guarantees: a rebuild
// that stops leaves the header stamped invalid, never an index that answers wrongly.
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

// One tree level's block under construction; the image has room past the block so an entry can be
// placed before the full block is written.
struct Level {
  std::vector<unsigned char> img;
  int n = 0; // entries (leaf keys, or branch children)
};

// Writes one tag's tree bottom-up, from keys already in order, through a sequential writer; `next`
// is the block number the next written block gets, and it carries on from one tag to the next.
struct Builder {
  INDEX4* ix;
  TAG4* t;
  FILE4SEQWRITE* w;
  int32_t next;
  std::vector<Level> levels;
  int32_t written = 0;

  unsigned char* entry(Level& l, int i) {
    return l.img.data() + 8 + static_cast<size_t>(i) * static_cast<size_t>(t->groupLen);
  }
  // Stores the entry count, writes the image at `next`, then clears it for the following block and
  // answers the block number it used.
  int32_t writeBlock(Level& l, int k) {
    put32(l.img.data(), static_cast<uint32_t>(k));
    int32_t blk = next;
    // Stops before a block number whose end, times 512, would pass INT32_MAX.
    if (next > INT32_MAX / 512 - ix->units) {
      error4reportEx(ix->cb, err4parm, "Index file too large", ix->file.name, nullptr);
      return -1;
    }
    if (file4seqWrite(w, l.img.data(), static_cast<size_t>(ix->blockBytes)) != 0) return -1;
    next += ix->units;
    ++written;
    std::fill(l.img.begin(), l.img.end(), 0);
    l.n = 0;
    return blk;
  }
  // Levels are made on demand: level 0 holds leaves, and each higher level is added when the one
  // below first sends up a child.
  Level& level(size_t i) {
    while (levels.size() <= i) {
      levels.emplace_back();
      levels.back().img.assign(static_cast<size_t>(ix->blockBytes) + 2 * static_cast<size_t>(t->groupLen) + 8, 0);
    }
    return levels[i];
  }
  // Adds a child block and the greatest key of its subtree to branch level `li`, writing the block
  // and sending a separator one level up once it is full.
  int pushBranch(size_t li, int32_t child, const unsigned char* key) {
    if (li > static_cast<size_t>(i4maxDepth))
      return error4reportEx(ix->cb, err4index, "Tree too deep", ix->file.name, nullptr);
    Level& l = level(li);
    const size_t kl = static_cast<size_t>(t->keyLen);
    put32(entry(l, l.n), static_cast<uint32_t>(child));
    std::memcpy(entry(l, l.n) + 4, key, kl);
    ++l.n;
    // A full branch holds keysMax keyed entries plus the greatest child in slot keysMax, so it is
    // written at keysMax + 1 entries.
    if (l.n < t->keysMax + 1) return 0;
    // The last child's key goes up as the separator, and its slot keeps only the child number. For
    // example, with keysMax 3, the fourth child's key is copied up and cleared, and the block is
    // written with k = 3.
    std::vector<unsigned char> sep(entry(l, l.n - 1) + 4, entry(l, l.n - 1) + 4 + kl);
    std::memset(entry(l, l.n - 1) + 4, 0, kl);
    int32_t blk = writeBlock(l, t->keysMax);
    if (blk < 0) return -1;
    return pushBranch(li + 1, blk, sep.data());
  }
  // Appends one key to the current leaf; a leaf is written once it holds keysMax keys.
  int addKey(int32_t rec, const unsigned char* key) {
    Level& l = level(0);
    const size_t kl = static_cast<size_t>(t->keyLen);
    put32(entry(l, l.n), static_cast<uint32_t>(rec));
    std::memcpy(entry(l, l.n) + 4, key, kl);
    // Slot n of the image is still zero, because writeBlock clears the image after each write, so
    // the written leaf carries record number 0 in slot k.
    if (++l.n < t->keysMax) return 0;
    // The leaf's last key is the greatest of its subtree and becomes its parent entry's key.
    std::vector<unsigned char> last(entry(l, l.n - 1) + 4, entry(l, l.n - 1) + 4 + kl);
    int32_t blk = writeBlock(l, l.n);
    if (blk < 0) return -1;
    return pushBranch(1, blk, last.data());
  }
  // Writes the partial blocks; answers the root.
  int32_t finish() {
    const size_t kl = static_cast<size_t>(t->keyLen);
    Level& leaf = level(0);
    int32_t carry = 0;
    std::vector<unsigned char> carryKey(kl, 0);
    // An empty tag still gets one empty leaf as its root.
    if (leaf.n > 0 || written == 0) {
      if (leaf.n > 0) carryKey.assign(entry(leaf, leaf.n - 1) + 4, entry(leaf, leaf.n - 1) + 4 + kl);
      carry = writeBlock(leaf, leaf.n);
      if (carry < 0) return -1;
    }
    // Each level takes the block carried up from below as its last child. A level left with a
    // single child writes no block and passes that child up. The last carry is the root.
    for (size_t li = 1; li < levels.size(); ++li) {
      Level& l = levels[li];
      if (carry > 0) {
        put32(entry(l, l.n), static_cast<uint32_t>(carry));
        std::memcpy(entry(l, l.n) + 4, carryKey.data(), kl);
        ++l.n;
        carry = 0;
      }
      if (l.n == 0) continue;
      carryKey.assign(entry(l, l.n - 1) + 4, entry(l, l.n - 1) + 4 + kl);
      // Example: with keysMax 3 and 5 keys, leaf A is written after 3 keys. Leaf B then gets 2,
      // and level 1 holds A and B, so it is written with k = 1 and becomes the root. Had level 1
      // held only A, A itself would be the root.
      if (l.n == 1) {
        carry = static_cast<int32_t>(get32(entry(l, 0)));
        std::fill(l.img.begin(), l.img.end(), 0);
        l.n = 0;
        continue;
      }
      std::memset(entry(l, l.n - 1) + 4, 0, kl);
      carry = writeBlock(l, l.n - 1);
      if (carry < 0) return -1;
    }
    return carry;
  }
};

// Fills one tag from the table's records.
int buildTag(INDEX4* ix, TAG4* t, Builder& bld, char* readBuf, size_t readBufSize) {
  CODE4* cb = ix->cb;
  DATA4* d = ix->data;
  SORT4 s;
  if (sort4init(&s, cb, t->keyLen, 0) != 0) return -1;
  // Sorting with the tag's own comparison puts descending and numeric tags in tree order.
  s.cmp = t->cmp;
  int32_t count = d4recordCount(d);
  int rc = count < 0 ? -1 : 0;
  FILE4SEQREAD r;
  if (rc == 0) rc = file4seqReadInit(&r, &d->file, d->headerLen, readBuf, readBufSize);
  // Reads the table's records in record order into the shared record buffer. This is why
  // rebuildCore saves and restores that buffer.
  for (int32_t rec = 1; rc == 0 && rec <= count; ++rec) {
    if (file4seqReadAll(&r, d->record, static_cast<size_t>(d->recordLen)) != 0) {
      rc = -1;
      break;
    }
    d->recNo = rec;
    for (int i = 0; i < d->memoCount; ++i) d->memos[i].status = 1;
    // A record the filter rejects gives no key, and a filter error ends the build.
    if (t->filter != nullptr) {
      int f = expr4true(t->filter);
      if (f < 0) {
        rc = -1;
        break;
      }
      if (f == 0) continue;
      t->hasKeys = 1;
    }
    char* key = nullptr;
    if (t4keyFromRecord(t, &key) < 0 || sort4put(&s, rec, key, nullptr) != 0) rc = -1;
  }
  if (rc == 0) rc = sort4getInit(&s);
  std::vector<unsigned char> prev(static_cast<size_t>(t->keyLen));
  bool havePrev = false;
  while (rc == 0) {
    int32_t rec = 0;
    void* key = nullptr;
    void* info = nullptr;
    int g = sort4get(&s, &rec, &key, &info);
    if (g < 0) rc = -1;
    if (g != 0) break;
    // After sorting, equal keys are adjacent, so comparing each one with the last key kept finds
    // every duplicate.
    if (t->uniqueCode != 0 && havePrev &&
        t->cmp(prev.data(), key, static_cast<size_t>(t->keyLen)) == 0) {
      if (t->uniqueCode == err4unique) {
        rc = error4reportEx(cb, err4unique, "Creating Tag", t->alias, nullptr);
        break;
      }
      if (t->uniqueCode == status4unique) {
        rc = status4unique;
        break;
      }
      // Any other unique code drops the duplicate, keeping the first of the equal keys in sort
      // order.
      continue;
    }
    std::memcpy(prev.data(), key, prev.size());
    havePrev = true;
    if (bld.addKey(rec, static_cast<unsigned char*>(key)) < 0) rc = -1;
  }
  sort4free(&s);
  // On failure the tree is left unfinished. Its blocks are already on disk, but the header was
  // stamped before the build began.
  if (rc != 0) return rc;
  int32_t root = bld.finish();
  if (root < 0) return -1;
  t->root = root;
  return 0;
}

} // namespace

namespace {
int rebuildCore(INDEX4* ix);
}

// The build writes past the block cache, so a running cache stands aside.
int i4rebuild(INDEX4* ix) {
  CODE4* cb = ix->cb;
  if (cb->errorCode < 0) return -1;
  // A suspended cache is restarted only after a successful rebuild.
  bool cacheWasRunning = code4cacheRunning(cb) != 0;
  if (cacheWasRunning && code4cacheSuspend(cb) != 0) return -1;
  cb->activity |= 0x40;
  int rc = rebuildCore(ix);
  if (cacheWasRunning && rc == 0) code4cacheStart(cb);
  return rc;
}

namespace {

int rebuildCore(INDEX4* ix) {
  CODE4* cb = ix->cb;
  DATA4* d = ix->data;
  // The file may be new and empty: take the lock byte without the version check.
  bool wasLocked = i4lockTest(ix) != 0;
  if (!wasLocked) {
    // Takes the lock byte directly, since a new file has no version to check.
    int lrc = file4lockRange(&ix->file, lock4gate, 1);
    if (lrc != 0) return lrc;
    ix->locked = 1;
  }
  int rc = 0;
  int nTags = ix->tags.count;
  // Tag headers occupy one block each, starting at block 4, and the trees begin past them.
  ix->firstData = 4 + nTags * ix->units;
  // This lets i4blockOk accept any block number while nothing yet bounds the file.
  ix->eof = INT32_MAX; // blocks are placed, not checked, while building
  int i = 0;
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t), ++i) {
    dropBlocks(t);
    if (setupKey(t, false) != 0) return -1;
    t->hasKeys = 0;
    // Each tag's header block sits in tag-list order, which matches the table image written later.
    t->headerOffset = static_cast<int64_t>(4 + i * ix->units) * 512;
  }
  // A rebuild stopped half way must not leave a file that opens.
  unsigned char stamp[4] = {0};
  // The full header written at the end puts these bytes back from ix->header.
  if (file4writeAt(&ix->file, 20, stamp, sizeof(stamp)) != 0) return -1;

  // The sequential read and write buffers are each at least 1024 bytes.
  const size_t bufSize = static_cast<size_t>(std::max(cb->rebuildBufferSize, 1024));
  std::vector<char> wbuf(bufSize);
  std::vector<char> rbuf(bufSize);
  // The build loads each record into d->record, so the current record is restored afterwards,
  // including one byte past its length.
  std::vector<char> savedRecord(d->record, d->record + d->recordLen + 1);
  int32_t savedRecNo = d->recNo;
  FILE4SEQWRITE w;
  rc = file4seqWriteInit(&w, &ix->file, static_cast<int64_t>(ix->firstData) * 512, wbuf.data(), wbuf.size());
  int32_t next = ix->firstData;
  for (TAG4* t = firstTag(ix); rc == 0 && t != nullptr; t = nextTag(ix, t)) {
    ++t->counter;
    Builder bld{ix, t, &w, next, {}, 0};
    rc = buildTag(ix, t, bld, rbuf.data(), rbuf.size());
    next = bld.next;
  }
  if (rc == 0) rc = file4seqFlush(&w);
  std::memcpy(d->record, savedRecord.data(), savedRecord.size());
  d->recNo = savedRecNo;
  for (int m = 0; m < d->memoCount; ++m) d->memos[m].status = 1;
  // On failure eof covers the blocks written so far.
  if (rc != 0) {
    ix->eof = next;
    return rc;
  }

  ix->eof = next;
  // The trees were written contiguously from firstData, so no block is free.
  ix->freeList = 0;
  put32(ix->header + 32, static_cast<uint32_t>(ix->eof));
  put32(ix->header + 36, 0);
  u4todayYMD(ix->header + 1);
  put16(ix->header + 28, static_cast<uint32_t>(nTags));
  // All blocks before firstData are written in one pass: the header, the tag table, and each tag's
  // header at its offset.
  std::vector<unsigned char> head(static_cast<size_t>(ix->firstData) * 512, 0);
  std::memcpy(head.data(), ix->header, sizeof(ix->header));
  head[529] = 1;
  tagTableImage(ix, head.data() + kHeadArea);
  i = 0;
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t), ++i) {
    tagHeaderImage(t, head.data() + t->headerOffset, ix->blockBytes);
    t->hasKeysWritten = t->hasKeys;
    t->headerChanged = t->rootChanged = 0;
  }
  rc = file4seqWriteInit(&w, &ix->file, 0, wbuf.data(), wbuf.size());
  if (rc == 0) rc = file4seqWrite(&w, head.data(), head.size());
  if (rc == 0) rc = file4seqFlush(&w);
  // Truncating to the new end drops any trees from an earlier, larger file.
  if (rc == 0) rc = file4lenSet(&ix->file, static_cast<int64_t>(ix->eof) * 512);
  ix->headerChanged = 0;
  if (rc != 0) return -1;
  // Fields keyed directly by a production tag are marked in the table.
  if (ix->header[24] != 0 && !d->file.readOnlyOpen) {
    // A field counts as keyed directly when a tag's expression source equals its name without
    // regard to case. Byte 31 of that field's 32-byte descriptor in the table header is then set.
    unsigned char one = 1;
    for (int f = 0; f < d->fieldCount; ++f)
      for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t))
        if (strcasecmp(expr4source(t->expr), d->fields[f].name) == 0) {
          if (file4writeAt(&d->file, 32 + 32 * static_cast<int64_t>(f) + 31, &one, 1) != 0) return -1;
          break;
        }
  }
  // The lock is released only if this call took it.
  if (!wasLocked && i4unlock(ix) < 0) return -1;
  return 0;
}

} // namespace

namespace {

// Order-free digest of (key, record) pairs: equal multisets give equal sums.
uint64_t pairHash(const void* key, size_t len, int32_t rec) {
  // The record number is folded into the start value, then each key byte is mixed in.
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(static_cast<uint32_t>(rec));
  h *= 1099511628211ull;
  const auto* p = static_cast<const unsigned char*>(key);
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  // The final shifts and multiply spread every input bit across the result, so the sums below mix
  // well.
  h ^= h >> 31;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

// Holds the sum, the sum of squares (both wrapping modulo 2^64) and the count of pair hashes.
// Adding them in any order gives the same digest, so table order and tree order can be compared.
struct Digest {
  uint64_t sum = 0;
  uint64_t mixed = 0;
  int64_t count = 0;
  void add(const void* key, size_t len, int32_t rec) {
    uint64_t h = pairHash(key, len, rec);
    sum += h;
    mixed += h * h;
    ++count;
  }
  bool operator==(const Digest&) const = default;
};

// 0 consistent, 1 not, -1 error; the index is locked by the caller.
int verifyLocked(INDEX4* ix) {
  CODE4* cb = ix->cb;
  DATA4* d = ix->data;
  const int savedOff = cb->errorOff;
  // Errors stay unreported while the trees are checked. An index error means damage and answers 1,
  // while any other error answers -1.
  cb->errorOff = 1;
  int damaged = 0;
  for (TAG4* t = firstTag(ix); t != nullptr && damaged == 0; t = nextTag(ix, t)) {
    if (t4check(t) != 0) {
      if (cb->errorCode != err4index) {
        cb->errorOff = savedOff;
        return -1;
      }
      cb->errorCode = 0;
      damaged = 1;
    }
  }
  cb->errorOff = savedOff;
  if (damaged) return 1;
  const int nTags = ix->tags.count;
  std::vector<Digest> want(static_cast<size_t>(nTags)), have(static_cast<size_t>(nTags));
  // A unique tag keeps each key once, from the first record that gives it.
  std::vector<std::unordered_set<std::string>> seen(static_cast<size_t>(nTags));
  int32_t count = d4recordCount(d);
  if (count < 0) return -1;
  std::vector<char> savedRecord(d->record, d->record + d->recordLen + 1);
  const int32_t savedRecNo = d->recNo;
  std::vector<char> buf(65536);
  FILE4SEQREAD r;
  int rc = file4seqReadInit(&r, &d->file, d->headerLen, buf.data(), buf.size());
  for (int32_t rec = 1; rc == 0 && rec <= count; ++rec) {
    if (file4seqReadAll(&r, d->record, static_cast<size_t>(d->recordLen)) != 0) {
      rc = -1;
      break;
    }
    d->recNo = rec;
    for (int m = 0; m < d->memoCount; ++m) d->memos[m].status = 1;
    int i = 0;
    // A filter error sets rc, which ends both loops.
    for (TAG4* t = firstTag(ix); rc == 0 && t != nullptr; t = nextTag(ix, t), ++i) {
      if (t->filter != nullptr) {
        int f = expr4true(t->filter);
        if (f < 0) rc = -1;
        if (f <= 0) continue;
      }
      char* key = nullptr;
      if (t4keyFromRecord(t, &key) < 0) rc = -1;
      else if (t->uniqueCode == 0 || seen[static_cast<size_t>(i)].emplace(key, static_cast<size_t>(t->keyLen)).second)
        want[static_cast<size_t>(i)].add(key, static_cast<size_t>(t->keyLen), rec);
    }
  }
  std::memcpy(d->record, savedRecord.data(), savedRecord.size());
  d->recNo = savedRecNo;
  for (int m = 0; m < d->memoCount; ++m) d->memos[m].status = 1;
  if (rc != 0) return -1;
  int i = 0;
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t), ++i) {
    // Walks the tree from the first key. The loop stops at end of file or when a skip cannot move.
    if (t4top(t) < 0) return -1;
    while (!t4eof(t)) {
      have[static_cast<size_t>(i)].add(t4key(t), static_cast<size_t>(t->keyLen), t4recordNumber(t));
      int32_t moved = t4skip(t, 1);
      if (moved < 0) return -1;
      if (moved == 0) break;
    }
    // Any difference in count, sum or sum of squares means a key is missing, extra or points at
    // the wrong record.
    if (!(want[static_cast<size_t>(i)] == have[static_cast<size_t>(i)])) return 1;
  }
  return 0;
}

} // namespace

int i4verify(INDEX4* ix) {
  if (ix == nullptr || ix->cb->errorCode < 0) return -1;
  const bool wasLocked = i4lockTest(ix) != 0;
  if (!wasLocked) {
    int lk = i4lock(ix);
    // A busy index answers 50 from i4lock, which is passed on as it stands.
    if (lk != 0) return lk < 0 ? -1 : lk;
  }
  int rc = verifyLocked(ix);
  // A failed unlock turns even a consistent answer into -1.
  if (!wasLocked && i4unlock(ix) < 0) rc = -1;
  return rc;
}

// The index file's path: the given name, or the table's own name, with ".mdx"
// (a given extension is kept).
