// Index files, file layer: create, open and close, the file header and tag table,
// tags, the free-block list and flushing. Locks and version checks are in
// index_locks.cpp, rebuild and verification in index_build.cpp.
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


namespace index4internal {


// Raises err4index naming the index file and the part that failed; the result of error4reportEx is
// returned as is, so setupKey and i4open's fail lambda can pass it straight back.
int notIndex(CODE4* cb, const char* name, const char* line) {
  return error4reportEx(cb, err4index, name, line, nullptr);
}

// Lower-case 'n' and 'd' expression types map to the upper-case key types; any other type passes
// through unchanged, and t4setKeyType then rejects it.
char keyTypeOf(char exprType) {
  switch (exprType) {
    case 'C': return 'C';
    case 'N': case 'n': return 'N';
    case 'D': case 'd': return 'D';
    default: return exprType;
  }
}

// An entry is a 4-byte block or record number plus the key, rounded up to a multiple of 4: keyLen
// 10 gives 17 / 4 * 4 = 16, and keyLen 8 gives 12.
int groupLenOf(int keyLen) { return (keyLen + 7) / 4 * 4; }

// Key length, type, routines and block capacity from the key expression.
int setupKey(TAG4* t, bool fromFile) {
  t->exprType = expr4type(t->expr);
  t->keyLen = expr4keyLen(t->expr);
  if (t4setKeyType(t, keyTypeOf(t->exprType)) != 0) return -1;
  t->groupLen = groupLenOf(t->keyLen);
  // The first 12 bytes of a block are not used for entries: a 1,024-byte block with groupLen 16
  // holds (1024 - 12) / 16 = 63 entries.
  t->keysMax = (t->index->blockBytes - 12) / t->groupLen;
  // A block that cannot hold at least 3 entries is refused. When the tag is read from a file, this
  // is reported as the file not being an index; during creation it is a parameter error naming the
  // tag.
  if (t->keyLen <= 0 || t->keysMax < 3) {
    if (fromFile) return notIndex(t->cb, t->index->file.name, "Key too long");
    return error4reportEx(t->cb, err4parm, "Key too long", t->alias, nullptr);
  }
  return 0;
}

// The tag comes from the pool zeroed. Its alias is the first 10 characters of the name, with
// trailing blanks cut and upper-cased, which is the form i4tagByName compares against. The tag
// goes at the end of ix->tags, so list order is the order of creation or of the tag table.
TAG4* newTag(INDEX4* ix, const char* name) {
  CODE4* cb = ix->cb;
  auto* t = static_cast<TAG4*>(mem4poolTake(cb, &cb->tagPool, cb->tagStart,
                                            static_cast<int>(sizeof(TAG4)), cb->tagExpand, 0));
  if (t == nullptr) {
    error4reportEx(cb, err4memory, "Tag", nullptr, nullptr);
    return nullptr;
  }
  std::memset(t, 0, sizeof(*t));
  t->index = ix;
  t->cb = cb;
  // root -1 means the root has not been read yet; loadRoot and i4extend fetch it from the tag
  // header when needed.
  t->root = -1;
  size_t n = 0;
  while (name[n] != 0 && n < 10) ++n;
  while (n > 0 && name[n - 1] == ' ') --n;
  std::memcpy(t->alias, name, n);
  c4upper(t->alias);
  l4append(&ix->tags, &t->link);
  return t;
}

// Frees the expressions and the memory; i4close drops the tag's blocks before calling this.
void freeTag(INDEX4* ix, TAG4* t) {
  expr4free(t->expr);
  expr4free(t->filter);
  l4remove(&ix->tags, &t->link);
  t4releaseSpare(t);
  mem4give(ix->cb->tagPool, t);
}

// Drops a tag's blocks without writing them (their contents are stale).
void dropBlocks(TAG4* t) {
  while (t->depth > 0) {
    B4BLOCK* b = t->path[--t->depth];
    b4free(b);
  }
}

// A key or filter naming another table would read through a handle that
// outlives that table's close.
bool ownTableOnly(const EXPR4* e) {
  // Checks every token and, recursively, each calculation's expression; one token bound to a table
  // other than the expression's own data is enough to fail.
  for (const EXPR4TOKEN& tok : e->tokens) {
    if (tok.table != nullptr && tok.table != e->data) return false;
    if (tok.calc != nullptr && tok.calc->expr != nullptr && !ownTableOnly(tok.calc->expr)) return false;
  }
  return true;
}

TAG4* firstTag(INDEX4* ix) { return reinterpret_cast<TAG4*>(l4first(&ix->tags)); }
TAG4* nextTag(INDEX4* ix, TAG4* t) { return reinterpret_cast<TAG4*>(l4next(&ix->tags, &t->link)); }

// Layout of a tag header block: root at 0, flags at 8, key type at 9, key length at 12, keysMax at
// 14, groupLen at 18, change counter at 20, unique word at 22, key expression at 24, filter flag
// at 245, hasKeys at 246, filter text at i4filterOffset. openTag reads back these same offsets.
void tagHeaderImage(const TAG4* t, unsigned char* img, int blockBytes) {
  // Zeroing the whole block first ends both texts with a zero unless they fill their slots.
  std::memset(img, 0, static_cast<size_t>(blockBytes));
  put32(img, static_cast<uint32_t>(t->root));
  img[8] = t->flags;
  img[9] = static_cast<unsigned char>(t->keyType);
  put16(img + 12, static_cast<uint32_t>(t->keyLen));
  put16(img + 14, static_cast<uint32_t>(t->keysMax));
  img[16] = t->keyType == 'D' ? 1 : 0;
  put16(img + 18, static_cast<uint32_t>(t->groupLen));
  img[20] = t->counter;
  put16(img + 22, t->uniqueCode != 0 ? 0x4000 : 0);
  const char* src = expr4source(t->expr);
  std::memcpy(img + 24, src, std::min<size_t>(std::strlen(src), i4exprMax));
  if (t->filter != nullptr) {
    img[245] = 1;
    img[246] = static_cast<unsigned char>(t->hasKeys);
    const char* f = expr4source(t->filter);
    std::memcpy(img + i4filterOffset, f,
                std::min<size_t>(std::strlen(f), static_cast<size_t>(blockBytes - i4filterOffset - 1)));
  }
}

// Each tag gets a 32-byte entry: its header's 512-byte unit number, its alias, and its key type.
void tagTableImage(INDEX4* ix, unsigned char* table) {
  std::memset(table, 0, kTagTable);
  int n = 0;
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t), ++n) {
    unsigned char* e = table + static_cast<size_t>(n) * kTagEntry;
    put32(e, static_cast<uint32_t>(t->headerOffset / 512));
    std::memcpy(e + 4, t->alias, std::strlen(t->alias));
    e[15] = 0x10; // word 4096 at 14; byte 14 is the name's terminator
    e[19] = 2;
    e[20] = static_cast<unsigned char>(t->keyType);
    // Entry 0 is the root of the name tree and has no parent.
    if (n == 0) continue;
    // Name tree rooted at tag 1; smaller names go left.
    int node = 0;
    // Tree links are 1-based entry numbers, where 0 means none: byte 16 is the left child, 17 the
    // right, 18 the parent. For tags A, C, B in that order: C is greater than A, so A[17] = 2. B
    // is greater than A and less than C, so C[16] = 3 and B[18] = 2.
    for (int guard = 0; guard < i4maxTags; ++guard) {
      unsigned char* cur = table + static_cast<size_t>(node) * kTagEntry;
      // The 11 bytes include the alias's terminator, so a shorter name that is a prefix of another
      // sorts before it.
      bool left = std::memcmp(e + 4, cur + 4, 11) < 0;
      int child = cur[left ? 16 : 17];
      if (child == 0) {
        cur[left ? 16 : 17] = static_cast<unsigned char>(n + 1);
        e[18] = static_cast<unsigned char>(node + 1);
        break;
      }
      node = child - 1;
    }
  }
}

} // namespace index4internal

