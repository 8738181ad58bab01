/*
 * Resolves path names, confines them to a directory and does small descriptor tasks on top of
 * system calls. absName() and checkPathPrefix() work on names and depend on the file system as it
 * is at that moment, whereas openBeneath() has the kernel confine the walk while opening. Failures
 * are reported either by exception or by a return value with errno, depending on the method.
 */
#include "Util/FileUtil.h"

#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// dirname()/basename() may modify their argument, so each gets its own copy.
std::string dirPart(const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return ::dirname(buf.data());
}

std::string basePart(const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return ::basename(buf.data());
}

}  // namespace

std::string FileUtil::absName(const std::string& path, const std::string& base) {
    std::string full = path;
    // For "logs/a.txt" with base "/srv", full is "/srv/logs/a.txt": "/srv/logs" gets resolved and
    // "a.txt" is appended as given.
    if (!base.empty() && (path.empty() || path[0] != '/')) full = base + "/" + path;

    std::unique_ptr<char, decltype(&free)> dir(::realpath(dirPart(full).c_str(), nullptr), &free);
    if (!dir) throw std::runtime_error(path + ": realpath() failed: " + strerror(errno));

    std::string last = basePart(full);
    std::string result = dir.get();
    if (last == "/") return result;  // the path was the root itself
    // A directory of "/" already ends in a slash, so "/x" stays "/x" and does not become "//x".
    if (result.back() != '/') result += '/';
    return result + last;
}

std::string FileUtil::realpath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
    if (!resolved) throw std::runtime_error(strerror(errno));
    return resolved.get();
}

bool FileUtil::checkPathPrefix(const std::string& prefix, const std::string& path, std::string* out) {
    std::string rprefix = FileUtil::realpath(prefix);
    std::string rpath = FileUtil::realpath(path);
    // A plain text comparison is enough because both names are canonical. With prefix "/" the next
    // character is no slash, which is why the test below also accepts a prefix ending in one.
    if (rpath.compare(0, rprefix.size(), rprefix) != 0) return false;
    // Only whole components count: /home/a must not admit /home/ab.
    bool inside = rpath.size() == rprefix.size() || rprefix.back() == '/' || rpath[rprefix.size()] == '/';
    if (!inside) return false;
    if (out) *out = rpath;
    return true;
}

Date FileUtil::modified(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) throw std::runtime_error(std::string("stat() failed: ") + strerror(errno));
    return Date(long(st.st_mtime));
}

bool FileUtil::writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) return false;
        // A write may take only part of the text, so the next round continues behind what was
        // accepted.
        done += size_t(n);
    }
    return true;
}

int FileUtil::openBeneath(int dirFd, const std::string& name, int flags, mode_t mode) {
    // The name is taken below the directory, as "dir/" + name would be.
    const size_t start = name.find_first_not_of('/');
    // "//a/b" becomes "a/b"; a name of slashes only becomes empty, which the kernel refuses.
    const char* relative = start == std::string::npos ? "" : name.c_str() + start;
    open_how how{};
    // openat2 refuses what O_PATH cannot use, O_NOCTTY among it.
    how.flags = uint64_t(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename raced the walk; a bounded number of fresh walks.
    int tries = 0;
    do {
        // An interrupted call is repeated without limit, as only EAGAIN raises the counter; the
        // hundredth EAGAIN is returned to the caller.
        fd = ::syscall(SYS_openat2, dirFd, relative, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 100)));
    return static_cast<int>(fd);
}

FileUtil::Listing FileUtil::listDirectory(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Listing(nullptr, closedir);
    DIR* listing = fdopendir(fd);
    if (!listing) {
        // close() may overwrite errno, so the fdopendir() error is kept across it. On success the
        // stream owns the descriptor and closedir() closes it.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return Listing(listing, closedir);
}

std::string FileUtil::openedPath(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    // readlink() adds no terminator and cuts silently, so a completely filled buffer counts as a
    // failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<size_t>(n));
}
