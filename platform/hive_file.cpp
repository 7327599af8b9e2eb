// Registry layer, the hive file: reading it, the writability policy, and the transaction
// (Hive::commit). Guarantees: the file is only ever replaced whole (temp file, sync,
// rename, directory sync), so a reader sees the old text or the new one; every change
// runs under flock on "<hive>.lock", taken on a descriptor of its own, and re-reads the
// file inside the lock, so no writer's change is lost; a malformed file is never written;
// files are created 0600 and close-on-exec; no open blocks on a FIFO planted under a name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/hive_detail.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace platform {

using namespace hive_detail;

namespace {

constexpr off_t kMaxHiveFileBytes = off_t(kMaxHiveBytes);

std::string errnoText(int err) {
    return std::strerror(err);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

RegResult writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ioFailure("cannot write", path, errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Writes a temp file beside `path`, syncs it and renames it over `path`, then syncs
// the directory so the rename itself survives a crash.
RegResult replaceFile(const std::string& path, std::string_view text) {
    std::string tmp = path + ".tmp";
    int raw = ::open(tmp.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (raw < 0) return ioFailure("cannot create", tmp, errno);
    Fd fd(raw);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return ioFailure("cannot stat", tmp, errno);
    if (!S_ISREG(st.st_mode)) return failure(RegStatus::IoError, tmp + " is not a regular file");
    RegResult r;
    if (fchmod(fd.get(), 0600) != 0) r = ioFailure("cannot set mode of", tmp, errno);
    if (r.ok()) r = writeAll(fd.get(), text, tmp);
    if (r.ok() && fsync(fd.get()) != 0) r = ioFailure("cannot sync", tmp, errno);
    if (r.ok() && ::close(fd.release()) != 0) r = ioFailure("cannot close", tmp, errno);
    if (r.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
        r = ioFailure("cannot replace", path, errno);
    if (!r.ok()) {
        ::unlink(tmp.c_str());
        return r;
    }
    std::string dir = directoryOf(path);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        // The new file is in place; a failed directory sync only weakens durability.
        (void)fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

}  // namespace

namespace hive_detail {

RegResult ioFailure(const std::string& what, const std::string& path, int err) {
    RegStatus status = (err == EACCES || err == EPERM || err == EROFS) ? RegStatus::AccessDenied
                                                                       : RegStatus::IoError;
    return failure(status, what + " " + path + ": " + errnoText(err));
}

RegResult readHiveFile(const std::string& path, std::string& text, FileState& state) {
    text.clear();
    state = FileState{};
    // Without blocking: a FIFO planted under the name must not hold the open.
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
        if (errno == ENOENT) return {};
        return ioFailure("cannot open registry file", path, errno);
    }
    Fd fd(raw);
    if (fstat(fd.get(), &state.st) != 0) return ioFailure("cannot stat registry file", path, errno);
    state.exists = true;
    if (!S_ISREG(state.st.st_mode))
        return failure(RegStatus::Malformed, "registry file " + path + " is not a regular file");
    if (state.st.st_size > kMaxHiveFileBytes)
        return failure(RegStatus::Malformed, "registry file " + path + " is too large");
    text.resize(static_cast<size_t>(state.st.st_size));
    size_t got = 0;
    for (;;) {
        if (got == text.size()) text.resize(text.size() + 4096);
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ioFailure("cannot read registry file", path, errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > static_cast<size_t>(kMaxHiveBytes))
            return failure(RegStatus::Malformed, "registry file " + path + " is too large");
    }
    text.resize(got);
    return {};
}

RegResult writablePolicy(const std::string& path, const FileState& state) {
    if (state.exists) {
        // A file without any write permission bit is read-only on purpose, also for root.
        if ((state.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return failure(RegStatus::AccessDenied, "registry file " + path + " is read-only");
        if (access(path.c_str(), W_OK) != 0)
            return ioFailure("cannot write registry file", path, errno);
    }
    std::string dir = directoryOf(path);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return ioFailure("cannot write in directory", dir, errno);
    return {};
}

RegResult malformed(const std::string& path, const RegResult& parsed) {
    return failure(RegStatus::Malformed, "registry file " + path + " is malformed (" +
                                             parsed.message +
                                             "); it is kept unchanged and changes are refused");
}

}  // namespace hive_detail

// ---- Hive ----------------------------------------------------------------------

Hive::Hive(std::string path) : path_(std::move(path)) {}

std::string Hive::defaultPath() {
    const char* env = std::getenv("ORVELIN_REGISTRY");
    if (env && *env) return env;
    return joinPath(programDirectory(), "orvelin.reg");
}

Hive Hive::atDefaultPath() {
    return Hive(defaultPath());
}

RegResult Hive::load(RegNode& root) const {
    std::string text;
    FileState state;
    root = RegNode(std::string(kRoot));
    RegResult r = readHiveFile(path_, text, state);
    if (!r.ok()) return r;
    r = parseHive(text, root);
    return r.ok() ? r : malformed(path_, r);
}

RegResult Hive::checkWritable() const {
    std::shared_ptr<const RegNode> root;
    RegResult parsed;
    FileState state;
    RegResult r = readCachedHive(path_, root, parsed, state);
    if (!r.ok()) return r;
    if (!parsed.ok()) return malformed(path_, parsed);
    return writablePolicy(path_, state);
}

RegResult Hive::commit(const std::function<RegResult(RegNode&)>& change,
                       std::shared_ptr<const RegNode>* committed) const {
    // A hive reached through a symbolic link is changed where the link points; replacing
    // the link by a file would leave the target behind unchanged.
    std::string target = path_;
    struct stat link {};
    if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(path_.c_str(), nullptr);
        if (!resolved)
            return ioFailure("cannot follow the symbolic link of registry file", path_, errno);
        target = resolved;
        std::free(resolved);
    }
    std::string lockPath = target + ".lock";
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (lock.get() < 0) return ioFailure("cannot open lock file", lockPath, errno);
    struct stat lockState {};
    if (fstat(lock.get(), &lockState) != 0) return ioFailure("cannot stat", lockPath, errno);
    if (!S_ISREG(lockState.st_mode))
        return failure(RegStatus::IoError, "lock file " + lockPath + " is not a regular file");
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return ioFailure("cannot lock", lockPath, errno);

    std::string original;
    FileState state;
    RegResult r = readHiveFile(target, original, state);
    if (!r.ok()) return r;
    auto root = std::make_shared<RegNode>(std::string(kRoot));
    r = parseHive(original, *root);
    if (!r.ok()) return malformed(path_, r);
    r = writablePolicy(target, state);
    if (!r.ok()) return r;
    r = change(*root);
    if (!r.ok()) return r;
    // Never write what the next read would refuse.
    if (std::string why = unsavable(*root); !why.empty())
        return failure(RegStatus::IoError,
                       "registry file " + path_ + " not changed: " + why);
    std::string text = serializeHive(*root);
    if (!state.exists || text != original) {
        r = replaceFile(target, text);
        if (!r.ok()) return r;
    }
    if (committed) *committed = std::move(root);
    return {};
    // The lock is released when `lock` closes.
}

}  // namespace platform
