/*
 * Keeps a fixed-size ring of call records. takeNew() hands out the head slot with a fresh id and
 * first deletes the displaced record's file, as the overwrite policy says and only inside the
 * program directory; find() and edit() locate records by id. Every slot handed out for writing
 * goes on a change list, and bulk changes (clear, replace, restore, assignment) mark the whole
 * ring; takeChanges() gives this to the saver and resets it. snapshot() and restore() convert to
 * and from the call-table image: a little-endian head followed by each encoded record.
 */
#include "client/call_ring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/option_bits.h"

namespace orvelin::client {

namespace {

// realpath() of an existing path, or "" when it cannot be resolved.
std::string resolved(const std::string& path) {
    // realpath() with a null buffer allocates the result with malloc, hence free as the deleter; a
    // path that cannot be resolved (for example one that does not exist) gives null and so "".
    std::unique_ptr<char, decltype(&std::free)> r(realpath(path.c_str(), nullptr), &std::free);
    return r ? std::string(r.get()) : std::string();
}

// The first id from `from` on, past 0xFFFFFFFF to 1, that no slot holds. The
// ring holds far fewer ids than there are, so the walk ends within its size.
std::uint32_t firstFreeId(std::uint32_t from, const std::vector<TCallRecord>& slots) {
    // A sorted copy of the ids makes each candidate one binary search instead of a scan of the
    // ring.
    std::vector<std::uint32_t> taken;
    taken.reserve(slots.size());
    for (const auto& r : slots) taken.push_back(r.id);
    std::sort(taken.begin(), taken.end());
    // 0 marks empty slots, so the walk starts at 1 instead, and a step past 0xFFFFFFFF also lands
    // on 1. Example: from 5 with ids {5, 6, 9} taken gives 7.
    std::uint32_t id = from == 0 ? 1 : from;
    while (std::binary_search(taken.begin(), taken.end(), id))
        if (++id == 0) id = 1;
    return id;
}

}  // namespace

std::string lowerFileName(std::string_view path) {
    // Both separators count, so a stored "C:\Fax\CALL1.SFF" gives "call1.sff".
    const auto cut = path.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
    // Only ASCII letters are lowered, independent of locale.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return name;
}

OverwritePolicy OverwritePolicy::fromOptions(std::uint32_t options) {
    using settings::OptionBits;
    return {settings::HasOption(options, OptionBits::KeepFaxFiles),
            settings::HasOption(options, OptionBits::KeepVoiceFiles)};
}

bool isGreetingRecording(std::string_view path) {
    // "Welcome01.wav" and "WELCOME.wav" match; a directory named "welcome" does not, since only
    // the file-name component is tested.
    return lowerFileName(path).starts_with("welcome");
}

bool isFaxFile(std::string_view path) {
    const std::string name = lowerFileName(path);
    // The extensions are searched anywhere in the name, so "a.tiff" and "x.sff.bak" also count as
    // fax files.
    return name.find(".sff") != std::string::npos || name.find(".tif") != std::string::npos;
}

bool shouldDeleteOverwrittenFile(std::string_view path, OverwritePolicy policy) {
    // An empty path means the record had no file; a greeting is kept whatever the policy says.
    if (path.empty() || isGreetingRecording(path)) return false;
    return isFaxFile(path) ? !policy.keepFaxFiles : !policy.keepOtherFiles;
}

bool deleteFileInside(const std::filesystem::path& programDir, std::string_view path) {
    if (path.empty()) return false;
    // Both paths are resolved first, so ".." and symbolic links cannot take the file outside the
    // directory.
    const std::string dir = resolved(programDir.string());
    const std::string file = resolved(std::string(path));
    if (dir.empty() || file.empty()) return false;
    // The trailing '/' keeps "/opt/orv2/x" from counting as inside "/opt/orv"; a file equal to the
    // prefix itself is refused.
    const std::string prefix = dir.ends_with('/') ? dir : dir + '/';
    if (!file.starts_with(prefix) || file.size() == prefix.size()) return false;
    struct stat st {};
    // lstat on the resolved path: directories and other non-regular files are never unlinked.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlink(file.c_str()) == 0;
}

// At least one slot, so the "% n" in findIndex(), walkOrder() and takeNew() never divides by zero;
// wholeChanged_ starts true, so the first save writes everything.
CallRing::CallRing(std::uint32_t maxCalls)
    : slots_(std::max<std::uint32_t>(maxCalls, 1)), changedMark_(slots_.size()) {}

// Content and id state are copied, but change tracking starts afresh: the copy reports the whole
// ring as changed.
CallRing::CallRing(const CallRing& other)
    : slots_(other.slots_),
      head_(other.head_),
      lastId_(other.lastId_),
      idsStarted_(other.idsStarted_),
      idsWrapped_(other.idsWrapped_),
      changedMark_(slots_.size()) {}

CallRing::CallRing(CallRing&& other) noexcept
    : slots_(std::move(other.slots_)),
      head_(other.head_),
      lastId_(other.lastId_),
      idsStarted_(other.idsStarted_),
      idsWrapped_(other.idsWrapped_),
      changedMark_(slots_.size()) {}

// Copy-then-move: goes through the move assignment, which marks the whole ring.
CallRing& CallRing::operator=(const CallRing& other) {
    if (this != &other) *this = CallRing(other);
    return *this;
}

CallRing& CallRing::operator=(CallRing&& other) noexcept {
    if (this == &other) return *this;
    slots_ = std::move(other.slots_);
    head_ = other.head_;
    lastId_ = other.lastId_;
    idsStarted_ = other.idsStarted_;
    idsWrapped_ = other.idsWrapped_;
    // The slots now differ from whatever was saved, so the whole ring counts as changed.
    changedWhole();
    return *this;
}

void CallRing::changedWhole() {
    wholeChanged_ = true;
    // While the whole ring is marked, markChanged() returns early, so the list and marks stay
    // empty until takeChanges().
    changed_.clear();
    changedMark_.assign(slots_.size(), false);
}

void CallRing::markChanged(std::uint32_t index) const {
    // The mark vector keeps each index in changed_ at most once; out-of-range indexes are ignored.
    if (wholeChanged_ || index >= slots_.size() || changedMark_[index]) return;
    changedMark_[index] = true;
    changed_.push_back(index);
}

void CallRing::markChanged(const TCallRecord& record) const {
    // Through indexOf(), a copy of a record is still found by its id.
    const int index = indexOf(record);
    if (index >= 0) markChanged(static_cast<std::uint32_t>(index));
}

CallRingChanges CallRing::takeChanges() {
    CallRingChanges out;
    out.whole = wholeChanged_;
    if (!wholeChanged_) {
        // Only the listed marks are reset, so a partial take costs the list length, not the ring
        // size. Example: after at(3) and edit() of the id in slot 7, this returns {3, 7} with
        // whole false.
        for (const std::uint32_t i : changed_) changedMark_[i] = false;
        out.slots = std::move(changed_);
    }
    changed_.clear();
    wholeChanged_ = false;
    if (out.whole) changedMark_.assign(slots_.size(), false);
    return out;
}

TCallRecord& CallRing::at(std::uint32_t index) {
    // slots_.at() throws std::out_of_range before anything is marked.
    TCallRecord& slot = slots_.at(index);
    markChanged(index);
    return slot;
}

TCallRecord* CallRing::edit(std::uint32_t id) {
    const int i = findIndex(id);
    if (i < 0) return nullptr;
    markChanged(static_cast<std::uint32_t>(i));
    return &slots_[static_cast<std::size_t>(i)];
}

int CallRing::indexOf(const TCallRecord& record) const {
    // std::less orders any two addresses, also those of unrelated objects.
    const std::less<const TCallRecord*> before;
    const TCallRecord* first = slots_.data();
    // A reference into slots_ gets its index by pointer difference; an empty slot (id 0) gives -1,
    // as findIndex() would.
    if (!before(&record, first) && before(&record, first + slots_.size()))
        return record.id == 0 ? -1 : static_cast<int>(&record - first);
    return findIndex(record.id);
}

const TCallRecord* CallRing::find(std::uint32_t id) const {
    const int i = findIndex(id);
    return i < 0 ? nullptr : &slots_[static_cast<std::size_t>(i)];
}

int CallRing::findIndex(std::uint32_t id) const {
    if (id == 0) return -1;
    // Ids are handed out one after another to consecutive slots, so a record that
    // is still where it was taken sits as far behind the newest as its id is.
    const std::uint32_t n = size();
    // Example: n = 10, head_ = 4 gives newest 3; with newestId 1000 and id 997 the guess is (3 +
    // 10 - 3) % 10 = 0.
    const std::uint32_t newest = (head_ + n - 1) % n;
    const std::uint32_t newestId = slots_[newest].id;
    // The newestId >= id test keeps the unsigned difference from wrapping; a farther id cannot be
    // in its own slot any more.
    if (newestId >= id && newestId - id < n) {
        const std::uint32_t guess = (newest + n - (newestId - id)) % n;
        if (slots_[guess].id == id) return static_cast<int>(guess);
    }
    // The guess misses when ids were skipped or the ring was restored or replaced; then every slot
    // is scanned.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

std::uint32_t CallRing::nextId(std::uint32_t arrivalSeconds) {
    if (!idsStarted_) {
        // Start above every id still in the ring, so a quick restart (arrival
        // seconds at or below ids handed out by the last run) repeats none.
        std::uint64_t start = arrivalSeconds;
        for (const auto& r : slots_)
            start = std::max<std::uint64_t>(start, std::uint64_t{r.id} + 1);
        idsStarted_ = true;
        idsWrapped_ = start > 0xFFFFFFFFu;
        lastId_ = static_cast<std::uint32_t>(idsWrapped_ ? 1 : start);
    } else if (++lastId_ == 0) {
        idsWrapped_ = true;
        lastId_ = 1;
    }
    // Past the top the count starts again at 1, among ids the ring may still hold
    // (a damaged file can hold any): only then is the ring searched.
    if (idsWrapped_) lastId_ = firstFreeId(lastId_, slots_);
    return lastId_;
}

TCallRecord& CallRing::takeNew(const ArrivalTime& arrival, OverwritePolicy policy,
                               const std::filesystem::path& programDir) {
    // The id is drawn while the slot still holds the old record, so after a wrap its id also
    // counts as taken.
    const std::uint32_t id = nextId(arrival.seconds1901);
    TCallRecord& slot = slots_[head_];
    // Marked before the head advances, which head_ still names.
    markChanged(head_);
    head_ = (head_ + 1) % size();
    // A view into the slot: it must be used before the slot is reset below.
    const std::string_view oldPath = slot.filePath.view();
    if (slot.inUse() && shouldDeleteOverwrittenFile(oldPath, policy)) {
        // The result is ignored: the slot is overwritten whether or not the file went.
        deleteFileInside(programDir, oldPath);
    }
    slot = TCallRecord{};
    slot.id = id;
    slot.arrival = arrival.local;
    slot.arrivalSeconds = arrival.seconds1901;
    return slot;
}

std::vector<std::uint32_t> CallRing::walkOrder() const {
    std::vector<std::uint32_t> order;
    const std::uint32_t n = size();
    // Example: n = 4, head 2 gives 3, 0, 1; with one slot the list is empty.
    for (std::uint32_t i = (head_ + 1) % n; i != head_; i = (i + 1) % n) order.push_back(i);
    return order;
}

void CallRing::clear() {
    std::fill(slots_.begin(), slots_.end(), TCallRecord{});
    head_ = 0;
    changedWhole();
}

bool CallRing::replace(std::uint32_t head, std::vector<TCallRecord> records) {
    // The size must match exactly, so the slot count never changes.
    if (records.size() != slots_.size() || head >= size()) return false;
    slots_ = std::move(records);
    head_ = head;
    changedWhole();
    return true;
}

std::vector<std::uint8_t> CallRing::snapshot() const {
    std::vector<std::uint8_t> image(fileSize(size()));
    // Written byte by byte, so the image is little-endian on any host.
    image[0] = static_cast<std::uint8_t>(head_);
    image[1] = static_cast<std::uint8_t>(head_ >> 8);
    image[2] = static_cast<std::uint8_t>(head_ >> 16);
    image[3] = static_cast<std::uint8_t>(head_ >> 24);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        encodeCallRecord(slots_[i], std::span<std::uint8_t, kCallRecordSize>(
                                        image.data() + 4 + i * kCallRecordSize, kCallRecordSize));
    }
    return image;
}

}  // namespace orvelin::client

namespace orvelin::client {

bool CallRing::restore(std::span<std::uint8_t> image) {
    // Checking the size first keeps every record span below within the image.
    if (image.size() != fileSize(size())) return false;
    const std::uint32_t head = image[0] | (std::uint32_t{image[1]} << 8) |
                               (std::uint32_t{image[2]} << 16) | (std::uint32_t{image[3]} << 24);
    // Nothing is written before both checks pass, so a refused image leaves the ring unchanged.
    if (head >= size()) return false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::span<std::uint8_t, kCallRecordSize> bytes(image.data() + 4 + i * kCallRecordSize,
                                                             kCallRecordSize);
        slots_[i] = decodeCallRecord(bytes);
        // The decoded record is encoded back into the same bytes, so the caller's image reads as
        // snapshot() would write it.
        encodeCallRecord(slots_[i], bytes);
    }
    head_ = head;
    changedWhole();
    return true;
}

}  // namespace orvelin::client
