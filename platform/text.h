// Small text helpers shared by the program's parsers.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text without leading and trailing blanks (space, tab, CR, LF).
inline std::string trimmedBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace platform
