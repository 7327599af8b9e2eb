/*
 * Maps COM-style text-to-speech calls onto a shared speech service. Free functions convert setting
 * ranges, UTF-16 text, tagged text and locale names, and ChooseVoice picks an index from the
 * service's voice list. CTTSMode keeps one attached voice, raw pitch, speed and volume, and an
 * audio destination under lock_. Speak copies these into a Snapshot, converts the text,
 * synthesizes through the service and writes the samples to the destination. A voice must be
 * attached before Speak or any setting works, and a generation counter lets AudioReset and the
 * destructor stop utterances that are playing or waiting. CTTSEnum fetches the voice list once,
 * then walks, clones, searches or selects from it.
 */
#include "media/speech.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace orvelin::media {

// Zero maps to S_OK, and positive codes up to 0xFFFF go into the low 16 bits of 0x80070000, so
// errno 2 gives 0x80070002. Any other code, negative ones included, keeps bits 8..19 of its
// two's-complement value under 0x80045000, so -1 gives 0x80045FFF.
HRESULT ResultFromPlatform(int code) {
    if (code == 0) return S_OK;
    if (code > 0 && code <= 0xFFFF) return static_cast<HRESULT>(0x80070000u | static_cast<uint32_t>(code));
    return static_cast<HRESULT>(0x80045000u | ((static_cast<uint32_t>(code) >> 8) & 0xFFFu));
}

// Clamps in 64 bits, then maps linearly with truncation: 175 gives 50, 300 gives 100, and 40
// clamps to 50 and gives 0. Because of the truncation, 51 also gives 0 and reads back through
// PitchFromEngine as 50.
int PitchToEngine(uint32_t pitch) {
    int64_t p = std::clamp<int64_t>(pitch, 50, 300);
    return static_cast<int>((p - 50) * 100 / 250);
}

// The engine value is clamped to 0..100 first, so 50 gives 175 and 120 gives 300.
uint16_t PitchFromEngine(int enginePitch) {
    return static_cast<uint16_t>(50 + std::clamp(enginePitch, 0, 100) * 250 / 100);
}

// Values outside 80..450 are clamped here only, e.g. 1000 gives 450, while the stored setting
// keeps the value as given.
int SpeedToEngine(uint32_t wordsPerMinute) {
    return static_cast<int>(std::clamp<uint32_t>(wordsPerMinute, 80, 450));
}

// The upper 16 bits are ignored, so the default 0xFFFFFFFF gives 100 and 0x8000 gives 50 after
// truncation.
int VolumeToEngine(uint32_t volume) {
    return static_cast<int>((volume & 0xFFFFu) * 100u / 0xFFFFu);
}

// Works one code unit at a time, joining a high surrogate with a following low one and writing
// each code point as one to four bytes; the reserve covers the ASCII case and the string grows
// beyond it as needed.
std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Anything after an embedded NUL is never spoken.
        if (c == 0) break;
        // A pair such as D83D DE00 combines to 0x1F600 and consumes both units; checking i + 1
        // keeps a high surrogate at the very end from reading past the view.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// The blanks are listed explicitly, so the result does not depend on the current C locale.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Only these five characters are replaced; every other byte, including UTF-8 lead and continuation
// bytes, is copied unchanged.
void AppendEscaped(std::string& out, char c) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out += c; break;
    }
}

// Only ASCII letters are folded, one byte at a time; the cast keeps negative char values away from
// tolower.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The pause of a "\Pau=n\" tag in milliseconds; a minute at most, as a longer
// silence in an announcement cannot be meant.
std::optional<unsigned> PauseMs(std::string_view value) {
    // At most nine digits, so the running value stays below 10^9 and fits an unsigned of 32 bits.
    // An empty or longer value, or any non-digit such as a quote or sign, yields no pause.
    if (value.empty() || value.size() > 9) return std::nullopt;
    unsigned ms = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + static_cast<unsigned>(c - '0');
    }
    // So 90000 gives 60000 and 250 stays 250.
    return std::min(ms, 60000u);
}

}  // namespace

std::string EscapeSsml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) AppendEscaped(out, c);
    return out;
}