using namespace index4internal;

// The header is written only when marked changed; eof and the free-list head are stored at 32 and
// 36 first, so the file always gets the current values.
int i4writeHeader(INDEX4* ix) {
  if (!ix->headerChanged) return 0;
  put32(ix->header + 32, static_cast<uint32_t>(ix->eof));
  put32(ix->header + 36, static_cast<uint32_t>(ix->freeList));
  if (file4writeAt(&ix->file, 0, ix->header, sizeof(ix->header)) != 0) return -1;
  ix->headerChanged = 0;
  return 0;
}

// Returns the 512-unit number of a block to use. The head of the free list is taken when it checks
// out; otherwise the block is appended at eof. For example, eof 4 and units 2 give block 4 and
// leave eof at 6.
int32_t i4extend(INDEX4* ix) {
  if (ix->cb->errorCode < 0) return -1;
  if (ix->freeList != 0) {
    int32_t blk = ix->freeList;
    bool ok = i4blockOk(ix, blk);
    // An empty root looks like a free block: compare with every root, also
    // the ones not read yet.
    for (TAG4* t = firstTag(ix); ok && t != nullptr; t = nextTag(ix, t)) {
      int32_t root = t->root;
      if (root < 0) {
        unsigned char r[4] = {0};
        if (file4readAt(&ix->file, t->headerOffset, r, 4) != 0) return -1;
        // A stored root that is out of range is clamped, so it simply matches no block.
        root = static_cast<int32_t>(std::min<uint32_t>(get32(r), INT32_MAX));
      }
      ok = root != blk;
    }
    unsigned char head[8] = {0};
    if (ok) ok = file4read(&ix->file, static_cast<int64_t>(blk) * 512, head, 8) == 8;
    if (ix->cb->errorCode < 0) return -1;
    uint32_t link = get32(head + 4);
    // A head that is not a free block is dropped rather than handed out.
    ok = ok && get32(head) == 0 && (link == 0 || i4blockOk(ix, link)) && link != static_cast<uint32_t>(blk);
    ix->headerChanged = 1;
    if (ok) {
      ix->freeList = static_cast<int32_t>(link);
      return blk;
    }
    // A bad head abandons the whole free list: its blocks are not handed out again, and the new
    // block comes from eof.
    ix->freeList = 0;
  }
  // This keeps eof + units within INT32_MAX / 512, so a unit number times 512 still fits an int32
  // byte offset.
  if (ix->eof > INT32_MAX / 512 - ix->units)
    return error4reportEx(ix->cb, err4parm, "Index file too large", ix->file.name, nullptr);
  int32_t blk = ix->eof;
  ix->eof += ix->units;
  ix->headerChanged = 1;
  return blk;
}

