/*
 * Moves the program's options between a registry node and an OptionsValues record, and converts
 * the speech sliders' positions to stored values and back. readOptions fills each field from its
 * value and keeps the field's default when the value is absent. writeOptions writes the record
 * back, deleting values that are left empty or unset. For Options and Discrete it takes only the
 * form's own bits from the record and the other bits from what is stored at that moment. The
 * Options value as first read is kept beside the edited one and serves as the base if the stored
 * value has gone by save time.
 */
#include "tessaly/options_values.h"

#include <charconv>

#include "platform/registry.h"

namespace tessaly {
namespace {

// A text the program reads into a buffer of `bytes`; nothing when it would not.
std::optional<std::string> text(const platform::RegNode& key, std::string_view name,
                                 std::size_t bytes) {
    // The size counts a terminating byte, so one byte less than the buffer is asked for as text.
    return key.string(name, bytes - 1);
}

void readText(const platform::RegNode& key, std::string_view name, std::size_t bytes,
              std::string& into) {
    // When text gives nothing, the field keeps the value it already has, normally its default.
    if (auto t = text(key, name, bytes)) into = std::move(*t);
}

// Written when either is given, both deleted when both are empty.
void writePair(platform::RegNode& key, std::string_view runName, const std::string& run,
               std::string_view paramsName, const std::string& params) {
    // Run and parameters are kept as a pair: either both values exist, the empty one written as an
    // empty string, or neither does.
    if (run.empty() && params.empty()) {
        key.deleteValue(runName);
        key.deleteValue(paramsName);
    } else {
        key.setString(runName, run);
        key.setString(paramsName, params);
    }
}

}  // namespace

OptionsValues readOptions(const platform::RegNode& key) {
    OptionsValues v;
    v.cipMask = key.readDword("CIP Mask", 0x10012);
    v.infoMask = key.readDword("Info Mask", 1);
    v.options = key.readDword("Options", 0);
    // Snapshot of the bits as loaded; writeOptions falls back to it when the stored Options value
    // has disappeared.
    v.optionsLoaded = v.options;
    // Stored as a DWORD but held in 16 bits, so anything above the low 16 bits is dropped.
    v.pitch = std::uint16_t(key.readDword("Pitch", 0));
    v.speed = key.readDword("Speed", 170);
    v.volume = key.readDword("Volume", 0xFFFFFFFF);
    // Two bytes, low byte first: bytes {0x34, 0x12} give 0x1234. With the value absent or
    // unreadable, discrete keeps its default.
    if (auto d = key.binary("Discrete", 2)) v.discrete = std::uint16_t((*d)[0] | (*d)[1] << 8);
    if (auto s = key.binary("Strip", 3)) v.strip = {(*s)[0], (*s)[1], (*s)[2]};

    readText(key, "OnCallRun", kProgramBytes, v.onCallRun);
    readText(key, "OnCallParams", kProgramBytes, v.onCallParams);
    readText(key, "AfterCallRun", kProgramBytes, v.afterCallRun);
    readText(key, "AfterCallParams", kProgramBytes, v.afterCallParams);
    readText(key, "SpeechEngine", kEngineBytes, v.speechEngine);
    v.speechEngineLoaded = v.speechEngine;
    // An existing SayWhat is read as stored, even when it is empty; only an absent value gets the
    // sample announcement.
    if (key.value("SayWhat"))
        readText(key, "SayWhat", kSayWhatBytes, v.sayWhat);
    else
        v.sayWhat = kSampleAnnouncement;
    readText(key, "Auth", kAuthBytes, v.auth);

    // Unlike readText, an empty stored text counts as missing here, so a blank SMS handler or
    // cellular prefix falls back to its default.
    const auto orDefault = [&](std::string_view name, std::size_t bytes, const char* fallback) {
        std::string t = text(key, name, bytes).value_or("");
        return t.empty() ? std::string(fallback) : t;
    };
    v.callCenter = orDefault("SMS Message Handler", kTextMessageBytes, "19100");
    v.cellulars = orDefault("Cellular Prefix", kTextMessageBytes, "9");
    // No lookup program comes with the system: both stay empty until the user names one.
    readText(key, "LookupWindow", kProgramBytes, v.lookupWindow);
    readText(key, "LookupApp", kProgramBytes, v.lookupApp);
    return v;
}

void writeOptions(const OptionsValues& v, platform::RegNode& key) {
    // Another writer (the program's tool button) may have changed a bit meanwhile.
    const std::uint32_t keep = ~formOptionMask();
    // The value stored now, or the loaded snapshot if it is gone. Form bits replace only the bits
    // inside formOptionMask: with a mask of 0x0F, stored 0x35 and form 0x0A, (0x35 & ~0x0F) | 0x0A
    // = 0x3A is written.
    const std::uint32_t stored = key.readDword("Options", v.optionsLoaded);
    key.setDword("Options", (stored & keep) | (v.options & ~keep));
    key.setDword("CIP Mask", v.cipMask);
    key.setDword("Info Mask", v.infoMask);

    // The same merge for Discrete: only bits inside kDiscreteMask come from the form. Without a
    // stored value, the record's own bits stand in for the rest.
    std::uint16_t storedDiscrete = v.discrete;
    if (auto d = key.binary("Discrete", 2)) storedDiscrete = std::uint16_t((*d)[0] | (*d)[1] << 8);
    const std::uint16_t discrete =
        std::uint16_t((storedDiscrete & ~kDiscreteMask) | (v.discrete & kDiscreteMask));
    // Written low byte first, the order that readOptions reads back.
    const std::uint8_t discreteBytes[2] = {std::uint8_t(discrete), std::uint8_t(discrete >> 8)};
    key.setBinary("Discrete", discreteBytes);
    key.setBinary("Strip", v.strip);

    // A pitch of 0 marks the speech settings as unset. All three values are then deleted, so the
    // next readOptions gives back the defaults of 170 for speed and all bits set for volume.
    if (v.pitch != 0) {
        key.setDword("Pitch", v.pitch);
        key.setDword("Speed", v.speed);
        key.setDword("Volume", v.volume);
    } else {
        for (const char* name : {"Pitch", "Speed", "Volume"}) key.deleteValue(name);
    }
    if (v.speechEngine.empty())
        key.deleteValue("SpeechEngine");
    else
        key.setString("SpeechEngine", v.speechEngine);

    writePair(key, "OnCallRun", v.onCallRun, "OnCallParams", v.onCallParams);
    writePair(key, "AfterCallRun", v.afterCallRun, "AfterCallParams", v.afterCallParams);
    // Always written, even when empty, and readOptions then keeps it empty instead of the sample
    // announcement.
    key.setString("SayWhat", v.sayWhat);
    if (v.auth.empty())
        key.deleteValue("Auth");
    else
        key.setString("Auth", v.auth);
    key.setString("SMS Message Handler", v.callCenter);
    key.setString("Cellular Prefix", v.cellulars);
    key.setString("LookupWindow", v.lookupWindow);
    key.setString("LookupApp", v.lookupApp);
}

// Positions 0 to 10 run from high to low: pitch 300 at 0 and 50 at 10. Position 4 gives 25 * 6 +
// 50 = 200.
std::uint16_t pitchFromPosition(int p) { return std::uint16_t(25 * (10 - p) + 50); }
// Speed 300 at position 0 and 100 at 10. Position 5 gives 20 * 5 + 100 = 200.
std::uint32_t speedFromPosition(int p) { return std::uint32_t(20 * (10 - p) + 100); }
std::uint32_t volumeFromPosition(int p) {
    // Level 65535 at position 0 and 0 at 10. Position 5 gives 32767.5, truncated to 32767.
    const auto level = std::uint32_t((10 - p) * 6553.5);
    // Multiplying by 65537 repeats the 16-bit level in both halves of the DWORD, so 32767 becomes
    // 0x7FFF7FFF.
    return level * 65537u;
}

int pitchPosition(std::uint32_t pitch) {
    // Computed in 64 bits so a large stored DWORD cannot overflow. Pitch 200 gives (2000 - 500) /
    // 250 = 6, position 4. Division truncates toward zero, so pitches a little under 50 still give
    // q 0, position 10.
    const std::int64_t q = (10 * std::int64_t(pitch) - 500) / 250;
    // A q outside 0 to 10, such as pitch 325 giving 11, is shown at position 0.
    return q < 0 || q > 10 ? 0 : int(10 - q);
}

int speedPosition(std::uint32_t speed) {
    if (speed < 100) return 0;
    // Speed 200 gives 10 * 100 / 200 = 5, position 5. Speeds of 320 and above give q 11 or more
    // and land at position 0, as do speeds below 100.
    const std::int64_t q = 10 * (std::int64_t(speed) - 100) / 200;
    return q > 10 ? 0 : int(10 - q);
}

std::uint8_t stripByte(std::string_view t) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    // Only blanks and tabs at either end are trimmed. Empty text, a sign, any other character or a
    // number too big for unsigned all give 0.
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return 0;
    // Values above 255 keep only their low byte: 300 gives 44.
    return std::uint8_t(value);
}

}  // namespace tessaly