// Scans once, escaping text into result.text and replacing recognised tags. Only characters
// outside tags set hasContent, so input of tags and blanks alone leaves it false and Speak skips
// the engine. For example, a\Pau=200\b becomes a<break time="200ms"/>b.
SpeakableText TaggedTextToSsml(std::string_view in) {
    SpeakableText result;
    std::string& out = result.text;
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c == '\\') {
            // "\Name\" or "\Name=value\"; a quoted value may hold backslashes.
            size_t j = i + 1;
            while (j < in.size() && std::isalpha(static_cast<unsigned char>(in[j]))) ++j;
            // The name is the run of ASCII letters after the backslash, and it is empty for a
            // doubled backslash.
            std::string_view name = in.substr(i + 1, j - i - 1);
            size_t end = std::string_view::npos;
            size_t valueStart = j;
            // A complete tag needs a name followed either at once by a closing backslash, or by
            // '=' and a value that ends at the next unquoted backslash. \abc d is no tag.
            if (!name.empty() && j < in.size()) {
                if (in[j] == '\\') {
                    end = j;
                } else if (in[j] == '=') {
                    valueStart = j + 1;
                    bool quoted = false;
                    for (size_t k = valueStart; k < in.size(); ++k) {
                        if (in[k] == '"') quoted = !quoted;
                        if (in[k] == '\\' && !quoted) {
                            end = k;
                            break;
                        }
                    }
                }
            }
            // An incomplete tag falls through. Only the backslash is emitted here and scanning
            // resumes right after it, so the name and value are kept as text too.
            if (end != std::string_view::npos) {
                std::string_view value = in.substr(valueStart, end - valueStart);
                // Only Pau becomes SSML, matched without regard to case. Every other complete tag,
                // and a Pau whose value is not plain digits, is dropped without output.
                if (EqualsNoCase(name, "Pau")) {
                    if (auto ms = PauseMs(value))
                        out += "<break time=\"" + std::to_string(*ms) + "ms\"/>";
                }
                i = end + 1;
                continue;
            }
        }
        if (!IsBlank(c)) result.hasContent = true;
        AppendEscaped(out, c);
        ++i;
    }
    return result;
}

// The text is passed on unescaped. hasContent is true when any byte is not blank, so an empty or
// all-blank string gives false.
SpeakableText PlainText(std::string_view utf8) {
    SpeakableText result;
    result.text = std::string(utf8);
    result.hasContent = std::any_of(utf8.begin(), utf8.end(), [](char c) { return !IsBlank(c); });
    return result;
}

// Cuts at the first '.' or '@', and nothing is cut when neither appears because the min of two
// npos is npos. Then it lowercases and turns '_' into '-': sr_RS@latin gives sr-rs, and C.UTF-8
// reduces to C and gives an empty tag.
std::string LocaleLanguage(std::string_view name) {
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    std::string tag;
    for (char c : name) {
        if (c == '_') c = '-';
        tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tag;
}

std::string LocaleLanguageFromEnvironment() {
    // The first variable set to a non-empty value decides, even when its tag comes out empty:
    // LC_ALL=C gives an empty result without consulting LANG.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value != nullptr && *value != 0) return LocaleLanguage(value);
    }
    return {};
}

namespace {

// The voice listing the tag (or, failing that, its primary language) with the
// best priority; the list order breaks ties.
int MatchLanguage(const std::vector<VoiceInfo>& voices, std::string_view tag) {
    // Tries the full tag, then the part before the first '-': en-us looks for en-us, then en, and
    // a tag without '-' is simply tried twice. A lower priority number wins, and the strict
    // comparison keeps the earliest voice on a tie.
    if (tag.empty()) return -1;
    for (std::string_view wanted : {tag, tag.substr(0, tag.find('-'))}) {
        int best = -1;
        int bestPriority = 0;
        for (size_t v = 0; v < voices.size(); ++v) {
            for (const auto& [language, priority] : voices[v].languages) {
                if (!EqualsNoCase(language, wanted)) continue;
                if (best < 0 || priority < bestPriority) {
                    best = static_cast<int>(v);
                    bestPriority = priority;
                }
            }
        }
        if (best >= 0) return best;
    }
    return -1;
}

}  // namespace