// Pushes the block onto the front of the free list as a zeroed block image whose offset 4 links
// the old head; the next i4extend hands out this block first.
int i4freeBlock(INDEX4* ix, int32_t blk) {
  std::vector<unsigned char> img(static_cast<size_t>(ix->blockBytes), 0);
  put32(img.data() + 4, static_cast<uint32_t>(ix->freeList));
  if (file4writeAt(&ix->file, static_cast<int64_t>(blk) * 512, img.data(), img.size()) != 0) return -1;
  ix->freeList = blk;
  ix->headerChanged = 1;
  return 0;
}

// Every tag is flushed even after one fails; the result is -1 if any did.
int i4flushTags(INDEX4* ix) {
  int rc = 0;
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t))
    if (t4flush(t) < 0) rc = -1;
  return rc;
}

// Tags first, then the file header, then the file itself; each step runs even when an earlier one
// fails.
int i4flush(INDEX4* ix) {
  int rc = i4flushTags(ix);
  if (i4writeHeader(ix) < 0) rc = -1;
  if (file4flushKeepError(&ix->file) < 0) rc = -1;
  return rc;
}

TAG4* i4tagByName(INDEX4* ix, const char* name) {
  if (ix == nullptr) return nullptr;
  char want[11] = {0};  // a null name matches no tag
  u4copyBounded(want, name, sizeof(want));
  // The name is cut to 10 characters and upper-cased to match the form newTag stores.
  c4upper(want);
  for (TAG4* t = firstTag(ix); t != nullptr; t = nextTag(ix, t))
    if (std::strcmp(t->alias, want) == 0) return t;
  // Not finding the tag raises err4tagName only when tagNameError is set; otherwise it is a silent
  // null.
  if (ix->cb->tagNameError) error4reportEx(ix->cb, err4tagName, name, nullptr, nullptr);
  return nullptr;
}


