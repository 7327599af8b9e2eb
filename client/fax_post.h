// Finishing a received fax: the SFF file becomes a TIFF that ordinary viewers
// show, optionally printed. Runs on a worker; the outcome goes to the window as a
// record, never by writing into the ring.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/call_record.h"
#include "platform/app_window.h"
#include "platform/spawn.h"

namespace orvelin::client {

struct FaxOutcome {
    CallState state = CallState::BrokenFax;
    std::string filePath;  // the fax's file now: the TIFF written, or the SFF kept
};

using PrintDocument = std::function<platform::SpawnResult(const std::string& path)>;
using ErrorBox = std::function<void(const std::string& text, const std::string& caption)>;

// Told when a fax was converted but the record cannot hold the TIFF's path.
inline constexpr const char* kFaxPathTooLongText =
    "The fax was not converted: the path of its TIFF file is too long.";

// The TIFF the converter wrote (`tiffPath`) takes the place of the fax at `faxPath`:
// returns the path the record keeps from now on. When the fax's file name is an SFF one,
// it is deleted, unless option KeepFaxAfterTiff is set. Nothing written (`tiffPath`
// empty), or a path longer than the record holds: nullopt, and a TIFF written is deleted,
// since nothing would ever name it; the fax stays as it was. Files are deleted only below
// `programDir`.
std::optional<std::string> keepConvertedFax(const std::string& faxPath, const std::string& tiffPath,
                                            std::uint32_t options,
                                            const std::filesystem::path& programDir);

// Converts `sffPath` to TIFF. Failure, or a TIFF path the record cannot hold (the box
// kFaxPathTooLongText): "Broken FAX", the SFF and its path stay. Success: "FAX" and
// keepConvertedFax(); with option PrintFaxes the TIFF is printed ("Viewed FAX Message"
// when the printer took it, else the box "Error viewing fax.").
FaxOutcome finishFax(const std::string& sffPath, std::uint32_t options,
                     const std::filesystem::path& programDir, const PrintDocument& print,
                     const ErrorBox& errorBox);

// Whether the file-name component of `path` contains ".sff", in any case.
bool hasSffName(const std::string& path);

// The outcome posted with WM_FAX_DONE (lParam: the worker's handle). The window
// applies it with applyFaxDone(), refreshes the row and closes the worker.
struct FaxDone : platform::MessageRecord {
    std::uint32_t callId = 0;
    FaxOutcome outcome;
    std::uint64_t handle = 0;
};

// Sets the state and path of `record` when it still holds the fax's call; false (and
// the record unchanged) when its slot holds another call by now.
bool applyFaxDone(TCallRecord& record, const FaxDone& done);

}  // namespace orvelin::client
