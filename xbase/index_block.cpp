// Index blocks: block records and their images (from the index file's pool, or the
// heap when the pool cannot grow; each goes back where it came from), writing a
// changed block, and searching, inserting and removing inside one block.
#include "xbase/index.h"
#include "xbase/index_blocks.h"
#include "xbase/block_cache.h"
#include "xbase/byte_fields.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace xbase_bytes;
using namespace index4blocks;

namespace {

constexpr size_t kBlockHead = (sizeof(B4BLOCK) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);

void giveBlock(B4BLOCK* b, INDEX4* ix) {
  if (b->pooled) {
    // Without its index file the pool is being released, and every unit goes with it.
    if (ix != nullptr) mem4give(ix->blockPool, b);
    return;
  }
  u4globalFree(b->data);
  u4globalFree(b);
}

} // namespace

namespace index4blocks {

B4BLOCK* takeBlock(TAG4* t, int32_t fileBlock, bool wholeImage) {
  size_t bytes = static_cast<size_t>(t->index->blockBytes) + 2 * static_cast<size_t>(t->groupLen) + 8;
  B4BLOCK* b = t->spare;
  unsigned char* data = nullptr;
  int pooled = 0; // where the block came from, so it goes back there
  if (b != nullptr) {
    t->spare = reinterpret_cast<B4BLOCK*>(b->link.next);
    --t->spareCount;
    data = b->data;
    pooled = b->pooled;
  } else {
    INDEX4* ix = t->index;
    if (ix->blockPool == nullptr) {
      // Room for the block and two more entries of the largest group a tag
      // may have (at least three keys to a block).
      const size_t block = static_cast<size_t>(ix->blockBytes);
      ix->blockUnit = kBlockHead + block + 2 * ((block - 12) / 3) + 8;
      ix->blockPool = mem4pool(t->cb, t->cb->blockStart, static_cast<int>(ix->blockUnit), t->cb->blockExpand, 1);
    }
    void* unit = ix->blockPool != nullptr && kBlockHead + bytes <= ix->blockUnit ? mem4take(ix->blockPool, nullptr)
                                                                               : nullptr;
    if (unit != nullptr) {
      b = static_cast<B4BLOCK*>(unit);
      data = static_cast<unsigned char*>(unit) + kBlockHead;
      pooled = 1;
    } else {
      b = static_cast<B4BLOCK*>(u4globalAlloc(sizeof(B4BLOCK)));
      data = b != nullptr ? static_cast<unsigned char*>(u4globalAlloc(bytes)) : nullptr;
      if (data == nullptr) {
        u4globalFree(b);
        error4reportEx(t->cb, err4memory, "b4alloc()", nullptr, nullptr);
        return nullptr;
      }
    }
  }
  std::memset(b, 0, sizeof(*b));
  b->pooled = pooled;
  const size_t image = static_cast<size_t>(t->index->blockBytes);
  if (wholeImage) std::memset(data, 0, bytes);
  else std::memset(data + image, 0, bytes - image);
  b->tag = t;
  b->fileBlock = fileBlock;
  b->data = data;
  return b;
}

} // namespace index4blocks

B4BLOCK* b4alloc(TAG4* t, int32_t fileBlock) { return takeBlock(t, fileBlock, true); }

void b4free(B4BLOCK* b) {
  if (b == nullptr) return;
  TAG4* t = b->tag;
  // A seek frees and takes a block per level: a few are kept for the next.
  if (t != nullptr && t->spareCount < i4maxDepth + 2) {
    b->link.next = reinterpret_cast<LINK4*>(t->spare);
    t->spare = b;
    ++t->spareCount;
    return;
  }
  giveBlock(b, t != nullptr ? t->index : nullptr);
}

void t4releaseSpare(TAG4* t) {
  while (B4BLOCK* b = t->spare) {
    t->spare = reinterpret_cast<B4BLOCK*>(b->link.next);
    giveBlock(b, t->index);
  }
  t->spareCount = 0;
}

int b4flush(B4BLOCK* b) {
  if (!b->changed) return 0;
  INDEX4* ix = b->tag->index;
  if (b4numKeys(b) > b->tag->keysMax) return -1; // an unfinished split is never written
  if (file4writeAt(&ix->file, static_cast<int64_t>(b->fileBlock) * 512, b->data,
                   static_cast<size_t>(ix->blockBytes)) != 0)
    return -1;
  b->changed = 0;
  return 0;
}

int b4lastPos(const B4BLOCK* b) { return b4leaf(b) ? b4numKeys(b) - 1 : b4numKeys(b); }
void b4goEof(B4BLOCK* b) { b->keyOn = b4numKeys(b); }

namespace {
template <typename Cmp>
int seekInBlock(B4BLOCK* b, const char* key, size_t len, Cmp cmp) {
  int lo = 0, hi = b4numKeys(b);
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (cmp(b4key(b, mid), key, len) < 0) lo = mid + 1;
    else hi = mid;
  }
  b->keyOn = lo;
  if (lo < b4numKeys(b) && cmp(b4key(b, lo), key, len) == 0) return 0;
  return status4after;
}
} // namespace

int b4seek(B4BLOCK* b, const char* key, int len) {
  TAG4* t = b->tag;
  // Ascending character keys, the usual case, compare inline.
  if (t->cmp == cmpC) return seekInBlock(b, key, static_cast<size_t>(len), bytesCmp);
  return seekInBlock(b, key, static_cast<size_t>(len), t->cmp);
}

void b4insert(B4BLOCK* b, const void* key, int32_t rec) {
  const size_t g = static_cast<size_t>(b->tag->groupLen);
  int k = b4numKeys(b);
  int pos = b->keyOn;
  // Slot k carries only its 4-byte number.
  std::memmove(b4entry(b, pos + 1), b4entry(b, pos), static_cast<size_t>(k - pos) * g + 4);
  std::memset(b4entry(b, pos), 0, g);
  put32(b4entry(b, pos), static_cast<uint32_t>(rec));
  std::memcpy(b4key(b, pos), key, static_cast<size_t>(b->tag->keyLen));
  setK(b, k + 1);
  b->changed = 1;
}

void b4remove(B4BLOCK* b) {
  const size_t g = static_cast<size_t>(b->tag->groupLen);
  int k = b4numKeys(b);
  int pos = b->keyOn;
  bool leaf = b4leaf(b) != 0;
  std::memmove(b4entry(b, pos), b4entry(b, pos + 1), static_cast<size_t>(k - pos - 1) * g + 4);
  setK(b, k - 1);
  if (leaf) std::memset(b4entry(b, k - 1), 0, g);
  else std::memset(b4entry(b, k - 1) + 4, 0, g - 4);
  b->changed = 1;
}

int b4skip(B4BLOCK* b, int n) {
  int target = std::clamp(b->keyOn + n, 0, std::max(0, b4lastPos(b)));
  int moved = target - b->keyOn;
  b->keyOn = target;
  return moved;
}