// Returns -1 only for an empty list; otherwise each step returns its first hit, and voice 0 is the
// last resort. A null rank checks both mode name and record language, while a rank checks each
// only when its weight is above zero. The identifier is always checked, and names and identifiers
// compare exactly, case included.
int ChooseVoice(const std::vector<VoiceInfo>& voices, const TTSModeInfo& info,
                const TTSModeRank* rank, std::string_view localeLanguage) {
    if (voices.empty()) return -1;
    auto find = [&](auto match) -> int {
        auto it = std::find_if(voices.begin(), voices.end(), match);
        return it == voices.end() ? -1 : static_cast<int>(it - voices.begin());
    };
    if (!info.modeName.empty() && (rank == nullptr || rank->modeName > 0)) {
        int v = find([&](const VoiceInfo& voice) {
            return voice.name == info.modeName || voice.identifier == info.modeName;
        });
        if (v >= 0) return v;
    }
    if (!info.modeId.empty()) {
        int v = find([&](const VoiceInfo& voice) { return voice.identifier == info.modeId; });
        if (v >= 0) return v;
    }
    if (rank == nullptr || rank->language > 0) {
        int v = MatchLanguage(voices, info.language);
        if (v >= 0) return v;
    }
    for (std::string_view language : {localeLanguage, std::string_view("en")}) {
        int v = MatchLanguage(voices, language);
        if (v >= 0) return v;
    }
    return 0;
}

// ---------------------------------------------------------------------------

struct CTTSMode::Snapshot {
    // These are copies made under lock_, so Speak can synthesize and play without holding the lock
    // while setters run.
    std::optional<VoiceInfo> voice;
    std::shared_ptr<AudioDestination> audio;
    EngineParams params;
};

CTTSMode::CTTSMode(SpeechService& service) : service_(service) {}

CTTSMode::~CTTSMode() {
    // Whatever still waits on this object must not start.
    generation_.fetch_add(1);
}

// Raw settings are converted to engine ranges on each call, so a setter's change applies from the
// next utterance on, never to one already playing.
CTTSMode::Snapshot CTTSMode::Take() const {
    std::lock_guard guard(lock_);
    Snapshot s;
    s.voice = voice_;
    s.audio = audio_;
    s.params.pitch = PitchToEngine(pitch_);
    s.params.rate = SpeedToEngine(speed_);
    s.params.volume = VolumeToEngine(volume_);
    return s;
}

HRESULT CTTSMode::InitAudio(int deviceNumber) {
    return InitAudio(std::make_shared<AlsaDestination>(deviceNumber));
}

// Only the first destination sticks. Attach creates the default one when none is set, so a device
// must be chosen before any Init or Attach, or this returns E_FAIL.
HRESULT CTTSMode::InitAudio(std::shared_ptr<AudioDestination> destination) {
    if (!destination) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    if (audio_) return E_FAIL;
    audio_ = std::move(destination);
    return S_OK;
}

// This check only spares the service calls; Attach repeats it under lock_, so of two racing
// initialisations just one attaches and the other gets E_FAIL. ChooseVoice gives -1 only when the
// service lists no voice, which is reported as no engine.
HRESULT CTTSMode::Init(const TTSModeInfo& info, const TTSModeRank* rank) {
    {
        std::lock_guard guard(lock_);
        if (voice_) return E_FAIL;
    }
    if (!service_.Available()) return ClassNotRegistered;
    std::vector<VoiceInfo> voices = service_.Voices();
    int chosen = ChooseVoice(voices, info, rank, LocaleLanguageFromEnvironment());
    if (chosen < 0) return ClassNotRegistered;
    return Attach(voices[static_cast<size_t>(chosen)]);
}

HRESULT CTTSMode::InitByMode(const std::string& modeId) {
    {
        std::lock_guard guard(lock_);
        if (voice_) return E_FAIL;
    }
    if (!service_.Available()) return ClassNotRegistered;
    for (const VoiceInfo& voice : service_.Voices()) {
        // Exact identifier match, case included; no fallback voice is taken.
        if (voice.identifier == modeId) return Attach(voice);
    }
    return E_INVALIDARG;
}

HRESULT CTTSMode::InitDefault() {
    // Only the language is filled in and rank is null, so the choice goes by that language, then
    // the same locale language again, then en, then the first voice.
    TTSModeInfo info;
    info.language = LocaleLanguageFromEnvironment();
    return Init(info, nullptr);
}

