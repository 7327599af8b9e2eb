// Registry layer, shared inside it: what the hive's own files (registry.cpp for the key
// tree, hive_text.cpp for the export text, hive_file.cpp for the file and the
// transaction, hive_cache.cpp for the read cache) need from one another. Callers use
// registry.h; nothing here is part of its promise.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::hive_detail {

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// ASCII case folding, the only folding key and value names get.
std::string fold(std::string_view s);
bool equalFolded(std::string_view a, std::string_view b);
// The non-empty components of a '\\'-separated key path.
std::vector<std::string_view> splitKeyPath(std::string_view path);

RegResult failure(RegStatus status, std::string message);

// The failure for a system call that set `err`: AccessDenied for a permission or
// read-only file system error, IoError otherwise.
RegResult ioFailure(const std::string& what, const std::string& path, int err);

struct FileState {
    bool exists = false;
    struct stat st {};
};

// The whole file at `path`; a missing file is no error (state.exists stays false).
RegResult readHiveFile(const std::string& path, std::string& text, FileState& state);
// Whether a change may be written to the file as `state` found it, and in its directory.
RegResult writablePolicy(const std::string& path, const FileState& state);
// The message for a hive that did not parse: names the file and keeps `parsed`'s line.
RegResult malformed(const std::string& path, const RegResult& parsed);

// The parsed tree of the hive file at `path`, reused while the file is the one it was
// parsed from; `parsed` gets the parse result (a malformed file gives an empty tree).
// I/O errors are returned and not kept. Safe from any thread.
RegResult readCachedHive(const std::string& path, std::shared_ptr<const RegNode>& root,
                         RegResult& parsed, FileState& state);

// Why the tree could not be written so that it reads back; empty when it can.
std::string unsavable(const RegNode& root);

}  // namespace platform::hive_detail
