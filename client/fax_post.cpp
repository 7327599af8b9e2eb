/*
 * Finishes a received fax on a worker. finishFax() converts the SFF to TIFF, keepConvertedFax()
 * picks the file the record names from then on and deletes the superseded one inside the program
 * directory, and printing can raise the state further. The outcome goes back as a FaxDone record,
 * which applyFaxDone() applies only while the slot still holds the same call id.
 */
#include "client/fax_post.h"

#include "client/call_ring.h"
#include "media/fax_tiff.h"
#include "settings/option_bits.h"

namespace orvelin::client {

bool hasSffName(const std::string& path) {
    // Tests only the file-name component, in any case, so a directory named "x.sff" does not
    // count.
    return lowerFileName(path).find(".sff") != std::string::npos;
}

std::optional<std::string> keepConvertedFax(const std::string& faxPath, const std::string& tiffPath,
                                            std::uint32_t options,
                                            const std::filesystem::path& programDir) {
    using settings::HasOption;
    using settings::OptionBits;
    if (tiffPath.empty()) return std::nullopt;
    // The record's fixed-size path field cannot take a path this long; the TIFF is deleted unless
    // it is the fax file itself.
    if (tiffPath.size() >= decltype(TCallRecord::filePath)::capacity()) {
        if (tiffPath != faxPath) deleteFileInside(programDir, tiffPath);
        return std::nullopt;
    }
    // The tiffPath != faxPath test keeps a conversion written in place from deleting the file just
    // kept.
    if (hasSffName(faxPath) && tiffPath != faxPath && !HasOption(options, OptionBits::KeepFaxAfterTiff))
        deleteFileInside(programDir, faxPath);
    return tiffPath;
}

FaxOutcome finishFax(const std::string& sffPath, std::uint32_t options,
                     const std::filesystem::path& programDir, const PrintDocument& print,
                     const ErrorBox& errorBox) {
    using settings::HasOption;
    using settings::OptionBits;
    FaxOutcome out;
    out.filePath = sffPath;
    std::string written;
    // A converter that reports success but names no file is treated as a failure.
    if (sffPath.empty() || media::ConvertSffToTiff(sffPath, &written) != media::SffTiffDone ||
        written.empty()) {
        out.state = CallState::BrokenFax;
        return out;
    }
    const std::optional<std::string> kept = keepConvertedFax(sffPath, written, options, programDir);
    if (!kept) {
        if (errorBox) errorBox(kFaxPathTooLongText, "Error");
        out.state = CallState::BrokenFax;
        return out;
    }
    out.state = CallState::Fax;
    out.filePath = *kept;
    if (HasOption(options, OptionBits::PrintFaxes)) {
        // Without a print hook, the default SpawnResult counts as not started and brings the error
        // box.
        const platform::SpawnResult printed = print ? print(*kept) : platform::SpawnResult{};
        if (printed.started()) {
            out.state = CallState::ViewedFaxMessage;
        } else if (errorBox) {
            errorBox("Error viewing fax.", "Error");
        }
    }
    return out;
}

bool applyFaxDone(TCallRecord& record, const FaxDone& done) {
    // Id 0 marks empty slots; a different id means the slot was taken by a newer call while the
    // fax was converted.
    if (done.callId == 0 || record.id != done.callId) return false;
    record.setState(done.outcome.state);
    record.filePath.assign(done.outcome.filePath);
    return true;
}

}  // namespace orvelin::client
