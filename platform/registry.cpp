// Registry layer, the key tree: RegValue, RegNode and the keys handed to callers (Hive's
// openKey and createKey, RegKey). Guarantees: names are matched without regard to ASCII
// case and keep the case they were created with; createSubkey() refuses a name the text
// form cannot hold and a path of more than kMaxKeyDepth components; a tree of any depth is
// taken down without recursion; a RegKey reads from the tree it was handed and changes the
// hive only through a transaction (hive_file.cpp).
#include "platform/registry.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hive_detail.h"

namespace platform {

namespace {

// Folds ASCII letters only. Other bytes, UTF-8 included, must match exactly.
char foldChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

namespace hive_detail {

// Names that equalFolded treats as equal give the same result here, which is why the result serves
// as the child map key.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = foldChar(c);
    return out;
}

bool equalFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldChar(a[i]) != foldChar(b[i])) return false;
    return true;
}

std::vector<std::string_view> splitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Empty components are dropped, so "\A\\B\" gives "A" and "B". The `<=` bound also ends the
    // loop on an empty path, which gives no parts.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

RegResult failure(RegStatus status, std::string message) {
    return RegResult{status, std::move(message)};
}

}  // namespace hive_detail

using namespace hive_detail;

namespace {

constexpr size_t kMaxKeyName = 255;

// A valid name is 1 to 255 bytes long, with no control characters and no backslash, because a
// backslash separates path components.
bool validKeyName(std::string_view name) {
    if (name.empty() || name.size() > kMaxKeyName) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\\') return false;
    }
    return true;
}

// Produces the canonical form that RegKey stores: "\A\\b\" becomes "A\b", and case is kept.
std::string keyPathOf(std::string_view path) {
    std::string out;
    for (std::string_view part : splitKeyPath(path)) {
        if (!out.empty()) out.push_back('\\');
        out.append(part);
    }
    return out;
}

}  // namespace

// ---- RegValue ------------------------------------------------------------------

RegValue RegValue::fromDword(uint32_t v) {
    // Little-endian: 0x01020304 is stored as 04 03 02 01.
    return RegValue{RegType::Dword,
                    {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}};
}

RegValue RegValue::fromString(std::string_view text) {
    // No terminating NUL is added. string() cuts the text at the first NUL.
    return RegValue{RegType::String, std::vector<uint8_t>(text.begin(), text.end())};
}