HRESULT CTTSMode::Attach(const VoiceInfo& voice) {
    // An empty identifier is refused because Speak hands the identifier to the service to name the
    // voice.
    if (voice.identifier.empty()) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    if (voice_) return E_FAIL;
    if (!audio_) audio_ = std::make_shared<AlsaDestination>(-1);
    voice_ = voice;
    return S_OK;
}

HRESULT CTTSMode::Speak(std::u16string_view text, bool tagged) {
    // Taken before waiting, so that a reset also cancels utterances queued behind
    // the one playing.
    const uint64_t generation = generation_.load();
    Snapshot s = Take();
    if (!s.voice) return E_NOINTERFACE;
    std::string utf8 = Utf16ToUtf8(text);
    SpeakableText speakable = tagged ? TaggedTextToSsml(utf8) : PlainText(utf8);
    if (!speakable.hasContent) return S_OK;

    // Holding speaking_ through synthesis and playback queues further Speak calls on this object.
    // Each one checks stop once it gets the lock, so an AudioReset in the meantime makes it return
    // S_OK at once.
    std::lock_guard speaking(speaking_);
    // The service and the destination poll this. It turns true once AudioReset or the destructor
    // has bumped the counter since this call began.
    StopQuery stop = [this, generation] { return generation_.load() != generation; };
    if (stop()) return S_OK;
    std::vector<int16_t> samples;
    // tagged tells the service whether the text is SSML.
    int rc = service_.Synthesize(s.voice->identifier, s.params, speakable.text, tagged,
                                 samples, stop);
    // A nonzero engine status becomes a result code. A stop seen after synthesis, or no samples at
    // all, ends quietly with S_OK.
    if (rc != 0) return ResultFromPlatform(rc);
    if (stop() || samples.empty()) return S_OK;
    return ResultFromPlatform(s.audio->Write(samples, service_.SampleRate(), stop));
}

HRESULT CTTSMode::ModeGet(TTSModeInfo& info) const {
    std::lock_guard guard(lock_);
    if (!voice_) return E_NOINTERFACE;
    // Cleared first so fields the voice does not supply, such as features, read as 0; only the
    // first listed language is reported.
    info = TTSModeInfo{};
    info.modeId = voice_->identifier;
    info.modeName = voice_->name;
    if (!voice_->languages.empty()) info.language = voice_->languages.front().first;
    info.gender = voice_->gender;
    info.age = voice_->age;
    return S_OK;
}

// Pitch, speed and volume belong to the chosen voice: without one there is
// nothing to read or set.
template <typename T>
HRESULT CTTSMode::GetSetting(const T& field, T& out) const {
    std::lock_guard guard(lock_);
    if (!voice_) return E_NOINTERFACE;
    out = field;
    return S_OK;
}

// Every failure folds to 0, so callers cannot tell an unattached object from a stored 0.
template <typename T>
T CTTSMode::SettingOrZero(const T& field) const {
    T value = 0;
    return GetSetting(field, value) == S_OK ? value : 0;
}

// Stores the value unmapped and leaves the range to Take, so SpeedSet(1000) reads back 1000 while
// speech runs at 450.
template <typename T>
HRESULT CTTSMode::SetSetting(T& field, T value) {
    std::lock_guard guard(lock_);
    if (!voice_) return E_NOINTERFACE;
    field = value;
    return S_OK;
}

HRESULT CTTSMode::PitchGet(uint16_t& pitch) const {
    return GetSetting(pitch_, pitch);
}

uint16_t CTTSMode::PitchGet() const {
    return SettingOrZero(pitch_);
}

HRESULT CTTSMode::PitchSet(uint16_t pitch) {
    return SetSetting(pitch_, pitch);
}

HRESULT CTTSMode::SpeedGet(uint32_t& wordsPerMinute) const {
    return GetSetting(speed_, wordsPerMinute);
}

uint32_t CTTSMode::SpeedGet() const {
    return SettingOrZero(speed_);
}

HRESULT CTTSMode::SpeedSet(uint32_t wordsPerMinute) {
    return SetSetting(speed_, wordsPerMinute);
}

