// What the file layers (file_io.cpp, file_sequential.cpp, file_replace.cpp) share;
// not for use outside them.
#pragma once

#include "xbase/engine.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace file4internal {

const char* nameOf(const FILE4* f);
// Whether the file's bytes go through the running block cache.
bool cached(const FILE4* f);
// A buffer size rounded down to a multiple of 1,024 (at most 1 GiB).
int32_t maskBuffer(size_t size);
bool writeAll(int fd, int64_t pos, const void* buf, size_t count);
// Reads up to count bytes; -1 on an operating-system error.
ssize_t readUpTo(int fd, int64_t pos, void* buf, size_t count);
int shareLock(int fd, bool exclusive);
int finishOpen(FILE4* f, CODE4* cb, const char* name, int copyName, int fd);
int createTempFile(CODE4* cb, char* path, size_t size);

} // namespace file4internal
