// The texts the library's forms share, so that one failure reads the same in every form.
// The texts are the program's own and stay as they are, spelling included.
#pragma once

namespace tessaly {

// The title of the caller and number forms' boxes.
inline constexpr const char* kFormCaption = "Orvelin";
inline constexpr const char* kMediaError = "Internal error: Media Player";
inline constexpr const char* kSaveFailed = "An error occured while trying to save your settings.";
inline constexpr const char* kNothingRecorded = "Nothing was recorded; the greeting was not changed.";

}  // namespace tessaly