// A data file opened exclusively counts as locked, since no other program can write this index
// then.
int i4lockTest(INDEX4* ix) { return ix->locked || ix->data->file.exclusiveOpen ? 1 : 0; }

// With a name, that name is used with the mdx extension. Without one, the path is the table's own
// file name with the mdx extension, which i4create marks as the production index.
static void indexPath(const DATA4* d, const char* name, char (&path)[u4pathMax]) {
  if (name != nullptr) {
    u4copyBounded(path, name, sizeof(path));
    u4setExtension(path, sizeof(path), "mdx", 0);
  } else {
    u4copyBounded(path, d->file.name, sizeof(path));
    u4setExtension(path, sizeof(path), "mdx", 1);
  }
}

// A cleared index handle of table d from the pool, or null with the error raised.
static INDEX4* indexTake(DATA4* d) {
  CODE4* cb = d->cb;
  auto* ix = static_cast<INDEX4*>(mem4poolTake(cb, &cb->indexPool, cb->indexStart,
                                               static_cast<int>(sizeof(INDEX4)), cb->indexExpand, 0));
  if (ix == nullptr) {
    error4reportEx(cb, err4memory, "Index", nullptr, nullptr);
    return nullptr;
  }
  std::memset(ix, 0, sizeof(*ix));
  // fd -1 marks that no file is open; i4close tests fd >= 0 before flushing.
  ix->file.fd = -1;
  ix->cb = cb;
  ix->data = d;
  return ix;
}

namespace {

// Why the block size or a tag description cannot be taken, or nullptr.
const char* refusedTagInfo(int bytes, const TAG4INFO* tags) {
  // Accepts whole 512-byte units from 2 to 63, matching the unit range i4open accepts. The list
  // ends at a null pointer or a null name.
  if (bytes % 512 != 0 || bytes < 1024 || bytes > 32256) return "Block size";
  int nTags = 0;
  for (const TAG4INFO* ti = tags; ti != nullptr && ti->name != nullptr; ++ti, ++nTags) {
    if (nTags >= i4maxTags) return "Too many tags";
    if (ti->name[0] == 0) return "Tag name";
    if (ti->expression == nullptr || std::strlen(ti->expression) > i4exprMax) return "Key expression";
    // The filter must leave its slot's last byte free for the terminator.
    if (ti->filter != nullptr && std::strlen(ti->filter) >= static_cast<size_t>(bytes - i4filterOffset))
      return "Filter expression";
  }
  return nullptr;
}

// The file header of a new index file of the table.
void startHeader(INDEX4* ix, DATA4* d, const char* name, int bytes) {
  ix->blockBytes = bytes;
  // A 2,048-byte block gives 4 units. i4open later requires the bytes at 22 to equal the units at
  // 20 times 512.
  ix->units = bytes / 512;
  ix->header[0] = 2;
  u4todayYMD(ix->header + 44);
  char tableName[u4pathMax];
  u4namePart(tableName, sizeof(tableName), d->file.name, 0, 0);
  std::memcpy(ix->header + 4, tableName, std::min<size_t>(std::strlen(tableName), 11));
  put16(ix->header + 20, static_cast<uint32_t>(ix->units));
  put16(ix->header + 22, static_cast<uint32_t>(bytes));
  // Byte 24 is 1 only for the production index, the one named after the table.
  ix->header[24] = name == nullptr ? 1 : 0;
  ix->header[25] = 48;
  put16(ix->header + 26, 32);
}

// A tag of a new index file from its description: 0, or negative with the error raised.
int createTag(DATA4* d, INDEX4* ix, const TAG4INFO* ti) {
  CODE4* cb = d->cb;
  TAG4* t = newTag(ix, ti->name);
  if (t == nullptr) return -1;
  t->flags = 0x10;
  if (ti->unique != 0) {
    t->flags |= 0x40;
    t->uniqueCode = ti->unique;
  }
  // descending must be set before setupKey, because t4setKeyType picks the descending comparator
  // from it.
  if (ti->descending) {
    t->flags |= 0x08;
    t->descending = 1;
  }
  t->expr = expr4parseData(d, ti->expression);
  if (t->expr == nullptr) {
    if (cb->errorCode >= 0) error4reportEx(cb, err4index, "Key expression", ti->expression, nullptr);
    return -1;
  }
  // On any failure, the half-made tag stays in ix->tags; i4create's i4close frees it.
  if (!ownTableOnly(t->expr)) return error4reportEx(cb, err4dataName, "Key expression", ti->expression, nullptr);
  if (ti->filter != nullptr && ti->filter[0] != 0) {
    t->filter = expr4parseData(d, ti->filter);
    if (t->filter != nullptr && !ownTableOnly(t->filter))
      return error4reportEx(cb, err4dataName, "Filter expression", ti->filter, nullptr);
    if (t->filter == nullptr || expr4type(t->filter) != 'L') {
      if (cb->errorCode >= 0) error4reportEx(cb, err4index, "Filter should be Logical", ti->filter, nullptr);
      return -1;
    }
    t->hasFilter = 1;
  }
  return setupKey(t, false) != 0 ? -1 : 0;
}

} // namespace