RegValue RegValue::fromBinary(std::span<const uint8_t> bytes) {
    return RegValue{RegType::Binary, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// ---- RegNode -------------------------------------------------------------------

struct RegNode::Children {
    // The map is keyed by the folded name, so lookups ignore case, while each child node keeps its
    // created name in name_. subkeyNames therefore come out in folded order.
    std::map<std::string, RegNode> byFoldedName;
};

// Every constructed node owns a Children. Only a moved-from node has none, and the destructor
// checks for that.
RegNode::RegNode(std::string name)
    : name_(std::move(name)), children_(std::make_unique<Children>()) {}
RegNode::RegNode(RegNode&&) noexcept = default;
RegNode& RegNode::operator=(RegNode&& other) noexcept {
    if (this == &other) return *this;
    // The old subtree stays alive in `old` until the function returns. Assigning from a node
    // inside that subtree therefore reads memory that is still valid.
    RegNode old(std::move(*this));  // its destructor takes the old subtree down
    name_ = std::move(other.name_);
    values_ = std::move(other.values_);
    children_ = std::move(other.children_);
    return *this;
}

// Takes the subtree apart level by level instead of recursing once per level.
RegNode::~RegNode() {
    if (!children_) return;
    std::vector<std::unique_ptr<Children>> pending;
    pending.push_back(std::move(children_));
    while (!pending.empty()) {
        // Each level's map is destroyed at the end of the iteration, after its nodes' children_
        // have been moved out. Each node's own destructor then returns at once, so the stack depth
        // stays constant whatever the depth of the tree.
        std::unique_ptr<Children> level = std::move(pending.back());
        pending.pop_back();
        for (auto& entry : level->byFoldedName)
            if (entry.second.children_) pending.push_back(std::move(entry.second.children_));
    }
}

const RegValue* RegNode::value(std::string_view name) const {
    // A linear scan over the values in insertion order.
    for (const auto& [n, v] : values_)
        if (equalFolded(n, name)) return &v;
    return nullptr;
}

std::vector<std::string> RegNode::valueNames() const {
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (const auto& entry : values_) names.push_back(entry.first);
    return names;
}

// An existing value is replaced in place and keeps its stored name and position. Setting "COLOR"
// when "Color" exists keeps the name "Color".
void RegNode::setValue(std::string_view name, RegValue value) {
    for (auto& [n, v] : values_) {
        if (equalFolded(n, name)) {
            v = std::move(value);
            return;
        }
    }
    values_.emplace_back(std::string(name), std::move(value));
}

// Removes at most one value and reports whether a value was found.
bool RegNode::deleteValue(std::string_view name) {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
        if (equalFolded(it->first, name)) {
            values_.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<uint32_t> RegNode::dword(std::string_view name) const {
    const RegValue* v = value(name);
    // A 4-byte Binary value is accepted as well as a Dword. Any other size gives nullopt.
    if (!v || v->data.size() != 4 || (v->type != RegType::Dword && v->type != RegType::Binary))
        return std::nullopt;
    return static_cast<uint32_t>(v->data[0]) | (static_cast<uint32_t>(v->data[1]) << 8) |
           (static_cast<uint32_t>(v->data[2]) << 16) | (static_cast<uint32_t>(v->data[3]) << 24);
}

std::optional<std::string> RegNode::string(std::string_view name, size_t maxBytes) const {
    const RegValue* v = value(name);
    if (!v || (v->type != RegType::String && v->type != RegType::ExpandString)) return std::nullopt;
    std::string text(v->data.begin(), v->data.end());
    // The text is cut at the first NUL before the length test. With bytes "ab\0cd" and maxBytes 2,
    // the result is "ab". Text that is still too long gives nullopt, not a shortened string.
    if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (text.size() > maxBytes) return std::nullopt;
    return text;
}

std::optional<std::vector<uint8_t>> RegNode::binary(std::string_view name, size_t size) const {
    const RegValue* v = value(name);
    // The size must match exactly, and a Dword of matching size is accepted.
    if (!v || v->data.size() != size || (v->type != RegType::Binary && v->type != RegType::Dword))
        return std::nullopt;
    return v->data;
}

std::string RegNode::readString(std::string_view name, std::string_view def,
                                size_t maxBytes) const {
    // Falls back to the default for a value that is missing, of the wrong type or too long.
    std::optional<std::string> s = string(name, maxBytes);
    return s ? std::move(*s) : std::string(def);
}

std::vector<uint8_t> RegNode::readBinary(std::string_view name, std::span<const uint8_t> def,
                                         size_t size) const {
    std::optional<std::vector<uint8_t>> b = binary(name, size);
    return b ? std::move(*b) : std::vector<uint8_t>(def.begin(), def.end());
}

const RegNode* RegNode::subkey(std::string_view path) const {
    // An empty path gives this node itself.
    const RegNode* node = this;
    for (std::string_view part : splitKeyPath(path)) {
        auto it = node->children_->byFoldedName.find(fold(part));
        if (it == node->children_->byFoldedName.end()) return nullptr;
        node = &it->second;
    }
    return node;
}

RegNode* RegNode::subkey(std::string_view path) {
    return const_cast<RegNode*>(static_cast<const RegNode*>(this)->subkey(path));
}

RegNode* RegNode::createSubkey(std::string_view path) {
    std::vector<std::string_view> parts = splitKeyPath(path);
    // The depth limit counts components below this node, not from the hive root.
    if (parts.size() > kMaxKeyDepth) return nullptr;
    // Every component is checked before any node is created, so a bad name leaves the tree
    // unchanged.
    for (std::string_view part : parts)
        if (!validKeyName(part)) return nullptr;
    RegNode* node = this;
    for (std::string_view part : parts) {
        // try_emplace keeps an existing child and its case. Creating "a\B" when "A" exists reuses
        // "A".
        auto [it, added] = node->children_->byFoldedName.try_emplace(fold(part), std::string(part));
        node = &it->second;
    }
    return node;
}

std::vector<std::string> RegNode::subkeyNames() const {
    std::vector<std::string> names;
    names.reserve(children_->byFoldedName.size());
    for (const auto& entry : children_->byFoldedName) names.push_back(entry.second.name_);
    return names;
}

bool RegNode::hasSubkeys() const {
    return !children_->byFoldedName.empty();
}

// Only a key with no subkeys can be deleted. A missing intermediate or final component gives
// NotFound.
RegResult RegNode::deleteSubkey(std::string_view path) {
    std::vector<std::string_view> parts = splitKeyPath(path);
    if (parts.empty()) return failure(RegStatus::InvalidName, "no key name given");
    auto missing = [&] {
        return failure(RegStatus::NotFound, "key " + std::string(path) + " does not exist");
    };
    RegNode* parent = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // Each step looks up a single component, so a name containing a backslash cannot get here.
        parent = parent->subkey(parts[i]);
        if (!parent) return missing();
    }
    auto& children = parent->children_->byFoldedName;
    auto it = children.find(fold(parts.back()));
    if (it == children.end()) return missing();
    if (it->second.hasSubkeys())
        return failure(RegStatus::HasSubkeys,
                       "key " + std::string(path) + " has subkeys and cannot be deleted");
    children.erase(it);
    return {};
}

std::optional<RegKey> Hive::openKey(std::string_view path, RegAccess access,
                                    RegResult* error) const {
    auto report = [&](RegResult r) -> std::optional<RegKey> {
        if (error) *error = std::move(r);
        return std::nullopt;
    };
    std::shared_ptr<const RegNode> root;
    RegResult parsed;
    FileState state;
    // A failure to read the hive is reported apart from a hive that was read but could not be
    // parsed.
    RegResult r = readCachedHive(path_, root, parsed, state);
    if (!r.ok()) return report(r);
    if (!parsed.ok()) return report(malformed(path_, parsed));
    // Only full access checks the write policy, and it does so before the key is looked up.
    if (access == RegAccess::Full) {
        r = writablePolicy(path_, state);
        if (!r.ok()) return report(r);
    }
    const RegNode* node = root->subkey(path);
    if (!node)
        return report(failure(RegStatus::NotFound, "key " + std::string(path) + " does not exist"));
    // Success clears any error left over from an earlier call.
    if (error) *error = {};
    // The key holds the shared root, so its node pointer stays valid for as long as the key lives,
    // whatever later commits do.
    return RegKey(*this, keyPathOf(path), access, std::move(root), node);
}

std::optional<RegKey> Hive::createKey(std::string_view path, RegResult* error) const {
    std::shared_ptr<const RegNode> root;
    // The creation runs inside a transaction, and root receives the tree that was committed. A
    // created key always has full access.
    RegResult r = commit(
        [&](RegNode& tree) -> RegResult {
            if (!tree.createSubkey(path))
                return failure(RegStatus::InvalidName, "invalid key name " + std::string(path));
            return {};
        },
        &root);
    if (error) *error = r;
    if (!r.ok()) return std::nullopt;
    const RegNode* node = root->subkey(path);
    return RegKey(*this, keyPathOf(path), RegAccess::Full, std::move(root), node);
}

// ---- RegKey --------------------------------------------------------------------

RegKey::RegKey(Hive hive, std::string path, RegAccess access, std::shared_ptr<const RegNode> root,
               const RegNode* node)
    : hive_(std::move(hive)),
      path_(std::move(path)),
      access_(access),
      root_(std::move(root)),
      node_(node) {}

// node_ points into an older snapshot, so the key is found again by path in the transaction's
// tree. If it was deleted in the meantime, the result is NotFound. Only a successful commit
// replaces the snapshot, so that reads see the change.
RegResult RegKey::change_(const std::function<RegResult(RegNode&)>& change) {
    if (access_ != RegAccess::Full)
        return failure(RegStatus::AccessDenied, "key " + path_ + " was opened for reading");
    std::shared_ptr<const RegNode> committed;
    RegResult r = hive_.commit(
        [&](RegNode& root) -> RegResult {
            RegNode* key = root.subkey(path_);
            if (!key) return failure(RegStatus::NotFound, "key " + path_ + " no longer exists");
            return change(*key);
        },
        &committed);
    if (!r.ok()) return r;
    root_ = std::move(committed);
    node_ = root_->subkey(path_);
    return r;
}

RegResult RegKey::setValue(std::string_view name, RegValue value) {
    return change_([&](RegNode& key) -> RegResult {
        key.setValue(name, std::move(value));
        return {};
    });
}

RegResult RegKey::deleteValue(std::string_view name) {
    return change_([&](RegNode& key) -> RegResult {
        // Removing a value that does not exist still counts as success.
        key.deleteValue(name);
        return {};
    });
}

RegResult RegKey::deleteSubkey(std::string_view path) {
    return change_([&](RegNode& key) { return key.deleteSubkey(path); });
}

std::optional<RegKey> RegKey::openSubkey(std::string_view path, RegAccess access,
                                         RegResult* error) const {
    // Because splitKeyPath drops empty components, an empty path reopens this same key.
    return hive_.openKey(path_ + "\\" + std::string(path), access, error);
}

std::optional<RegKey> RegKey::createSubkey(std::string_view path, RegResult* error) const {
    // A key opened for reading cannot create subkeys.
    if (access_ != RegAccess::Full) {
        if (error)
            *error = failure(RegStatus::AccessDenied, "key " + path_ + " was opened for reading");
        return std::nullopt;
    }
    return hive_.createKey(path_ + "\\" + std::string(path), error);
}

// Reads the hive again. On any failure the old snapshot and node are kept.
RegResult RegKey::refresh() {
    std::shared_ptr<const RegNode> root;
    RegResult parsed;
    FileState state;
    RegResult r = readCachedHive(hive_.path(), root, parsed, state);
    if (!r.ok()) return r;
    if (!parsed.ok()) return malformed(hive_.path(), parsed);
    const RegNode* node = root->subkey(path_);
    if (!node) return failure(RegStatus::NotFound, "key " + path_ + " no longer exists");
    root_ = std::move(root);
    node_ = node;
    return r;
}

bool sameKeyName(std::string_view a, std::string_view b) { return equalFolded(a, b); }

}  // namespace platform
