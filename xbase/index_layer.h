// What the index-file layers share (index_file.cpp: the file, its headers and its
// tags; index_locks.cpp: locks and version checks; index_build.cpp: rebuild and
// verification); not for use elsewhere.
#pragma once

#include "xbase/index.h"

#include <cstddef>

namespace index4internal {

inline constexpr size_t kHeadArea = 544;
inline constexpr size_t kTagEntry = 32;
inline constexpr size_t kTagTable = i4maxTags * kTagEntry; // 1504

int notIndex(CODE4* cb, const char* name, const char* line);
// Key length, type, routines and block capacity from the key expression.
int setupKey(TAG4* t, bool fromFile);
TAG4* newTag(INDEX4* ix, const char* name);
void freeTag(INDEX4* ix, TAG4* t);
void dropBlocks(TAG4* t);
bool ownTableOnly(const EXPR4* e);
void tagHeaderImage(const TAG4* t, unsigned char* img, int blockBytes);
void tagTableImage(INDEX4* ix, unsigned char* table);
TAG4* firstTag(INDEX4* ix);
TAG4* nextTag(INDEX4* ix, TAG4* t);

} // namespace index4internal