INDEX4* i4create(DATA4* d, const char* name, const TAG4INFO* tags) {
  if (d == nullptr) return nullptr;
  CODE4* cb = d->cb;
  if (cb->errorCode < 0) return nullptr;
  // A negative error stops the create; a positive status left from earlier is cleared.
  if (cb->errorCode > 0) cb->errorCode = 0;
  const int bytes = cb->blockSize;
  if (const char* bad = refusedTagInfo(bytes, tags)) {
    error4reportEx(cb, err4parm, "i4create()", bad, nullptr);
    return nullptr;
  }
  // A lock already held on the data file is left held, and one taken here is released on every
  // path after it.
  bool hadLock = d4lockTestFile(d) != 0;
  if (d4lockFile(d) != 0) return nullptr;

  char path[u4pathMax];
  indexPath(d, name, path);
  INDEX4* ix = indexTake(d);
  if (ix == nullptr) return nullptr;
  // The handle is linked before any tag is made so that i4close, which unlinks it, can clean up on
  // failure.
  l4append(&d->indexes, &ix->link);
  startHeader(ix, d, name, bytes);
  int rc = 0;
  for (const TAG4INFO* ti = tags; rc == 0 && ti != nullptr && ti->name != nullptr; ++ti) rc = createTag(d, ix, ti);
  // The file is made only once every tag is known to fit.
  if (rc == 0 && file4create(&ix->file, cb, path, 1) != 0) rc = cb->errorCode < 0 ? -1 : cb->errorCode;
  if (rc == 0) rc = i4rebuild(ix);
  if (rc != 0) {
    i4close(ix);
    // i4close puts errorCode back to what it found. status4unique from the rebuild is set again so
    // the caller can see why null came back.
    if (rc == status4unique) cb->errorCode = status4unique;
    if (!hadLock) d4unlockFile(d);
    return nullptr;
  }
  // Byte 28 of the data file is set to 1 only for a production index on a writable table, and
  // productionIndex is set only if that write succeeded.
  if (name == nullptr && !d->file.readOnlyOpen) {
    unsigned char one = 1;
    if (file4writeAt(&d->file, 28, &one, 1) == 0) d->productionIndex = 1;
  }
  if (!hadLock) d4unlockFile(d);
  if (cb->errorCode >= 0) file4setCache(&ix->file, cb->cacheMode, 2);
  return cb->errorCode < 0 ? nullptr : ix;
}

