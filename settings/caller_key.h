// Which texts may name a key under "Callers".
#pragma once

#include <string_view>

namespace orvelin::settings {

// Whether a lookup text can name a key under "Callers" without reaching
// another key: no '\\' or '/', no control character or NUL, no leading '.'.
inline bool isSafeCallerKey(std::string_view keyText) {
    if (keyText.empty() || keyText.front() == '.') return false;
    for (const char c : keyText) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace orvelin::settings
