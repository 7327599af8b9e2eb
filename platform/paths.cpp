/*
 * Resolves where the program keeps its files and where its libraries live, and builds paths with
 * joinPath. initProgramDirectory takes the first of the home environment variable, a --home
 * argument or the XDG default. It makes that choice absolute, creates it with makeDirectories and
 * exports it to the environment, so every later programDirectory call reads the same choice.
 * libraryDirectory reads the running executable's path and applies libraryDirectoryFor, and
 * installedShareDirectoryFor derives a share directory from that result. copyFileIfAbsent copies a
 * default file into place without ever replacing a file that exists.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// An empty text becomes "/". Callers rely on the trailing slash so that a file name can be
// appended directly.
std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

std::string currentDirectory() {
    std::vector<char> buf(4096);
    // The buffer starts at 4096 bytes and doubles (8192, 16384, ...) only while getcwd reports
    // ERANGE. Any other error gives "/", so absolute() still returns an absolute path.
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// The result is not normalised: with the current directory "/home/u", "x/../y" becomes
// "/home/u/x/../y".
std::string absolute(std::string_view dir) {
    if (!dir.empty() && dir.front() == '/') return std::string(dir);
    return joinPath(currentDirectory(), dir);
}

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeDirectory() {
    std::string home = envValue("HOME");
    if (!home.empty()) return home;
    // getpwuid_r: getpwuid's static buffer is not safe with threads.
    struct passwd pw {};
    struct passwd* found = nullptr;
    // If this fixed buffer is too small for the entry, getpwuid_r fails and the result is "/".
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

// For example, with XDG_DATA_HOME unset and HOME=/home/u, the result is "/home/u/.local/share/"
// plus the program's subdirectory and a slash.
std::string xdgDefault() {
    std::string data = envValue("XDG_DATA_HOME");
    // The XDG rules ignore relative values.
    if (data.empty() || data.front() != '/') data = joinPath(homeDirectory(), ".local/share");
    return withSlash(joinPath(data, "orvelin"));
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// For example, {"/a/", "/b", "", "c"} gives "/a/b/c". Only later parts lose their leading slashes,
// and trailing slashes are kept.
std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (out.empty()) {
            out.assign(p);
            continue;
        }
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        if (out.back() != '/') out.push_back('/');
        out.append(p);
    }
    return out;
}

std::string fileKey(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        // The test works byte by byte, so UTF-8 bytes of 0x80 and above pass unchanged. Only a dot
        // at position 0 is replaced, so ".." becomes "_.".
        if (c == '?' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (i == 0 && c == '.'))
            out[i] = '_';
    }
    return out;
}

bool makeDirectories(const std::string& path, unsigned mode, std::string* error) {
    if (path.empty()) {
        if (error) *error = "empty directory path";
        return false;
    }
    size_t pos = 0;
    // Creates each '/'-ended prefix in turn. For "/a/b", the prefixes are "/a" and then "/a/b".
    // The search starts after position 0, so the root is never tried.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
        int err = errno;
        // An existing file where a directory is needed gets its own message, because strerror
        // would only say that the file exists.
        if (err == EEXIST && isDirectory(prefix)) continue;
        if (error) {
            *error =
                "cannot create directory " + prefix + ": " +
                (err == EEXIST ? std::string("exists and is not a directory") : std::strerror(err));
        }
        return false;
    }
    return true;
}

// Nothing is cached, so a value exported by initProgramDirectory is seen here.
std::string programDirectory() {
    std::string home = envValue("ORVELIN_HOME");
    if (!home.empty()) return withSlash(absolute(home));
    return xdgDefault();
}

std::string initProgramDirectory(int argc, const char* const* argv, std::string* error) {
    std::string dir = envValue("ORVELIN_HOME");
    // Stops at the first usable --home. A trailing "--home" with no value, or "--home=" with an
    // empty value, leaves dir empty, so scanning goes on.
    for (int i = 1; dir.empty() && i < argc && argv[i]; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--home" && i + 1 < argc && argv[i + 1])
            dir = argv[i + 1];
        else if (arg.substr(0, 7) == "--home=")
            dir = std::string(arg.substr(7));
    }
    dir = dir.empty() ? xdgDefault() : withSlash(absolute(dir));
    // Mode 0700 applies only to components this call creates.
    if (!makeDirectories(dir, 0700, error)) return {};
    if (setenv("ORVELIN_HOME", dir.c_str(), 1) != 0) {
        if (error) *error = std::string("cannot set ORVELIN_HOME: ") + std::strerror(errno);
        return {};
    }
    return dir;
}

std::string libraryDirectory() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // When the executable's path cannot be read, a fixed installed location is used.
    if (n <= 0) return "/usr/lib/orvelin/";
    return libraryDirectoryFor(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::string libraryDirectoryFor(std::string_view executable) {
    // A path with no '/' gives an empty exeDir, which becomes "/".
    std::string exeDir(executable.substr(0, executable.rfind('/') + 1));
    if (exeDir.empty()) exeDir.assign(1, '/');
    if (access((exeDir + "CMakeCache.txt").c_str(), F_OK) == 0) return exeDir;
    constexpr std::string_view bin = "/bin/";
    if (exeDir.size() >= bin.size() &&
        exeDir.compare(exeDir.size() - bin.size(), bin.size(), bin) == 0)
        return exeDir.substr(0, exeDir.size() - bin.size() + 1) + "lib/orvelin/";
    return exeDir;
}

std::string installedShareDirectoryFor(const std::string& library, std::string_view sub) {
    constexpr std::string_view installed = "/lib/orvelin/";
    if (library.size() < installed.size() ||
        library.compare(library.size() - installed.size(), installed.size(), installed) != 0)
        return {};
    // For example, a library directory of "/usr" plus the installed suffix gives
    // "/usr/share/<sub>/".
    return withSlash(joinPath(library.substr(0, library.size() - installed.size()), "share", sub));
}

bool copyFileIfAbsent(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL checks for an existing file and creates the new one in a single step, so an existing
    // `to` is never overwritten.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A zero-byte write counts as failure, so the loop cannot spin forever.
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    // A failed close can report a delayed write error.
    if (close(out) != 0) ok = false;
    // O_EXCL guarantees this call created `to`, so only its partial copy is removed.
    if (!ok) unlink(to.c_str());
    return ok;
}

}  // namespace platform