namespace {

// Marks a failure of openTag whose error is raised already.
const char kRaised[] = "";

// Text of a header slot, trailing blanks cut.
void slotText(char* text, size_t size, const unsigned char* slot) {
  // Exactly size - 1 bytes are copied, so the text stops at the slot's first zero or at that
  // limit.
  std::memcpy(text, slot, size - 1);
  text[size - 1] = 0;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

// Reads the tag of one tag-table entry into a new tag of the index file, checking
// its header against the file: nullptr, or the line its failure is reported with
// (kRaised: reported already).
const char* openTag(DATA4* d, INDEX4* ix, const unsigned char* entry, std::vector<unsigned char>& img,
                    int64_t fileLen, int32_t* firstData) {
  CODE4* cb = d->cb;
  const unsigned bytes = static_cast<unsigned>(ix->blockBytes);
  const uint32_t hb = get32(entry);
  // Units 0 to 3 hold the header area and tag table: 544 + 1504 = 2048 = 4 × 512. The tag header
  // block must lie wholly inside the file.
  if (hb < 4 || static_cast<int64_t>(hb) * 512 + bytes > fileLen) return "Tag header";
  *firstData = std::max<int32_t>(*firstData, static_cast<int32_t>(hb) + ix->units);
  if (file4readAt(&ix->file, static_cast<int64_t>(hb) * 512, img.data(), bytes) != 0) return "Tag header";
  char tagName[11] = {0};
  std::memcpy(tagName, entry + 4, 10);
  TAG4* t = newTag(ix, tagName);
  if (t == nullptr) return kRaised;
  t->headerOffset = static_cast<int64_t>(hb) * 512;
  t->flags = img[8];
  t->descending = (img[8] & 0x08) != 0;
  t->counter = img[20];
  // The file does not say which unique status to return, so the CODE4 default is used.
  if ((img[8] & 0x40) != 0 || get16(img.data() + 22) == 0x4000) t->uniqueCode = cb->defaultUnique;
  char text[i4exprMax + 1];
  slotText(text, sizeof(text), img.data() + 24);
  t->expr = expr4parseData(d, text);
  if (t->expr == nullptr || !ownTableOnly(t->expr)) return "Key expression";
  // The stored type is kept before setupKey sets keyType from the expression, so the two can be
  // compared.
  const int hdrType = img[9];
  if (setupKey(t, true) != 0) return "Key";
  if (hdrType != t->keyType) {
    if (hdrType != 'C' && hdrType != 'N' && hdrType != 'D') {
      error4reportEx(cb, err4info, "Invalid key type in index file", ix->file.name, t->alias);
      return kRaised;
    }
    return "Key type";
  }
  // The stored sizes must equal those the expression gives now; otherwise the blocks cannot be
  // read with this key layout.
  if (get16(img.data() + 12) != t->keyLen || get16(img.data() + 18) != t->groupLen ||
      get16(img.data() + 14) != t->keysMax)
    return "Key length";
  if (img[245] != 1) return nullptr;
  std::vector<char> ftext(img.size() - i4filterOffset); // the block's last byte is not part of it
  slotText(ftext.data(), ftext.size(), img.data() + i4filterOffset);
  if (ftext[0] == 0) return nullptr;
  t->filter = expr4parseData(d, ftext.data());
  if (t->filter != nullptr && !ownTableOnly(t->filter)) return "Filter expression";
  if (t->filter == nullptr || expr4type(t->filter) != 'L') return "Filter should be Logical";
  t->hasFilter = 1;
  // hasKeysWritten holds what the file says, so versionCheckCore can detect another program
  // changing byte 246.
  t->hasKeys = t->hasKeysWritten = img[246];
  return nullptr;
}

} // namespace

INDEX4* i4open(DATA4* d, const char* name) {
  if (d == nullptr) return nullptr;
  CODE4* cb = d->cb;
  if (cb->errorCode < 0) return nullptr;
  char path[u4pathMax];
  indexPath(d, name, path);
  INDEX4* ix = indexTake(d);
  if (ix == nullptr) return nullptr;
  if (file4open(&ix->file, cb, path, 1) != 0) {
    // Before the handle is linked, it goes straight back to the pool rather than through i4close.
    mem4give(cb->indexPool, ix);
    return nullptr;
  }
  l4append(&d->indexes, &ix->link);
  auto fail = [&](const char* line) {
    // A read error is replaced by the not-an-index report; any other negative error is left as
    // raised.
    if (cb->errorCode >= 0 || cb->errorCode == err4read) {
      cb->errorCode = 0;
      notIndex(cb, ix->file.name, line);
    }
    i4close(ix);
    return nullptr;
  };
  int64_t fileLen = file4length(&ix->file);
  if (fileLen < 0) return fail(nullptr);
  // 544 bytes of header area plus 1,504 bytes of tag table is 2,048, the smallest possible index
  // file.
  if (fileLen < static_cast<int64_t>(kHeadArea + kTagTable) ||
      file4readAt(&ix->file, 0, ix->header, sizeof(ix->header)) != 0)
    return fail("Header");
  const unsigned units = get16(ix->header + 20);
  const unsigned bytes = get16(ix->header + 22);
  const unsigned nTags = get16(ix->header + 28);
  const uint32_t eof = get32(ix->header + 32);
  const uint32_t freeHead = get32(ix->header + 36);
  // Blocks under 1,024 bytes cannot hold a tag header's filter (at 762), and
  // the engine never makes them.
  if (units < 2 || units >= 64 || bytes != units * 512 || nTags > i4maxTags || eof < 1 ||
      eof > static_cast<uint32_t>(INT32_MAX / 512))
    return fail("Header");
  ix->units = static_cast<int>(units);
  ix->blockBytes = static_cast<int>(bytes);
  ix->eof = static_cast<int32_t>(eof);
  // A head above INT32_MAX is clamped; i4extend rejects it through i4blockOk before using it.
  ix->freeList = static_cast<int32_t>(std::min<uint32_t>(freeHead, INT32_MAX));
  unsigned char table[kTagTable];
  if (file4readAt(&ix->file, kHeadArea, table, sizeof(table)) != 0) return fail("Tag table");
  std::vector<unsigned char> img(bytes);
  // 4 is the first unit past the header area and tag table.
  int32_t firstData = 4;
  for (unsigned i = 0; i < nTags; ++i)
    if (const char* why = openTag(d, ix, table + i * kTagEntry, img, fileLen, &firstData))
      return fail(why == kRaised ? nullptr : why);
  ix->firstData = firstData;
  file4setCache(&ix->file, cb->cacheMode, 2);
  return ix;
}

int i4close(INDEX4* ix) {
  if (ix == nullptr) return -1;
  CODE4* cb = ix->cb;
  // Each step's error is collected by note and then cleared, so every later step still runs. The
  // last negative error wins.
  int saved = cb->errorCode;
  int last = 0;
  auto note = [&] {
    if (cb->errorCode < 0) last = cb->errorCode;
    cb->errorCode = 0;
  };
  cb->errorCode = 0;
  // What is written now must reach the file: the locks are waited for.
  const int attempts = cb->lockAttempts;
  // With -1 attempts, i4lockWait never times out, so the flushes below wait for the lock instead
  // of giving up.
  cb->lockAttempts = -1;
  DATA4* d = ix->data;
  // Data tags are flushed only when the table is open, has a record buffer and is writable.
  if (d != nullptr && d->file.fd >= 0 && d->record != nullptr && !d->file.readOnlyOpen) {
    d4flushTags(d);
    note();
  }
  if (ix->file.fd >= 0 && !ix->file.readOnlyOpen) {
    i4flushTags(ix);
    note();
    i4writeHeader(ix);
    note();
  }
  i4unlock(ix);
  note();
  cb->lockAttempts = attempts;
  // Blocks were flushed above, so they are dropped unwritten; a selected tag of this index is
  // deselected before it is freed.
  while (TAG4* t = firstTag(ix)) {
    dropBlocks(t);
    if (d != nullptr && d->tagSelected == t) d->tagSelected = nullptr;
    freeTag(ix, t);
  }
  mem4poolRelease(ix->blockPool);
  ix->blockPool = nullptr;
  file4close(&ix->file);
  note();
  if (d != nullptr) l4remove(&d->indexes, &ix->link);
  mem4give(cb->indexPool, ix);
  // The error the caller had is restored unless closing failed. The result is the closing error,
  // else a negative earlier error, else 0.
  cb->errorCode = last != 0 ? last : saved;
  return last != 0 ? last : (saved < 0 ? saved : 0);
}
