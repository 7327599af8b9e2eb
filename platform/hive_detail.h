// Registry layer, shared inside it: what the hive's own files (registry.cpp for the key
// tree, hive_text.cpp for the export text) need from one another. Callers use
// registry.h; nothing here is part of its promise.
#pragma once

#include <cstddef>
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

// Why the tree could not be written so that it reads back; empty when it can.
std::string unsavable(const RegNode& root);

}  // namespace platform::hive_detail