HRESULT CTTSMode::VolumeGet(uint32_t& volume) const {
    return GetSetting(volume_, volume);
}

uint32_t CTTSMode::VolumeGet() const {
    return SettingOrZero(volume_);
}

HRESULT CTTSMode::VolumeSet(uint32_t volume) {
    return SetSetting(volume_, volume);
}

// Needs an attached voice. It does not take speaking_, so it returns at once, and the playing
// utterance sees the new generation through its stop query.
HRESULT CTTSMode::AudioReset() {
    {
        std::lock_guard guard(lock_);
        if (!voice_) return E_NOINTERFACE;
    }
    generation_.fetch_add(1);
    return S_OK;
}

// ---------------------------------------------------------------------------

namespace {

TTSModeInfo ModeInfoOf(const VoiceInfo& voice) {
    TTSModeInfo info;
    info.modeId = voice.identifier;
    info.modeName = voice.name;
    if (!voice.languages.empty()) info.language = voice.languages.front().first;
    info.gender = voice.gender;
    info.age = voice.age;
    return info;
}

}  // namespace

CTTSEnum::CTTSEnum(SpeechService& service) : service_(service) {}

// A set voices_ marks the enumerator as initialised, even when the list is empty. The list is
// copied once, so later changes in the service are not seen.
HRESULT CTTSEnum::Init() {
    if (voices_) return E_FAIL;
    if (!service_.Available()) return ClassNotRegistered;
    voices_ = service_.Voices();
    position_ = 0;
    return S_OK;
}

HRESULT CTTSEnum::Next(TTSModeInfo& info) {
    if (!voices_) return E_NOINTERFACE;
    // Past the last voice the result is S_FALSE and info is left untouched.
    if (position_ >= voices_->size()) return S_FALSE;
    info = ModeInfoOf((*voices_)[position_++]);
    return S_OK;
}

// Moves at most to the end: with 5 voices at position 3, Skip(4) stops at 5 and gives S_FALSE,
// while Skip(2) gives S_OK.
HRESULT CTTSEnum::Skip(uint32_t count) {
    if (!voices_) return E_NOINTERFACE;
    size_t left = voices_->size() - position_;
    position_ += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
}

HRESULT CTTSEnum::Reset() {
    if (!voices_) return E_NOINTERFACE;
    position_ = 0;
    return S_OK;
}

// The copy keeps its own position, so moving one does not move the other.
std::unique_ptr<CTTSEnum> CTTSEnum::Clone() const {
    if (!voices_) return nullptr;
    auto copy = std::make_unique<CTTSEnum>(service_);
    copy->voices_ = voices_;
    copy->position_ = position_;
    return copy;
}

HRESULT CTTSEnum::Select(const std::string& modeId, std::unique_ptr<CTTSMode>& mode,
                         std::shared_ptr<AudioDestination> audio) {
    // Cleared first, so on any failure mode stays null.
    mode.reset();
    if (!voices_) return E_NOINTERFACE;
    auto it = std::find_if(voices_->begin(), voices_->end(),
                           [&](const VoiceInfo& v) { return v.identifier == modeId; });
    if (it == voices_->end()) return E_INVALIDARG;
    auto made = std::make_unique<CTTSMode>(service_);
    // The new object has no destination yet, so this takes effect; without audio, Attach creates
    // the default output.
    if (audio) made->InitAudio(std::move(audio));
    if (HRESULT rc = made->Attach(*it); rc != S_OK) return rc;
    mode = std::move(made);
    return S_OK;
}

HRESULT CTTSEnum::Find(const TTSModeInfo& info, TTSModeInfo& found) const {
    if (!voices_) return E_NOINTERFACE;
    // Weight 1 goes only to filled-in fields, so an empty mode name or language is skipped, while
    // modeId is still compared.
    TTSModeRank rank{info.modeName.empty() ? 0u : 1u, info.language.empty() ? 0u : 1u};
    int v = ChooseVoice(*voices_, info, &rank, LocaleLanguageFromEnvironment());
    // ChooseVoice fails only for an empty list; otherwise some voice is found, at worst the first.
    if (v < 0) return E_FAIL;
    found = ModeInfoOf((*voices_)[static_cast<size_t>(v)]);
    return S_OK;
}

}  // namespace orvelin::media
